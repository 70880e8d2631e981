/*
 * Converts rotations between quaternions, angle and axis, roll-pitch-yaw and matrices, and turns
 * vectors by quaternions. The quaternion is the hub: going between angle-axis and roll-pitch-yaw
 * builds a temporary one and unpacks it, and the 4x4 pose is filled from the 3x3 matrix routine.
 * Rotation in either direction rests on one product function. The self-test runs some of these on
 * fixed rotations and shares its tolerance check with the angle-axis conversion.
 */
#include "rotations.h"

#include <cmath>
#include <cstdio>

#include "rotations_internal.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kMinSquaredNorm = 1e-10;

void conjugate(const double q[4], double out[4]) {
    out[0] = q[0];
    out[1] = -q[1];
    out[2] = -q[2];
    out[3] = -q[3];
}

// v becomes the vector part of (q (0, v)) q*, or with `reverse` of
// q* ((0, v) q), the bracketed product formed first.
void rotate(const double q[4], double v[3], bool reverse) {
    const double p[4] = {0, v[0], v[1], v[2]};
    double q_conj[4];
    conjugate(q, q_conj);
    double t[4];
    double r[4];
    if (reverse) {
        rot_quat_mult(t, p, q);
        rot_quat_mult(r, q_conj, t);
    } else {
        rot_quat_mult(t, q, p);
        rot_quat_mult(r, t, q_conj);
    }
    // r[0] is dropped: it is zero apart from rounding, since p has no scalar part. v is
    // overwritten only here, after p has copied it, which lets the caller rotate in place.
    v[0] = r[1];
    v[1] = r[2];
    v[2] = r[3];
}

// Reports the failed check by its number; the result is the test's.
int fail(int line) {
    std::fprintf(stderr, "rot_quaternion_test failed at line %d\n", line);
    return 0;
}

void print_rotated(const char *label, const double q[4]) {
    double v[3] = {0, 0, 1};
    rot_quat_rotate(q, v);
    std::fprintf(stderr, "%s: [ %.2f, %.2f, %.2f ]\n", label, v[0], v[1], v[2]);
}

}  // namespace

// The tolerance is absolute and ignores wrapping, so pi and -pi count as different.
// rot_quat_to_angle_axis also uses it to detect a zero angle, so a change here reaches beyond the
// self-test.
int feq(double a, double b) { return std::fabs(a - b) < 1e-9 ? 1 : 0; }

int qeq(const double q[4], double w, double x, double y, double z) {
    return feq(q[0], w) && feq(q[1], x) && feq(q[2], y) && feq(q[3], z) ? 1 : 0;
}

int rpyeq(double roll, double pitch, double yaw, double roll0, double pitch0, double yaw0) {
    return feq(roll, roll0) && feq(pitch, pitch0) && feq(yaw, yaw0) ? 1 : 0;
}

