/*
 * Checks the conversions between angle and axis, quaternion, roll-pitch-yaw and matrix, along with
 * the quaternion product and the rotation of vectors. Expected values are either worked out by
 * hand or built from Rodrigues' formula, which shares no code with the functions under test.
 * Seeded random rotations pass through the same helpers to cover general angles and axes.
 * Quaternions are stored w first and matrices row by row. Other cases pin what callers may depend
 * on for odd input: scaling by the squared norm, NaN results, and the -1 return with what it
 * leaves in the output.
 */
#include "rotations.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rotations_internal.h"

namespace {

using std::numbers::pi;
using Quat = std::array<double, 4>;
using Vec = std::array<double, 3>;
using Mat = std::array<double, 9>;

constexpr double kTol = 1e-12;

// Goes on after a mismatch, so one failure shows all the components that are off. A tolerance of 0
// asks for equal values, though 0 and -0 still match, and a NaN fails at any tolerance.
void expect_near(const double *actual, const double *expected, int n, double tol = kTol) {
    for (int i = 0; i < n; ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "component " << i;
}

// Rodrigues' formula: the rotation matrix of angle theta about the unit axis u.
Mat rodrigues(double theta, Vec u) {
    // The axis must have unit length. A quarter turn about z has c = 0, s = 1 and t = 1, giving
    // the rows (0, -1, 0), (1, 0, 0) and (0, 0, 1), which take x to y.
    const double c = std::cos(theta), s = std::sin(theta), t = 1 - c;
    const double x = u[0], y = u[1], z = u[2];
    return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,
            t * x * y + s * z, t * y * y + c,     t * y * z - s * x,
            t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

// Sums into a zeroed result. The product a * b applies b to a vector first, which the composition
// tests below rely on.
Mat matmul(const Mat &a, const Mat &b) {
    Mat m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return m;
}

Vec mat_vec(const Mat &m, Vec v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

struct AngleAxis {
    double theta;
    Vec axis;  // unit length
};

// Random rotations with angles in (0, pi), reproducible from a fixed seed.
std::vector<AngleAxis> random_rotations(int n) {
    std::mt19937 gen(20240611);
    std::uniform_real_distribution<double> coord(-1, 1);
    // Keeps clear of both ends: near 0 the axis is poorly defined, and at pi the quaternion's w
    // reaches 0, where its sign no longer picks one of q and -q.
    std::uniform_real_distribution<double> angle(0.01, pi - 0.01);
    std::vector<AngleAxis> out;
    while (static_cast<int>(out.size()) < n) {
        Vec a{coord(gen), coord(gen), coord(gen)};
        const double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        // Dropping points outside the unit ball makes the directions uniform, where the cube's
        // corners would be favoured; dropping very short ones keeps the division below well
        // conditioned.
        if (len < 0.1 || len > 1) continue;
        out.push_back({angle(gen), {a[0] / len, a[1] / len, a[2] / len}});
    }
    return out;
}

// Written out here so that the tests do not take their input from rot_angle_axis_to_quat. Angles
// from random_rotations lie below pi, so w is positive for them.
Quat quat_of(const AngleAxis &r) {
    const double s = std::sin(r.theta / 2);
    return {std::cos(r.theta / 2), r.axis[0] * s, r.axis[1] * s, r.axis[2] * s};
}

TEST(RotAngleAxisToQuat, Cases) {
    const double h = std::sqrt(0.5);
    // An axis of zero length gives the identity whatever the angle, and other lengths are
    // normalised: 2 pi / 3 about (3, 3, 3) has w = cos(pi / 3) = 0.5 and three parts of sin(pi /
    // 3) / sqrt(3) = 0.5. A negative angle flips the vector part and leaves w.
    const struct {
        double theta;
        Vec axis;
        Quat expected;
    } cases[] = {
        {0, {0, 0, 1}, {1, 0, 0, 0}},
        {1.3, {0, 0, 0}, {1, 0, 0, 0}},
        {-4.0, {0, 0, 0}, {1, 0, 0, 0}},
        {pi, {0, 0, 2}, {std::cos(pi / 2), 0, 0, 1}},
        {pi / 2, {0, 1, 0}, {h, 0, h, 0}},
        {2 * pi / 3, {3, 3, 3}, {0.5, 0.5, 0.5, 0.5}},
        {-pi / 2, {1, 0, 0}, {h, -h, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.theta);
        Quat q;
        rot_angle_axis_to_quat(c.theta, c.axis.data(), q.data());
        expect_near(q.data(), c.expected.data(), 4);
    }
}

TEST(RotQuatToAngleAxis, Cases) {
    const double r3 = 1 / std::sqrt(3.0);
    // The identity has no axis of its own, and the first case fixes the one reported for it as y.
    const struct {
        Quat q;
        double theta;
        Vec axis;
    } cases[] = {
        {{1, 0, 0, 0}, 0, {0, 1, 0}},
        {{std::cos(pi / 2), 0, 0, 1}, pi, {0, 0, 1}},
        {{0.5, 0.5, 0.5, 0.5}, 2 * pi / 3, {r3, r3, r3}},
        // A negative w gives an angle beyond pi rather than a flipped axis.
        {{std::cos(0.9 * pi), 0, std::sin(0.9 * pi), 0}, 1.8 * pi, {0, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.theta);
        // No case expects -1, so an angle that was never written shows up as a failure.
        double theta = -1;
        Vec axis;
        rot_quat_to_angle_axis(c.q.data(), &theta, axis.data());
        EXPECT_NEAR(theta, c.theta, kTol);
        expect_near(axis.data(), c.axis.data(), 3, 1e-9);
    }
}

// The arc cosine has no value for 1.5. The NaN has to reach both the angle and the axis, so w is
// not clamped to 1 on the way.
TEST(RotQuatToAngleAxis, WBeyondOneGivesNan) {
    const Quat q{1.5, 0, 0, 0};
    double theta;
    Vec axis;
    rot_quat_to_angle_axis(q.data(), &theta, axis.data());
    EXPECT_TRUE(std::isnan(theta));
    EXPECT_TRUE(std::isnan(axis[0]));
}

TEST(RotQuatMult, HamiltonProductOfBasisUnits) {
    const Quat one{1, 0, 0, 0}, i{0, 1, 0, 0}, j{0, 0, 1, 0}, k{0, 0, 0, 1};
    const Quat minus_one{-1, 0, 0, 0}, minus_k{0, 0, 0, -1}, minus_i{0, -1, 0, 0};
    // Pairs such as i*j and j*i differ in sign, which catches swapped operands. Products of units
    // are exact, hence the tolerance of 0.
    const struct {
        const char *name;
        Quat a, b, expected;
    } cases[] = {
        {"i*j", i, j, k},   {"j*i", j, i, minus_k}, {"j*k", j, k, i},
        {"k*j", k, j, minus_i}, {"i*i", i, i, minus_one}, {"1*k", one, k, k},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Quat d;
        rot_quat_mult(d.data(), c.a.data(), c.b.data());
        expect_near(d.data(), c.expected.data(), 4, 0);
    }
}

TEST(RotQuatMult, ComposesRotationsRightFirst) {
    const std::pair<AngleAxis, AngleAxis> cases[] = {
        {{0.7, {0, 0, 1}}, {1.1, {1, 0, 0}}},
        {{2.0, {0, 1, 0}}, {0.4, {0, 0.6, 0.8}}},
    };
    for (const auto &[ra, rb] : cases) {
        const Quat a = quat_of(ra), b = quat_of(rb);
        Quat ab;
        rot_quat_mult(ab.data(), a.data(), b.data());
        Mat m;
        // On a refusal the matrix is left unwritten, so the comparison below must not run.
        ASSERT_EQ(rot_quat_to_matrix(ab.data(), m.data()), 0);
        const Mat expected = matmul(rodrigues(ra.theta, ra.axis), rodrigues(rb.theta, rb.axis));
        expect_near(m.data(), expected.data(), 9);
    }
}

TEST(RotQuatRotate, QuarterTurnAboutY) {
    Quat q;
    const Vec y{0, 1, 0};
    rot_angle_axis_to_quat(pi / 2, y.data(), q.data());
    // A quarter turn about y takes z to x. The vector is changed in place, so the reverse call
    // starts from the turned vector and has to bring z back.
    Vec v{0, 0, 1};
    rot_quat_rotate(q.data(), v.data());
    expect_near(v.data(), Vec{1, 0, 0}.data(), 3);
    rot_quat_rotate_rev(q.data(), v.data());
    expect_near(v.data(), Vec{0, 0, 1}.data(), 3);
}

// With w = 2 the product q v q* is 4 v. The reverse uses the conjugate and not the inverse, so it
// scales by 4 as well and undoes a rotation only for a unit quaternion.
TEST(RotQuatRotate, ScaledQuaternionScalesBySquaredNorm) {
    const Quat q{2, 0, 0, 0};
    Vec v{1, -2, 3};
    rot_quat_rotate(q.data(), v.data());
    expect_near(v.data(), Vec{4, -8, 12}.data(), 3, 0);
    Vec w{1, -2, 3};
    rot_quat_rotate_rev(q.data(), w.data());
    expect_near(w.data(), Vec{4, -8, 12}.data(), 3, 0);
}

TEST(RotQuatRotate, MatchesRodriguesAndReverseUndoes) {
    const Vec v0{0.3, -1.2, 2.5};
    for (const AngleAxis &r : random_rotations(50)) {
        const Quat q = quat_of(r);
        Vec v = v0;
        rot_quat_rotate(q.data(), v.data());
        expect_near(v.data(), mat_vec(rodrigues(r.theta, r.axis), v0).data(), 3);
        rot_quat_rotate_rev(q.data(), v.data());
        expect_near(v.data(), v0.data(), 3);
    }
}

TEST(RotRollPitchYaw, IsYawPitchRollAboutFixedAxes) {
    const Vec rpy{0.3, -0.7, 1.9};
    Quat q;
    rot_roll_pitch_yaw_to_quat(rpy.data(), q.data());
    Mat m;
    ASSERT_EQ(rot_quat_to_matrix(q.data(), m.data()), 0);
    // Roll acts first and yaw last, each about an axis that does not move, so yaw stands leftmost
    // in the product.
    const Mat expected = matmul(rodrigues(rpy[2], {0, 0, 1}),
                                matmul(rodrigues(rpy[1], {0, 1, 0}), rodrigues(rpy[0], {1, 0, 0})));
    expect_near(m.data(), expected.data(), 9);
    Vec back;
    rot_quat_to_roll_pitch_yaw(q.data(), back.data());
    // Tighter than the usual tolerance: at a yaw of 1.9 it leaves room for about four units in the
    // last place.
    expect_near(back.data(), rpy.data(), 3, 1e-15);
}

TEST(RotRollPitchYaw, RoundTripAwayFromGimbalLock) {
    std::mt19937 gen(7);
    // Stopping short of pi keeps rounding from turning an angle near pi into one near -pi, which
    // is the same rotation but would fail the comparison.
    std::uniform_real_distribution<double> wide(-pi + 1e-6, pi - 1e-6);
    // Pitch stays below pi / 2, about 1.571. There roll and yaw turn about the same line and
    // cannot be told apart.
    std::uniform_real_distribution<double> pitch(-1.5, 1.5);
    for (int i = 0; i < 200; ++i) {
        const Vec rpy{wide(gen), pitch(gen), wide(gen)};
        Quat q;
        rot_roll_pitch_yaw_to_quat(rpy.data(), q.data());
        Vec back;
        rot_quat_to_roll_pitch_yaw(q.data(), back.data());
        expect_near(back.data(), rpy.data(), 3, 1e-9);
    }
}

TEST(RotRollPitchYaw, PitchSinePastOneGivesNan) {
    const Quat q{1, 0, 1, 0};  // unnormalised: 2(w y - x z) = 2
    Vec rpy;
    rot_quat_to_roll_pitch_yaw(q.data(), rpy.data());
    EXPECT_TRUE(std::isnan(rpy[1]));
}

// A turn about a single axis reads the same in both forms: yaw 0.8 is 0.8 about z, and -0.5 about
// an x axis of length 2 is a roll of -0.5.
TEST(RotCompositions, ThroughQuaternion) {
    const Vec rpy{0, 0, 0.8};
    double theta;
    Vec axis;
    rot_roll_pitch_yaw_to_angle_axis(rpy.data(), &theta, axis.data());
    EXPECT_NEAR(theta, 0.8, kTol);
    expect_near(axis.data(), Vec{0, 0, 1}.data(), 3);

    const Vec x_axis{2, 0, 0};
    Vec back;
    rot_angle_axis_to_roll_pitch_yaw(-0.5, x_axis.data(), back.data());
    expect_near(back.data(), Vec{-0.5, 0, 0}.data(), 3);
}

TEST(RotQuatToMatrix, SmallNormRefusesAndLeavesOutput) {
    // The second quaternion is not zero but has a norm of about 7e-6, so the refusal covers a
    // range of small norms.
    for (const Quat &q : {Quat{0, 0, 0, 0}, Quat{0, 5e-6, 0, 5e-6}}) {
        Mat m;
        // A value no rotation matrix contains, so the loop below can tell that not one entry was
        // touched.
        m.fill(42);
        EXPECT_EQ(rot_quat_to_matrix(q.data(), m.data()), -1);
        for (double e : m) EXPECT_EQ(e, 42);
    }
}

// The result is a rotation matrix only for a unit quaternion. For w = 2 the squared norm is 4 and
// the diagonal comes out as 0.25, not 1.
TEST(RotQuatToMatrix, DividesBySquaredNorm) {
    const Quat q{2, 0, 0, 0};
    Mat m;
    ASSERT_EQ(rot_quat_to_matrix(q.data(), m.data()), 0);
    expect_near(m.data(), Mat{0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.25}.data(), 9, 0);

    // Twice a unit rotation: its matrix divided by four.
    const AngleAxis r{1.0, {0, 0.6, 0.8}};
    const Quat u = quat_of(r);
    const Quat doubled{2 * u[0], 2 * u[1], 2 * u[2], 2 * u[3]};
    ASSERT_EQ(rot_quat_to_matrix(doubled.data(), m.data()), 0);
    Mat expected = rodrigues(r.theta, r.axis);
    for (double &e : expected) e /= 4;
    expect_near(m.data(), expected.data(), 9);
}

TEST(RotQuatToMatrix, MatchesRodrigues) {
    for (const AngleAxis &r : random_rotations(50)) {
        const Quat q = quat_of(r);
        Mat m;
        ASSERT_EQ(rot_quat_to_matrix(q.data(), m.data()), 0);
        expect_near(m.data(), rodrigues(r.theta, r.axis).data(), 9);
    }
}

TEST(RotMatrixToQuat, Cases) {
    const double h = std::sqrt(0.5);
    // The trace gives w as sqrt(1 + trace) / 2: a quarter turn has trace 1 and w = sqrt(0.5), and
    // both half turns have trace -1 and w = 0.
    const struct {
        const char *name;
        Mat m;
        Quat expected;
    } cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
        {"quarter turn about z", rodrigues(pi / 2, {0, 0, 1}), {h, 0, 0, h}},
        {"half turn about x", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
        // Signs are lost at a half turn: (1, -1, 0) comes back as (1, 1, 0).
        {"half turn about (1,-1,0)", {0, -1, 0, -1, 0, 0, 0, 0, -1}, {0, h, h, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Quat q;
        ASSERT_EQ(rot_matrix_to_quat(c.m.data(), q.data()), 0);
        expect_near(q.data(), c.expected.data(), 4, 1e-9);
    }
}

TEST(RotMatrixToQuat, TinyQuaternionReportedUnnormalised) {
    // Trace just above -1 gives w = 1e-6 and, being symmetric, no axis.
    const Mat m{-1, 0, 0, 0, -1, 0, 0, 0, 1 + 4e-12};
    Quat q;
    // Here -1 comes with a written output, unlike rot_quat_to_matrix, which leaves its output
    // alone when it returns -1.
    EXPECT_EQ(rot_matrix_to_quat(m.data(), q.data()), -1);
    // The bound is wide because 1 + 4e-12 keeps few digits of the small term, and w is made from
    // just that term.
    EXPECT_NEAR(q[0], 1e-6, 1e-9);
    EXPECT_EQ(q[1], 0);
    EXPECT_EQ(q[2], 0);
    EXPECT_EQ(q[3], 0);
}

TEST(RotMatrixToQuat, RoundTripGivesNonNegativeW) {
    for (const AngleAxis &r : random_rotations(100)) {
        Quat q = quat_of(r);
        // Negates the input for about half of the rotations, so both signs are tried. The matrix
        // is the same for q and -q, and the way back must choose the one with w of at least 0,
        // which is what quat_of gives.
        if (r.axis[0] > 0) {
            for (double &c : q) c = -c;  // same rotation, w < 0
        }
        Mat m;
        ASSERT_EQ(rot_quat_to_matrix(q.data(), m.data()), 0);
        Quat back;
        ASSERT_EQ(rot_matrix_to_quat(m.data(), back.data()), 0);
        const Quat canonical = quat_of(r);
        expect_near(back.data(), canonical.data(), 4, 1e-9);
    }
}

TEST(RotQuatPosToMatrix, PoseLayout) {
    const Quat q{1, 0, 0, 0};
    const Vec p{1, 2, 3};
    std::array<double, 16> m;
    EXPECT_EQ(rot_quat_pos_to_matrix(q.data(), p.data(), m.data()), 0);
    // Four rows of four: the position fills the last column, at indices 3, 7 and 11, and the last
    // row is 0, 0, 0, 1.
    const std::array<double, 16> expected{1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    expect_near(m.data(), expected.data(), 16, 0);

    const AngleAxis r{0.9, {0.6, 0, 0.8}};
    EXPECT_EQ(rot_quat_pos_to_matrix(quat_of(r).data(), p.data(), m.data()), 0);
    const Mat rot = rodrigues(r.theta, r.axis);
    for (int row = 0; row < 3; ++row) {
        // Rows start 4 apart in the pose and 3 apart in the rotation, so they are compared one at
        // a time.
        expect_near(&m[4 * row], &rot[3 * row], 3);
        EXPECT_EQ(m[4 * row + 3], p[row]);
    }
}

// The -1 reports the unusable quaternion, but the pose is still complete: no rotation, with the
// position kept. Filling with 42 first shows that all 16 entries are written.
TEST(RotQuatPosToMatrix, SmallNormGivesIdentityRotation) {
    const Quat q{0, 0, 0, 0};
    const Vec p{-4, 5, 6};
    std::array<double, 16> m;
    m.fill(42);
    EXPECT_EQ(rot_quat_pos_to_matrix(q.data(), p.data(), m.data()), -1);
    const std::array<double, 16> expected{1, 0, 0, -4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1};
    expect_near(m.data(), expected.data(), 16, 0);
}

TEST(RotPredicates, ToleranceIsStrictAndNanFails) {
    // The difference has to be below 1e-9, so 0 against 1e-9 itself already counts as unequal. A
    // NaN equals nothing, not even another NaN.
    const struct {
        double a, b;
        int expected;
    } cases[] = {
        {1, 1, 1},          {1, 1 + 5e-10, 1}, {1, 1 + 2e-9, 0}, {0, 1e-9, 0},
        {-3, -3 - 9e-10, 1}, {NAN, NAN, 0},     {0, NAN, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(feq(c.a, c.b), c.expected) << c.a << " vs " << c.b;

    // Changing one component at a time shows that a single mismatch is enough to fail the whole
    // comparison.
    const Quat q{0.1, 0.2, 0.3, 0.4};
    EXPECT_EQ(qeq(q.data(), 0.1, 0.2, 0.3, 0.4), 1);
    EXPECT_EQ(qeq(q.data(), 0.1, 0.2, 0.3, 0.41), 0);
    EXPECT_EQ(qeq(q.data(), 0.11, 0.2, 0.3, 0.4), 0);
    EXPECT_EQ(rpyeq(0.1, 0.2, 0.3, 0.1, 0.2, 0.3), 1);
    EXPECT_EQ(rpyeq(0.1, 0.2, 0.3, 0.1, 0.21, 0.3), 0);
    EXPECT_EQ(rpyeq(0.1, 0.2, NAN, 0.1, 0.2, 0.3), 0);
}

TEST(RotQuaternionTest, PassesWithItsSevenLines) {
    // Empties the stream before the capture starts, so text from earlier does not land in it; the
    // second flush brings out the last lines before they are read.
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    const int result = rot_quaternion_test();
    std::fflush(stderr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Success is 1 here, while the matrix conversions return 0 for it. The text is compared whole,
    // so a change to wording, spacing or digits in the printed lines breaks this test.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err,
              "running quaternion test\n"
              "<0.000, 0.000, 0.000, 1.000>\n"
              "by q: [ 1.00, 0.00, 0.00 ]\n"
              "by q2: [ 0.00, 0.00, 1.00 ]\n"
              "by q*q2: [ 1.00, 0.00, 0.00 ]\n"
              "by q2*q: [ 0.00, 1.00, 0.00 ]\n"
              "rot_quaternion_test complete\n");
}

}  // namespace
