// Poses between poses: linear positions, orientations by slerp, and the
// track that answers for packet times.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "pose_track.h"
#include "rotations.h"

namespace {

constexpr double kPi = 3.141592653589793;

// Quaternion with w first, turning by angle about (x, y, z). The axis is not normalised, so the
// result has unit length only if the axis has.
std::array<double, 4> about(double angle, double x, double y, double z) {
    const double s = std::sin(angle / 2);
    return {std::cos(angle / 2), x * s, y * s, z * s};
}

// Takes the dot product as the cosine of half the angle between the rotations, so 1e-12 lets
// through a difference of about 3e-6 rad. The separate length check is needed because a quaternion
// that is too long could make up for a wrong direction in the dot product.
void expect_same_rotation(const double *a, const std::array<double, 4> &b, const char *what) {
    // q and -q are one rotation.
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12) << what;
    EXPECT_NEAR(a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3], 1.0, 1e-12) << what;
}

TEST(Slerp, FollowsTheArcBetweenTwoRotations) {
    // Expected angles come from linear steps along the arc: a quarter of the way from 0.2 to 1.0
    // is 0.4. In the scaled case the inputs stand for no turn and a half turn about z, so the
    // middle is a quarter turn of unit length.
    const struct {
        const char *what;
        std::array<double, 4> a, b;
        double f;
        std::array<double, 4> expected;
    } cases[] = {
        {"start", about(0.2, 0, 0, 1), about(1.0, 0, 0, 1), 0.0, about(0.2, 0, 0, 1)},
        {"end", about(0.2, 0, 0, 1), about(1.0, 0, 0, 1), 1.0, about(1.0, 0, 0, 1)},
        {"a quarter about z", about(0.2, 0, 0, 1), about(1.0, 0, 0, 1), 0.25, about(0.4, 0, 0, 1)},
        {"half a turn about x", about(0, 1, 0, 0), about(kPi, 1, 0, 0), 0.5, about(kPi / 2, 1, 0, 0)},
        // The same end given as -q: still the short way.
        {"short way round", about(0.1, 0, 1, 0),
         {-about(0.5, 0, 1, 0)[0], -about(0.5, 0, 1, 0)[1], -about(0.5, 0, 1, 0)[2], -about(0.5, 0, 1, 0)[3]}, 0.5,
         about(0.3, 0, 1, 0)},
        {"across zero", about(-0.3, 0, 0, 1), about(0.3, 0, 0, 1), 0.5, about(0, 0, 0, 1)},
        {"nearly equal", about(1.0, 0, 0, 1), about(1.0 + 1e-9, 0, 0, 1), 0.5, about(1.0 + 5e-10, 0, 0, 1)},
        // Not unit length on the way in.
        {"scaled input", {2, 0, 0, 0}, {0, 0, 0, 3}, 0.5, about(kPi / 2, 0, 0, 1)},
    };
    for (const auto &c : cases) {
        double q[4];
        ostrel::slerp(c.a.data(), c.b.data(), c.f, q);
        expect_same_rotation(q, c.expected, c.what);
    }
}

TEST(Slerp, TurnsAtAConstantRate) {
    // The first axis has length 3, so this input is not a unit quaternion. The test needs no
    // expected angles, just ten equal steps.
    const auto a = about(0.3, 1, 2, 2), b = about(1.7, 0, 0, 1);
    double previous[4];
    ostrel::slerp(a.data(), b.data(), 0, previous);
    // Negative means no step measured yet: the first pass records its angle and the later ones are
    // compared with the one before.
    double step = -1;
    for (int i = 1; i <= 10; ++i) {
        double q[4];
        ostrel::slerp(a.data(), b.data(), i / 10.0, q);
        const double dot = std::fabs(q[0] * previous[0] + q[1] * previous[1] + q[2] * previous[2] + q[3] * previous[3]);
        // Rounding can push the dot product slightly above 1, where acos would give NaN.
        const double angle = 2 * std::acos(std::min(dot, 1.0));
        if (step >= 0) {
            EXPECT_NEAR(angle, step, 1e-9) << i;
        }
        step = angle;
        std::copy(q, q + 4, previous);
    }
}