void rot_quat_mult(double d[4], const double a[4], const double b[4]) {
    d[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
    d[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
    d[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
    d[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
}

void rot_quat_rotate(const double q[4], double v[3]) { rotate(q, v, false); }

void rot_quat_rotate_rev(const double q[4], double v[3]) { rotate(q, v, true); }

void rot_angle_axis_to_quat(double theta, const double axis[3], double q[4]) {
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (length == 0) {
        q[0] = 1;
        q[1] = q[2] = q[3] = 0;
        return;
    }
    // Dividing by the length here normalises the axis: theta = pi with axis (0, 0, 2) gives s =
    // 0.5 and q[3] = 1.
    const double s = std::sin(theta / 2) / length;
    q[0] = std::cos(theta / 2);
    q[1] = axis[0] * s;
    q[2] = axis[1] * s;
    q[3] = axis[2] * s;
}

void rot_quat_to_angle_axis(const double q[4], double *theta, double axis[3]) {
    const double half = std::acos(q[0]);
    *theta = 2 * half;
    // At a zero angle sin(half) is 0 and the divisions below would give 0 / 0, so a fixed axis is
    // returned instead.
    if (feq(half, 0)) {
        *theta = 0;
        axis[0] = 0;
        axis[1] = 1;
        axis[2] = 0;
        return;
    }
    const double s = std::sin(half);
    axis[0] = q[1] / s;
    axis[1] = q[2] / s;
    axis[2] = q[3] / s;
}

void rot_roll_pitch_yaw_to_quat(const double rpy[3], double q[4]) {
    const double sr = std::sin(rpy[0] / 2), cr = std::cos(rpy[0] / 2);
    const double sp = std::sin(rpy[1] / 2), cp = std::cos(rpy[1] / 2);
    const double sy = std::sin(rpy[2] / 2), cy = std::cos(rpy[2] / 2);
    // This is the product of the yaw, pitch and roll quaternions multiplied out; with roll and
    // pitch 0 it reduces to (cy, 0, 0, sy).
    q[0] = cr * cp * cy + sr * sp * sy;
    q[1] = sr * cp * cy - cr * sp * sy;
    q[2] = cr * sp * cy + sr * cp * sy;
    q[3] = cr * cp * sy - sr * sp * cy;
}

void rot_quat_to_roll_pitch_yaw(const double q[4], double rpy[3]) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    // For a unit q near a pitch of +-pi/2, both atan2 arguments of roll and of yaw approach 0, so
    // rounding decides how the turn is split between them.
    rpy[0] = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
    rpy[1] = std::asin(2 * (w * y - x * z));
    rpy[2] = std::atan2(2 * (x * y + w * z), 1 - 2 * (y * y + z * z));
}

void rot_roll_pitch_yaw_to_angle_axis(const double rpy[3], double *theta, double axis[3]) {
    double q[4];
    rot_roll_pitch_yaw_to_quat(rpy, q);
    rot_quat_to_angle_axis(q, theta, axis);
}

void rot_angle_axis_to_roll_pitch_yaw(double theta, const double axis[3], double rpy[3]) {
    double q[4];
    rot_angle_axis_to_quat(theta, axis, q);
    rot_quat_to_roll_pitch_yaw(q, rpy);
}

int rot_quat_to_matrix(const double q[4], double R[9]) {
    const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // Returning before any write to R matters to rot_quat_pos_to_matrix, which relies on its
    // preset identity surviving a failure.
    if (std::fabs(n2) < kMinSquaredNorm) return -1;
    const double inv = 1 / n2;
    const double w = q[0] * inv, x = q[1] * inv, y = q[2] * inv, z = q[3] * inv;
    R[0] = w * w + x * x - y * y - z * z;
    R[1] = 2 * x * y - 2 * w * z;
    R[2] = 2 * x * z + 2 * w * y;
    R[3] = 2 * x * y + 2 * w * z;
    R[4] = w * w - x * x + y * y - z * z;
    R[5] = 2 * y * z - 2 * w * x;
    R[6] = 2 * x * z - 2 * w * y;
    R[7] = 2 * y * z + 2 * w * x;
    R[8] = w * w - x * x - y * y + z * z;
    return 0;
}

int rot_quat_pos_to_matrix(const double q[4], const double pos[3], double M[16]) {
    // A quaternion too small to give a rotation still leaves a defined pose.
    double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const int result = rot_quat_to_matrix(q, R);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) M[4 * row + col] = R[3 * row + col];
        M[4 * row + 3] = pos[row];
    }
    M[12] = M[13] = M[14] = 0;
    M[15] = 1;
    return result;
}

int rot_matrix_to_quat(const double R[9], double q[4]) {
    // The trace of a rotation matrix is 4 w^2 - 1, so the identity, with trace 3, gives w = 1.
    const double w = 0.5 * std::sqrt(R[0] + R[4] + R[8] + 1);
    double x, y, z;
    // The off-diagonal differences equal 4 w times a component, so dividing by 4 w breaks down as
    // w nears 0. A half turn about z, with diagonal (-1, -1, 1), takes the other branch and gets x
    // = y = 0 and z = 1.
    if (std::fabs(w) > 1e-8) {
        x = (R[7] - R[5]) / (4 * w);
        y = (R[2] - R[6]) / (4 * w);
        z = (R[3] - R[1]) / (4 * w);
    } else {
        // Near a half turn (or a trace below -1, where w is NaN) only the
        // magnitudes of the axis components can be recovered.
        x = std::sqrt(std::fabs(-(R[4] + R[8]) / 2));
        y = std::sqrt(std::fabs(-(R[0] + R[8]) / 2));
        z = std::sqrt(std::fabs(-(R[0] + R[4]) / 2));
    }
    q[0] = w;
    q[1] = x;
    q[2] = y;
    q[3] = z;
    const double n2 = w * w + x * x + y * y + z * z;
    if (std::fabs(n2) < kMinSquaredNorm) return -1;
    const double inv = 1 / n2;
    for (int i = 0; i < 4; ++i) q[i] *= inv;
    return 0;
}

int rot_quaternion_test(void) {
    std::fprintf(stderr, "running quaternion test\n");
    const double z_axis[3] = {0, 0, 1};
    double q[4];
    double rpy[3];

    rot_angle_axis_to_quat(0, z_axis, q);
    if (!qeq(q, 1, 0, 0, 0)) return fail(334);
    rot_quat_to_roll_pitch_yaw(q, rpy);
    if (!rpyeq(rpy[0], rpy[1], rpy[2], 0, 0, 0)) return fail(339);

    rot_angle_axis_to_quat(kPi, z_axis, q);
    std::fprintf(stderr, "<%.3f, %.3f, %.3f, %.3f>\n", q[0], q[1], q[2], q[3]);
    if (!qeq(q, 0, 0, 0, 1)) return fail(346);
    double theta;
    double axis[3];
    rot_quat_to_angle_axis(q, &theta, axis);
    if (!feq(theta, kPi)) return fail(350);
    if (!feq(axis[0], 0) || !feq(axis[1], 0) || !feq(axis[2], 1)) return fail(351);
    rot_quat_to_roll_pitch_yaw(q, rpy);
    // The yaw comes out as +pi because cos(kPi / 2) rounds to a tiny positive number, which keeps
    // the first atan2 argument positive.
    if (!rpyeq(rpy[0], rpy[1], rpy[2], 0, 0, kPi)) return fail(355);

    const double y_axis[3] = {0, 1, 0};
    double q2[4];
    double qq2[4];
    rot_angle_axis_to_quat(kHalfPi, y_axis, q);
    rot_angle_axis_to_quat(kHalfPi, z_axis, q2);
    rot_quat_mult(qq2, q, q2);
    // The z vector turns to x under q and stays put under q2. In a product the right factor acts
    // first, so q*q2 gives (1, 0, 0) and q2*q gives (0, 1, 0).
    print_rotated("by q", q);
    print_rotated("by q2", q2);
    print_rotated("by q*q2", qq2);
    rot_quat_mult(qq2, q2, q);
    print_rotated("by q2*q", qq2);

    std::fprintf(stderr, "rot_quaternion_test complete\n");
    return 1;
}
