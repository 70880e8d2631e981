/*
 * Checks the camera model through its C interface, first on a simple camera whose pixels can be
 * computed by hand, then on altered and degenerate cameras, and last on random ones. Projection
 * takes a world point through world_to_cam, divides by depth and optionally applies the lens; the
 * way back removes the lens and then applies cam_to_world. Both matrices are derived from stored
 * intrinsics and pose, so the tests that scale, rotate or move the lens centre also check which
 * derived data changes and which must stay. Cameras are built anew inside the tests, so no change
 * carries over from one test to another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "camtrans.h"
#include "camtrans_internal.h"
#include "rotations.h"

namespace {

// Lets unique_ptr release a camera through the C interface that created it, also when an ASSERT
// leaves the test early.
struct Destroy {
    void operator()(_CamTrans *t) const { camtrans_destroy(t); }
};
using Camera = std::unique_ptr<_CamTrans, Destroy>;

using V3 = std::array<double, 3>;
using Q = std::array<double, 4>;

// Put into outputs before a call, so that finding it afterwards proves the call did not write
// there.
constexpr double kSentinel = -777.0;
// Cosine and sine of 45 degrees; as quaternion parts they make a turn of 90 degrees, because a
// quaternion holds the half angle.
const double kHalfSqrt = std::sqrt(0.5);

// Lengths are in pixels. The members stand in the order of the constructor's arguments, and the
// brace initialisers below depend on that order.
struct Intrinsics {
    double width, height, fx, fy, px, py, skew;
};

// With focal length 500 and principal point (320, 240), the point (1, 2, 10) lands at 320 + 500 *
// 0.1 = 370 and 240 + 500 * 0.2 = 340, the pixel used throughout the worked cases.
constexpr Intrinsics kC0 = {640, 480, 500, 500, 320, 240, 0};

// Quaternions have the scalar first, so {1, 0, 0, 0} is no rotation. The lens centre is given as
// an offset in image widths, not pixels, and param 0 means a lens without distortion.
Camera make(const Intrinsics &k, const V3 &position, const Q &orientation, double center_x = 0,
            double center_y = 0, double param = 0) {
    Camera t(camtrans_new_spherical(k.width, k.height, k.fx, k.fy, k.px, k.py, k.skew,
                                    position.data(), orientation.data(), center_x, center_y,
                                    param));
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so work only
    // in void functions.
    EXPECT_NE(t, nullptr);
    return t;
}

// At the origin and unrotated, the camera looks along +z, so camera axes and world axes coincide.
Camera make_c0(double param = 0) { return make(kC0, {0, 0, 0}, {1, 0, 0, 0}, 0, 0, param); }

// The cameras of the worked cases: C0 and its variants.
enum class Variant { C0, Distorted, Half, HalfDistorted, QuarterTurn };

// The variants are reached by changing a finished C0 through the public calls, not by building
// them directly, so the tables below also show that scaling and rotating refresh the matrices and
// the lens record.
Camera make(Variant v) {
    Camera t = make_c0(v == Variant::Distorted || v == Variant::HalfDistorted ? 1.0 : 0.0);
    if (v == Variant::Half || v == Variant::HalfDistorted) camtrans_scale_image(t.get(), 0.5);
    if (v == Variant::QuarterTurn) {
        // A quarter turn about y: the viewing axis moves from +z to +x, and the camera's x axis
        // from +x to -z.
        const Q q = {kHalfSqrt, 0, kHalfSqrt, 0};
        camtrans_rotate_camera(t.get(), q.data());
    }
    return t;
}

// A 3x4 row-major matrix that takes (X, Y, Z, 1) to (x * depth, y * depth, depth).
std::array<double, 12> world_to_cam(const _CamTrans *t) {
    std::array<double, 12> m;
    camtrans_get_world_to_cam_matrix(t, m.data());
    return m;
}

// A 3x3 row-major matrix that takes an undistorted pixel (x, y, 1) to a world direction; it holds
// no position.
std::array<double, 9> cam_to_world(const _CamTrans *t) {
    std::array<double, 9> m;
    camtrans_get_cam_to_world_matrix(t, m.data());
    return m;
}

// |a - b| within tol, relative to |b| where that exceeds 1.
void expect_close(double a, double b, double tol, const std::string &what) {
    // For b = 500 and tol = 1e-15 the allowed error is 5e-13. A NaN fails the check, since no
    // comparison with NaN holds.
    EXPECT_LE(std::fabs(a - b), tol * std::max(1.0, std::fabs(b)))
        << what << ": " << a << " vs " << b;
}

TEST(CamTransC0, Matrices) {
    const Camera t = make_c0();
    const std::array<double, 12> p = {500, 0, 320, 0, 0, 500, 240, 0, 0, 0, 1, 0};
    // The inverse of the intrinsics: 1/500 = 0.002, -320/500 = -0.64 and -240/500 = -0.48.
    const std::array<double, 9> b = {0.002, 0, -0.64, 0, 0.002, -0.48, 0, 0, 1};
    const auto got_p = world_to_cam(t.get());
    const auto got_b = cam_to_world(t.get());
    for (int i = 0; i < 12; ++i) expect_close(got_p[i], p[i], 1e-15, "P" + std::to_string(i));
    for (int i = 0; i < 9; ++i) expect_close(got_b[i], b[i], 1e-15, "B" + std::to_string(i));
    // The getters must hand out the stored fields bit for bit, not recompute them.
    EXPECT_EQ(std::memcmp(got_p.data(), t->world_to_cam, sizeof t->world_to_cam), 0);
    EXPECT_EQ(std::memcmp(got_b.data(), t->cam_to_world, sizeof t->cam_to_world), 0);
}

// A negative depth is valid and mirrors the pixel: at depth -10, x is 320 - 50 = 270. Only depths
// close to zero fail, with the limit somewhere between 5e-11 and 2e-10. For the distorted pixel,
// the offset (50, 100) divided by the width 640 has squared radius 0.0305; dividing the offset by
// sqrt(1.0305) gives about (49.254, 98.508), hence 369.254 and 338.508. Both axes are divided by
// the width.
TEST(CamTransC0, ProjectPoint) {
    const struct {
        const char *name;
        Variant camera;
        V3 point;
        int distort;
        int status;
        double x, y, depth, tol;
    } cases[] = {
        {"in front", Variant::C0, {1, 2, 10}, 0, 0, 370, 340, 10, 1e-12},
        {"behind", Variant::C0, {1, 2, -10}, 0, 0, 270, 140, -10, 1e-12},
        {"in the centre plane", Variant::C0, {1, 2, 0}, 0, -1, 0, 0, 0, 0},
        {"near the centre plane", Variant::C0, {1, 2, 5e-11}, 1, -1, 0, 0, 0, 0},
        {"just off the centre plane", Variant::C0, {0, 0, 2e-10}, 0, 0, 320, 240, 2e-10, 1e-12},
        {"distort 0 on a distorting lens", Variant::Distorted, {1, 2, 10}, 0, 0, 370, 340, 10,
         1e-12},
        {"distorted", Variant::Distorted, {1, 2, 10}, 1, 0, 369.2540902975584, 338.5081805951168,
         10, 1e-12},
        {"any nonzero distort flag", Variant::Distorted, {1, 2, 10}, -3, 0, 369.2540902975584,
         338.5081805951168, 10, 1e-12},
        {"half size", Variant::Half, {1, 2, 10}, 0, 0, 185, 170, 10, 1e-12},
        {"half size distorted", Variant::HalfDistorted, {1, 2, 10}, 1, 0, 369.2540902975584 / 2,
         338.5081805951168 / 2, 10, 1e-12},
        {"quarter turn", Variant::QuarterTurn, {10, 0, 0}, 0, 0, 320, 240, 10, 1e-12},
        {"quarter turn, old axis", Variant::QuarterTurn, {0, 0, 10}, 0, -1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Camera t = make(c.camera);
        double x = kSentinel, y = kSentinel, depth = kSentinel;
        ASSERT_EQ(camtrans_project_point(t.get(), c.point.data(), c.distort, &x, &y, &depth),
                  c.status);
        // A failed projection must leave all three outputs as they were, so the caller's old
        // values survive.
        if (c.status != 0) {
            EXPECT_EQ(x, kSentinel);
            EXPECT_EQ(y, kSentinel);
            EXPECT_EQ(depth, kSentinel);
            continue;
        }
        expect_close(x, c.x, c.tol, "x");
        expect_close(y, c.y, c.tol, "y");
        expect_close(depth, c.depth, c.tol, "depth");
    }
}

// Each output pointer may be null on its own, and the others are still filled in.
TEST(CamTransC0, ProjectPointWritesOnlyTheOutputsGiven) {
    const Camera t = make_c0();
    const V3 point = {1, 2, 10};
    EXPECT_EQ(camtrans_project_point(t.get(), point.data(), 0, nullptr, nullptr, nullptr), 0);
    double y = kSentinel;
    EXPECT_EQ(camtrans_project_point(t.get(), point.data(), 0, nullptr, &y, nullptr), 0);
    EXPECT_NEAR(y, 340, 1e-12);
    double x = kSentinel;
    double depth = kSentinel;
    // Asking for distortion on a lens with param 0 gives the undistorted pixel.
    EXPECT_EQ(camtrans_project_point(t.get(), point.data(), 1, &x, &y, nullptr), 0);
    EXPECT_NEAR(x, 370, 1e-12);
    EXPECT_EQ(camtrans_project_point(t.get(), point.data(), 0, nullptr, nullptr, &depth), 0);
    EXPECT_EQ(depth, 10);
}

TEST(CamTransC0, NotANumberDepthIsProjected) {
    const Camera t = make_c0();
    const V3 point = {1, 2, NAN};
    double x = kSentinel, y = kSentinel, depth = kSentinel;
    // A NaN depth does not count as close to zero, so the call succeeds and the NaN spreads to
    // each output. Status 0 alone therefore does not mean a finite pixel.
    EXPECT_EQ(camtrans_project_point(t.get(), point.data(), 0, &x, &y, &depth), 0);
    EXPECT_TRUE(std::isnan(x));
    EXPECT_TRUE(std::isnan(y));
    EXPECT_TRUE(std::isnan(depth));
}

// Rays are not normalised: they reach camera depth 1, as (370 - 320) / 500 = 0.1 and (340 - 240) /
// 500 = 0.2 show. The pixel is taken as distorted, so the lens is undone first. Pixel 1280 lies
// 1.5 widths from the centre, while a lens with param 1 maps everything inside radius 1. The
// undistortion then yields -1e50 for both coordinates, which times 0.002 gives -2e47, and the
// status is still 0.
TEST(CamTransC0, PixelToRay) {
    const struct {
        const char *name;
        Variant camera;
        double x, y;
        V3 ray;
    } cases[] = {
        {"principal point", Variant::C0, 320, 240, {0, 0, 1}},
        {"off centre", Variant::C0, 370, 340, {0.1, 0.2, 1}},
        {"half size", Variant::Half, 185, 170, {0.1, 0.2, 1}},
        {"distorted pixel", Variant::Distorted, 369.2540902975584, 338.5081805951168,
         {0.1, 0.2, 1}},
        {"outside the lens domain", Variant::Distorted, 1280, 240, {-2e47, -2e47, 1}},
        {"quarter turn", Variant::QuarterTurn, 320, 240, {1, 0, 0}},
        {"quarter turn, off centre", Variant::QuarterTurn, 370, 340, {1, 0.2, -0.1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Camera t = make(c.camera);
        V3 ray;
        ASSERT_EQ(camtrans_pixel_to_ray(t.get(), c.x, c.y, ray.data()), 0);
        for (int i = 0; i < 3; ++i) expect_close(ray[i], c.ray[i], 1e-12, std::to_string(i));
    }
}

// The normal describes a plane through the camera centre, and the result is its image line a*x +
// b*y + c = 0 with (a, b) of length 1. For (1, -1, 0) the inverse intrinsics give (0.002, -0.002,
// -0.64 + 0.48 = -0.16); dividing by 0.002 * sqrt(2) leaves c = -80 * sqrt(0.5). The sign of the
// normal carries over to the line. A normal along the viewing axis gives a = b = 0, so there is no
// line and the call fails.
TEST(CamTransC0, ProjectLine) {
    const struct {
        const char *name;
        Variant camera;
        V3 normal;
        int status;
        V3 line;
    } cases[] = {
        {"x = 320", Variant::C0, {1, 0, 0}, 0, {1, 0, -320}},
        {"y = 240", Variant::C0, {0, 1, 0}, 0, {0, 1, -240}},
        {"normal length does not matter", Variant::C0, {-3, 0, 0}, 0, {-1, 0, 320}},
        {"diagonal", Variant::C0, {1, -1, 0}, 0, {kHalfSqrt, -kHalfSqrt, -80 * kHalfSqrt}},
        {"parallel to the image plane", Variant::C0, {0, 0, 1}, -1, {}},
        {"zero normal", Variant::C0, {0, 0, 0}, -1, {}},
        {"quarter turn", Variant::QuarterTurn, {0, 0, 1}, 0, {-1, 0, 320}},
        {"quarter turn, viewing axis", Variant::QuarterTurn, {1, 0, 0}, -1, {}},
        {"half size", Variant::Half, {0, 1, 0}, 0, {0, 1, -120}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Camera t = make(c.camera);
        V3 line = {kSentinel, kSentinel, kSentinel};
        ASSERT_EQ(camtrans_project_line(t.get(), c.normal.data(), &line[0], &line[1], &line[2]),
                  c.status);
        // On failure the table's empty line is ignored and all three outputs must still hold the
        // marker.
        for (int i = 0; i < 3; ++i) {
            expect_close(line[i], c.status == 0 ? c.line[i] : kSentinel, 1e-12,
                         std::to_string(i));
        }
    }
}

TEST(CamTrans, GettersReturnTheirFields) {
    // Nearly all values differ from one another, so a getter that returned a neighbouring field
    // would be noticed.
    const Intrinsics k = {800, 600, 510, 490, 401, 299, 1.5};
    const V3 position = {1, -2, 3};
    const Q orientation = {0.5, 0.5, -0.5, 0.5};
    const Camera t = make(k, position, orientation, 0.01, -0.02, 0.3);
    EXPECT_EQ(camtrans_get_width(t.get()), 800);
    EXPECT_EQ(camtrans_get_image_width(t.get()), 800);
    EXPECT_EQ(camtrans_get_height(t.get()), 600);
    EXPECT_EQ(camtrans_get_image_height(t.get()), 600);
    EXPECT_EQ(camtrans_get_focal_length_x(t.get()), 510);
    EXPECT_EQ(camtrans_get_focal_length_y(t.get()), 490);
    EXPECT_EQ(camtrans_get_principal_x(t.get()), 401);
    EXPECT_EQ(camtrans_get_principal_y(t.get()), 299);
    EXPECT_EQ(t->skew, 1.5);
    V3 got_position;
    camtrans_get_position(t.get(), got_position.data());
    EXPECT_EQ(got_position, position);
    Q got_orientation;
    camtrans_get_orientation(t.get(), got_orientation.data());
    EXPECT_EQ(got_orientation, orientation);
    double cx = kSentinel, cy = kSentinel;
    camtrans_get_distortion_center(t.get(), &cx, &cy);
    EXPECT_EQ(cx, 0.01);
    EXPECT_EQ(cy, -0.02);
    // The spherical constructor is what installs this pair of lens functions; the pixel mappings
    // call through them.
    EXPECT_EQ(t->undistort_func, &spherical_undistort_func);
    EXPECT_EQ(t->distort_func, &spherical_distort_func);
}

// Uses a rotated, shifted camera with skew and unequal focal lengths, so that a swapped index or a
// missing transpose cannot hide behind zeros and symmetry.
TEST(CamTrans, MatricesAreInverseAndCentredOnThePosition) {
    const Intrinsics k = {800, 600, 510, 490, 401, 299, 1.5};
    const V3 position = {1, -2, 3};
    const Camera t = make(k, position, {0.5, 0.5, -0.5, 0.5});
    const auto p = world_to_cam(t.get());
    const auto b = cam_to_world(t.get());
    for (int i = 0; i < 3; ++i) {
        // The camera centre projects to zero.
        const double centre = p[4 * i] * position[0] + p[4 * i + 1] * position[1] +
                              p[4 * i + 2] * position[2] + p[4 * i + 3];
        EXPECT_NEAR(centre, 0, 1e-12) << i;
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            // Only the left 3x3 block of world_to_cam takes part, as cam_to_world inverts just
            // that block.
            for (int m = 0; m < 3; ++m) sum += p[4 * i + m] * b[3 * m + j];
            EXPECT_NEAR(sum, i == j ? 1 : 0, 1e-12) << i << ", " << j;
        }
    }
    // Recomputing an unchanged camera reproduces the same values.
    camtrans_compute_matrices(t.get());
    // Exact equality is right here: the matrices are rebuilt from the stored parameters and do not
    // build on their previous contents.
    EXPECT_EQ(world_to_cam(t.get()), p);
    EXPECT_EQ(cam_to_world(t.get()), b);
}

TEST(CamTrans, ScalingMatchesACameraBuiltAtTheNewSize) {
    const Intrinsics k = {800, 600, 510, 490, 401, 299, 1.5};
    const V3 position = {1, -2, 3};
    const Q orientation = {0.5, 0.5, -0.5, 0.5};
    for (double s : {0.5, 0.25, 3.0}) {
        SCOPED_TRACE(s);
        const Camera scaled = make(k, position, orientation, 0.01, -0.02, 0.6);
        camtrans_scale_image(scaled.get(), s);
        // Everything measured in pixels is scaled, skew included. The lens centre is a fraction of
        // the width and the lens parameter belongs to the same relative measure, so both stay as
        // they are.
        const Intrinsics ks = {k.width * s, k.height * s, k.fx * s, k.fy * s,
                               k.px * s,    k.py * s,     k.skew * s};
        const Camera built = make(ks, position, orientation, 0.01, -0.02, 0.6);
        EXPECT_EQ(camtrans_get_width(scaled.get()), ks.width);
        EXPECT_EQ(camtrans_get_height(scaled.get()), ks.height);
        EXPECT_EQ(camtrans_get_focal_length_x(scaled.get()), ks.fx);
        EXPECT_EQ(camtrans_get_focal_length_y(scaled.get()), ks.fy);
        EXPECT_EQ(camtrans_get_principal_x(scaled.get()), ks.px);
        EXPECT_EQ(camtrans_get_principal_y(scaled.get()), ks.py);
        EXPECT_EQ(scaled->skew, ks.skew);
        double cx, cy;
        camtrans_get_distortion_center(scaled.get(), &cx, &cy);
        EXPECT_EQ(cx, 0.01);
        EXPECT_EQ(cy, -0.02);
        const auto pa = world_to_cam(scaled.get()), pb = world_to_cam(built.get());
        for (int i = 0; i < 12; ++i) expect_close(pa[i], pb[i], 1e-13, "P" + std::to_string(i));
        const auto ba = cam_to_world(scaled.get()), bb = cam_to_world(built.get());
        for (int i = 0; i < 9; ++i) expect_close(ba[i], bb[i], 1e-13, "B" + std::to_string(i));
        // Distorted pixels agree too, so the lens record was rescaled.
        const V3 point = {4, 7, 9};
        double xa, ya, xb, yb;
        ASSERT_EQ(camtrans_project_point(scaled.get(), point.data(), 1, &xa, &ya, nullptr), 0);
        ASSERT_EQ(camtrans_project_point(built.get(), point.data(), 1, &xb, &yb, nullptr), 0);
        expect_close(xa, xb, 1e-12, "x");
        expect_close(ya, yb, 1e-12, "y");
    }
}

// Nothing reports the zero scale. The first element of cam_to_world goes from 0.002 to infinity,
// as dividing by the scale does, while the last one is not scaled and stays 1. A camera
// constructed with a zero focal length behaves differently and keeps a zero inverse.
TEST(CamTrans, ScalingByZeroIsNotRejected) {
    const Camera t = make_c0();
    camtrans_scale_image(t.get(), 0);
    EXPECT_EQ(camtrans_get_width(t.get()), 0);
    EXPECT_EQ(camtrans_get_focal_length_x(t.get()), 0);
    EXPECT_EQ(cam_to_world(t.get())[0], INFINITY);
    EXPECT_EQ(cam_to_world(t.get())[8], 1);
}

TEST(CamTrans, RotationByIdentityKeepsTheMatricesExactly) {
    const Camera t = make_c0();
    const auto p = world_to_cam(t.get());
    const auto b = cam_to_world(t.get());
    const Q identity = {1, 0, 0, 0};
    camtrans_rotate_camera(t.get(), identity.data());
    // Comparing bytes is stricter than ==, so even the signs of the zeros have to survive.
    EXPECT_EQ(std::memcmp(world_to_cam(t.get()).data(), p.data(), sizeof p), 0);
    EXPECT_EQ(std::memcmp(cam_to_world(t.get()).data(), b.data(), sizeof b), 0);
}

TEST(CamTrans, RotationTurnsAboutTheCameraAxes) {
    const Intrinsics k = {800, 600, 510, 490, 401, 299, 1.5};
    const V3 position = {1, -2, 3};
    const Q start = {0.5, 0.5, -0.5, 0.5};
    const double c = std::cos(0.2), s = std::sin(0.2);
    // The half angle is 0.2, so this turns the camera by 0.4 radians about its own z axis, the
    // viewing direction.
    const Q turn = {c, 0, 0, s};
    const Camera turned = make(k, position, start);
    camtrans_rotate_camera(turned.get(), turn.data());
    Q product;
    // The turn is multiplied on the right, which makes it act in camera axes; turn * start would
    // rotate about the world axes instead.
    rot_quat_mult(product.data(), start.data(), turn.data());
    Q orientation;
    camtrans_get_orientation(turned.get(), orientation.data());
    EXPECT_EQ(orientation, product);
    V3 got_position;
    camtrans_get_position(turned.get(), got_position.data());
    EXPECT_EQ(got_position, position);
    const Camera built = make(k, position, product);
    // Rotating must give exactly the matrices of a camera constructed with the product, so the
    // pose is applied by the same computation in both cases.
    EXPECT_EQ(world_to_cam(turned.get()), world_to_cam(built.get()));
    EXPECT_EQ(cam_to_world(turned.get()), cam_to_world(built.get()));
}

TEST(CamTrans, DistortionCentreMoves) {
    const Camera t = make_c0(1.0);
    const auto p = world_to_cam(t.get());
    const auto b = cam_to_world(t.get());
    // An offset of 0.1 widths is 64 pixels, which moves the fixed point of the lens from x = 320
    // to 384.
    camtrans_set_distortion_center(t.get(), 0.1, 0);
    double cx = kSentinel, cy = kSentinel;
    camtrans_get_distortion_center(t.get(), &cx, &cy);
    EXPECT_EQ(cx, 0.1);
    EXPECT_EQ(cy, 0);
    // The new centre (384, 240) is fixed in both directions, and the lens
    // pulls a pixel on its horizontal line towards it along that line.
    double x, y;
    ASSERT_EQ(camtrans_distort_pixel(t.get(), 384, 240, &x, &y), 0);
    EXPECT_NEAR(x, 384, 1e-12);
    EXPECT_NEAR(y, 240, 1e-12);
    ASSERT_EQ(camtrans_undistort_pixel(t.get(), 384, 240, &x, &y), 0);
    EXPECT_NEAR(x, 384, 1e-12);
    EXPECT_NEAR(y, 240, 1e-12);
    ASSERT_EQ(camtrans_distort_pixel(t.get(), 704, 240, &x, &y), 0);
    EXPECT_NEAR(x, 384 + 640 / std::sqrt(5.0), 1e-9);  // 0.5 widths out, seen at 0.5/sqrt(1.25)
    EXPECT_NEAR(y, 240, 1e-12);
    // The matrices describe the undistorted camera only, so moving the lens centre must not touch
    // them.
    EXPECT_EQ(world_to_cam(t.get()), p);
    EXPECT_EQ(cam_to_world(t.get()), b);
}

TEST(CamTrans, PixelMappingsGoThroughTheLensHooks) {
    const Camera t = make(kC0, {0, 0, 0}, {1, 0, 0, 0}, 0.02, -0.01, 0.9);
    for (const auto &[px, py] : {std::pair{10.0, 20.0}, std::pair{600.0, 470.0}}) {
        double x, y, hx, hy;
        EXPECT_EQ(camtrans_distort_pixel(t.get(), px, py, &x, &y), 0);
        // The hooks take their settings from the camera's lens record. Calling them directly with
        // that record must give the identical result, which shows that the public calls add
        // nothing of their own.
        spherical_distort_func(px, py, t->distortion_params, &hx, &hy);
        EXPECT_EQ(x, hx);
        EXPECT_EQ(y, hy);
        EXPECT_EQ(camtrans_undistort_pixel(t.get(), px, py, &x, &y), 0);
        spherical_undistort_func(px, py, t->distortion_params, &hx, &hy);
        EXPECT_EQ(x, hx);
        EXPECT_EQ(y, hy);
    }
}

TEST(CamTrans, SingularIntrinsicsLeaveTheInverseZero) {
    // A zero focal length makes the intrinsics singular. The forward matrix is still filled in,
    // but the inverse cannot be computed and keeps its initial zeros, even after a later rotation.
    const Intrinsics k = {640, 480, 0, 500, 320, 240, 0};
    const Camera t = make(k, {0, 0, 0}, {1, 0, 0, 0});
    EXPECT_EQ(world_to_cam(t.get()),
              (std::array<double, 12>{0, 0, 320, 0, 0, 500, 240, 0, 0, 0, 1, 0}));
    EXPECT_EQ(cam_to_world(t.get()), (std::array<double, 9>{}));
    const Q turn = {kHalfSqrt, 0, kHalfSqrt, 0};
    camtrans_rotate_camera(t.get(), turn.data());
    EXPECT_EQ(cam_to_world(t.get()), (std::array<double, 9>{}));
    V3 ray;
    // The zero matrix turns any pixel into a zero ray with status 0, so a caller that may hold
    // such a camera has to look at the ray itself.
    EXPECT_EQ(camtrans_pixel_to_ray(t.get(), 100, 100, ray.data()), 0);
    EXPECT_EQ(ray, (V3{0, 0, 0}));
}

TEST(CamTrans, DegenerateOrientationLeavesTheMatricesAsTheyWere) {
    // All three quaternions are too short to give a rotation; the longest has a squared length of
    // only 4.3e-11.
    for (const Q &q : {Q{0, 0, 0, 0}, Q{1e-6, 0, 0, 0}, Q{0, 3e-6, -3e-6, 5e-6}}) {
        const Camera fresh = make(kC0, {1, 2, 3}, q);
        EXPECT_EQ(world_to_cam(fresh.get()), (std::array<double, 12>{}));
        EXPECT_EQ(cam_to_world(fresh.get()), (std::array<double, 9>{}));
        const V3 point = {1, 2, 10};
        double x = kSentinel, y = kSentinel, depth = kSentinel;
        // With world_to_cam all zero the depth comes out as 0, which is the centre-plane failure.
        EXPECT_EQ(camtrans_project_point(fresh.get(), point.data(), 0, &x, &y, &depth), -1);
        EXPECT_EQ(x, kSentinel);
        EXPECT_EQ(depth, kSentinel);

        const Camera turned = make_c0();
        const auto p = world_to_cam(turned.get());
        const auto b = cam_to_world(turned.get());
        camtrans_rotate_camera(turned.get(), q.data());
        Q orientation;
        camtrans_get_orientation(turned.get(), orientation.data());
        // The start orientation is the identity, so the product is q itself. It is stored although
        // the matrices are kept, and from then on the two no longer describe the same pose.
        EXPECT_EQ(orientation, q);
        EXPECT_EQ(world_to_cam(turned.get()), p);
        EXPECT_EQ(cam_to_world(turned.get()), b);
    }
}

// Needs a direct call, since unique_ptr does not invoke its deleter for a null pointer.
TEST(CamTrans, DestroyOfNullDoesNothing) { camtrans_destroy(nullptr); }

// Random cameras looking at random points, with lenses inside the range
// where a projected pixel stays well within the undistortion's domain.
struct RandomScene {
    // The fixed seed lets a failure be repeated, and each test makes its own scene, so the order
    // of the tests does not change the numbers.
    std::mt19937_64 rng{20260514};
    double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); }

    Camera camera(double max_param) {
        // Drawn first, because focal lengths, height and principal point are taken as multiples of
        // it.
        const double width = uniform(200, 2000);
        const Intrinsics k = {width,
                              width * uniform(0.5, 1.0),
                              uniform(0.3, 2.0) * width,
                              uniform(0.3, 2.0) * width,
                              width * uniform(0.3, 0.7),
                              width * uniform(0.2, 0.5),
                              uniform(-5, 5)};
        Q q = {uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Scales the quaternion to length 1 so that it stands for a pure rotation.
        for (double &e : q) e /= n;
        return make(k, {uniform(-50, 50), uniform(-50, 50), uniform(-5, 5)}, q,
                    uniform(-0.05, 0.05), uniform(-0.05, 0.05), uniform(-max_param, max_param));
    }

    // A point at camera depth `depth` whose undistorted pixel lies within
    // about one image size of the principal point.
    V3 point_in_view(const _CamTrans *t, double depth) {
        // Works backwards from a pixel, so the point is sure to project near the image however the
        // camera is placed and turned.
        const double u = t->principal_x + uniform(-1, 1) * t->width;
        const double v = t->principal_y + uniform(-1, 1) * t->height;
        V3 ray;
        const double *b = t->cam_to_world;
        // The ray has camera depth 1, so multiplying it by depth puts the point at exactly that
        // depth; a negative value puts it behind the camera.
        for (int i = 0; i < 3; ++i) ray[i] = b[3 * i] * u + b[3 * i + 1] * v + b[3 * i + 2];
        return {t->position[0] + depth * ray[0], t->position[1] + depth * ray[1],
                t->position[2] + depth * ray[2]};
    }
};

// Follows the whole round trip, with the lens applied on the way out and removed on the way back.
// Since rays have camera depth 1, position + w * ray must return the point, also for the points
// behind the camera, where w is negative.
TEST(CamTransProperty, RayOfAProjectedPixelPointsBackAtThePoint) {
    RandomScene scene;
    for (int n = 0; n < 200; ++n) {
        const Camera t = scene.camera(1.0);
        for (int m = 0; m < 20; ++m) {
            // One point in four lies behind the camera.
            const double depth = scene.uniform(0.5, 100) * (m % 4 == 0 ? -1 : 1);
            const V3 point = scene.point_in_view(t.get(), depth);
            double x, y, w;
            ASSERT_EQ(camtrans_project_point(t.get(), point.data(), 1, &x, &y, &w), 0);
            V3 ray;
            ASSERT_EQ(camtrans_pixel_to_ray(t.get(), x, y, ray.data()), 0);
            // Errors in the ray are multiplied by the depth, so the tolerance grows with it.
            const double tol = 1e-9 * (1 + std::fabs(depth));
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(t->position[i] + w * ray[i], point[i], tol)
                    << "camera " << n << ", point " << m << ", axis " << i;
            }
        }
    }
}

TEST(CamTransProperty, PointsOfAPlaneThroughTheCentreProjectOntoItsLine) {
    RandomScene scene;
    for (int n = 0; n < 200; ++n) {
        // The lens is switched off because distortion bends straight lines, and the line returned
        // belongs to undistorted pixels.
        const Camera t = scene.camera(0.0);
        const V3 a = scene.point_in_view(t.get(), scene.uniform(1, 50));
        const V3 b = scene.point_in_view(t.get(), scene.uniform(1, 50));
        V3 da, db;
        for (int i = 0; i < 3; ++i) {
            da[i] = a[i] - t->position[i];
            db[i] = b[i] - t->position[i];
        }
        // The cross product of the two directions is normal to the plane through the centre and
        // both points. That plane holds points in front of the camera, so its normal cannot be the
        // viewing axis and the line must exist.
        const V3 normal = {da[1] * db[2] - da[2] * db[1], da[2] * db[0] - da[0] * db[2],
                           da[0] * db[1] - da[1] * db[0]};
        double l0, l1, l2;
        ASSERT_EQ(camtrans_project_line(t.get(), normal.data(), &l0, &l1, &l2), 0);
        EXPECT_NEAR(l0 * l0 + l1 * l1, 1, 1e-12);
        for (const V3 &p : {a, b}) {
            double x, y;
            ASSERT_EQ(camtrans_project_point(t.get(), p.data(), 0, &x, &y, nullptr), 0);
            // As (l0, l1) has length 1, this value is the distance of the pixel from the line, and
            // the limit is a billionth of the image width.
            EXPECT_NEAR(l0 * x + l1 * y + l2, 0, 1e-9 * t->width) << "camera " << n;
        }
    }
}

}  // namespace