// Velocity is tied to x, so one pair of poses shows whether velocity is interpolated along with
// position. Fields not set here stay zero.
tvktypes_pose_t pose(int64_t t, double x, double y, double yaw) {
    tvktypes_pose_t p{};
    p.timestamp = t;
    p.position[0] = x;
    p.position[1] = y;
    p.velocity[0] = x * 10;
    const auto q = about(yaw, 0, 0, 1);
    std::copy(q.begin(), q.end(), p.orientation);
    return p;
}

TEST(InterpolatePose, PositionLinearlyAndOrientationOnTheArc) {
    const tvktypes_pose_t a = pose(1000, 1, 2, 0.1), b = pose(2000, 3, -2, 0.5);
    // The fraction is 250 / 1000 = 0.25: x = 1 + 0.25 * 2, y = 2 - 0.25 * 4, velocity = 10 + 0.25
    // * 20 and yaw = 0.1 + 0.25 * 0.4.
    const tvktypes_pose_t p = ostrel::interpolate_pose(a, b, 1250);
    EXPECT_EQ(p.timestamp, 1250);
    EXPECT_DOUBLE_EQ(p.position[0], 1.5);
    EXPECT_DOUBLE_EQ(p.position[1], 1.0);
    EXPECT_DOUBLE_EQ(p.velocity[0], 15);
    expect_same_rotation(p.orientation, about(0.2, 0, 0, 1), "a quarter of the way");
    // Two poses at one time leave a span of zero to divide by; the result must still be the pose
    // itself.
    const tvktypes_pose_t same = ostrel::interpolate_pose(a, a, 1000);
    EXPECT_EQ(same.position[0], 1);
    EXPECT_EQ(same.orientation[3], a.orientation[3]);
}

TEST(PoseTrack, AnswersBetweenItsPosesOnly) {
    ostrel::PoseTrack track;
    EXPECT_FALSE(track.at(0, 100).has_value());
    track.add(pose(1000, 0, 0, 0));
    track.add(pose(1010, 1, 0, 0));
    track.add(pose(1020, 2, 0, 0));
    track.add(pose(1015, 9, 9, 0));  // older than the newest: ignored
    track.add(pose(1500, 3, 0, 0));  // 480 ticks after the one before
    EXPECT_EQ(track.out_of_order(), 1u);
    EXPECT_EQ(track.first_time(), 1000);
    const struct {
        int64_t t;
        int64_t max_gap;
        bool found;
        double x;
    } cases[] = {
        {999, 100, false, 0}, {1000, 100, true, 0}, {1005, 100, true, 0.5}, {1010, 100, true, 1},
        {1017, 100, true, 1.7}, {1100, 100, false, 0}, {1260, 480, true, 2.5}, {1500, 100, true, 3},
        {1501, 100, false, 0},
    };
    for (const auto &c : cases) {
        const auto p = track.at(c.t, c.max_gap);
        // Must be an ASSERT, since the position is read through p just below.
        ASSERT_EQ(p.has_value(), c.found) << c.t;
        if (c.found) {
            EXPECT_NEAR(p->position[0], c.x, 1e-12) << c.t;
        }
    }
    ASSERT_TRUE(track.latest_at(1019).has_value());
    EXPECT_EQ(track.latest_at(1019)->timestamp, 1010);
    EXPECT_FALSE(track.latest_at(999).has_value());
    // Forgetting keeps the pose at or before the time, so it still answers there.
    track.forget_before(1015);
    // The pose at 1010 is kept and still pairs with 1020. The one at 1000 is gone, so 1005 has no
    // earlier neighbour, yet first_time goes on reporting 1000.
    EXPECT_TRUE(track.at(1015, 100).has_value());
    EXPECT_FALSE(track.at(1005, 100).has_value());
    EXPECT_EQ(track.first_time(), 1000);
    EXPECT_EQ(track.newest().timestamp, 1500);
}

}  // namespace
