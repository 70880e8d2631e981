// Finite doubles as a camera and the points, pixels and planes given to it.
//
// Properties: nothing crashes, reads out of bounds or leaks for any finite
// input, and a projection or line that fails writes nothing.
#include <cmath>
#include <cstring>

#include "camtrans.h"
#include "fuzz_support.h"

namespace {

// Reads the input as doubles; a non-finite pattern becomes 0, and the input
// running out gives 1.
class Doubles {
public:
    Doubles(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
    double next() {
        if (used_ + 8 > size_) return 1.0;
        double v;
        std::memcpy(&v, bytes_ + used_, 8);
        used_ += 8;
        return std::isfinite(v) ? v : 0.0;
    }

private:
    const uint8_t *bytes_;
    size_t size_;
    size_t used_ = 0;
};

constexpr double kSentinel = 12345.678;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    Doubles in(bytes, size);
    double camera[7];
    for (double &v : camera) v = in.next();
    double position[3], orientation[4];
    for (double &v : position) v = in.next();
    for (double &v : orientation) v = in.next();
    const double centre_x = in.next(), centre_y = in.next(), param = in.next();
    _CamTrans *cam = camtrans_new_spherical(camera[0], camera[1], camera[2], camera[3], camera[4],
                                            camera[5], camera[6], position, orientation, centre_x,
                                            centre_y, param);
    FUZZ_CHECK(cam != nullptr);

    for (int round = 0; round < 2; ++round) {
        double point[3] = {in.next(), in.next(), in.next()};
        double x = kSentinel, y = kSentinel, depth = kSentinel;
        for (int distort = 0; distort < 2; ++distort) {
            if (camtrans_project_point(cam, point, distort, &x, &y, &depth) != 0)
                FUZZ_CHECK(x == kSentinel && y == kSentinel && depth == kSentinel);
        }
        camtrans_project_point(cam, point, 0, nullptr, nullptr, nullptr);

        double ray[3];
        FUZZ_CHECK(camtrans_pixel_to_ray(cam, in.next(), in.next(), ray) == 0);
        double ux, uy;
        camtrans_undistort_pixel(cam, in.next(), in.next(), &ux, &uy);
        camtrans_distort_pixel(cam, in.next(), in.next(), &ux, &uy);

        const double normal[3] = {in.next(), in.next(), in.next()};
        double l0 = kSentinel, l1 = kSentinel, l2 = kSentinel;
        if (camtrans_project_line(cam, normal, &l0, &l1, &l2) != 0)
            FUZZ_CHECK(l0 == kSentinel && l1 == kSentinel && l2 == kSentinel);

        camtrans_scale_image(cam, in.next());
        const double q[4] = {in.next(), in.next(), in.next(), in.next()};
        camtrans_rotate_camera(cam, q);
        camtrans_set_distortion_center(cam, in.next(), in.next());
    }
    camtrans_destroy(cam);
    return 0;
}
