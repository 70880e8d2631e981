/* Rotation conversions.

   Quaternions are 4 doubles w, x, y, z (scalar first); products are
   Hamilton products and the matrix of q turns column vectors as
   q * (0, v) * conj(q) does. Roll-pitch-yaw is 3 doubles in radians meaning
   Rz(yaw) * Ry(pitch) * Rx(roll). Matrices are row-major: 3x3 rotations
   (9 doubles) and 4x4 poses (16 doubles, position at indices 3, 7, 11).

   Every array belongs to the caller; inputs are only read. No function
   keeps state, allocates, normalises its inputs or checks them for NaN;
   only rot_quaternion_test prints. */
#ifndef OSTREL_ROTATIONS_H
#define OSTREL_ROTATIONS_H

#include "ostrel_export.h"

OSTREL_BEGIN_C

/* d = a * b. d must not be a nor b: it is written while they are read. */
OSTREL_API void rot_quat_mult(double d[4], const double a[4], const double b[4]);

/* Rotates v in place by q. q is not normalised: a quaternion of norm n
   also scales v by n squared. */
OSTREL_API void rot_quat_rotate(const double q[4], double v[3]);

/* Rotates v in place by the inverse of q (for a unit q); scales v by the
   squared norm of q like rot_quat_rotate. */
OSTREL_API void rot_quat_rotate_rev(const double q[4], double v[3]);

/* The rotation by theta about axis, which need not have unit length. An
   axis of exactly zero length gives the identity (1, 0, 0, 0). */
OSTREL_API void rot_angle_axis_to_quat(double theta, const double axis[3], double q[4]);

/* Angle in [0, 2 pi] and unit axis of a unit quaternion. w = 1 gives angle
   0 and axis (0, 1, 0); |w| > 1 gives NaN. */
OSTREL_API void rot_quat_to_angle_axis(const double q[4], double *theta, double axis[3]);

/* The quaternion of Rz(yaw) * Ry(pitch) * Rx(roll); rpy = roll, pitch, yaw. */
OSTREL_API void rot_roll_pitch_yaw_to_quat(const double rpy[3], double q[4]);

/* Roll and yaw in [-pi, pi], pitch in [-pi/2, pi/2], from q as given (not
   normalised). A pitch sine pushed past +-1 by rounding gives a NaN pitch. */
OSTREL_API void rot_quat_to_roll_pitch_yaw(const double q[4], double rpy[3]);

/* rot_roll_pitch_yaw_to_quat followed by rot_quat_to_angle_axis. */
OSTREL_API void rot_roll_pitch_yaw_to_angle_axis(const double rpy[3], double *theta,
                                                 double axis[3]);

/* rot_angle_axis_to_quat followed by rot_quat_to_roll_pitch_yaw. */
OSTREL_API void rot_angle_axis_to_roll_pitch_yaw(double theta, const double axis[3],
                                                 double rpy[3]);

/* The rotation matrix of q. q is divided by its squared norm, so a
   non-unit q gives the matrix of q/|q| divided by |q|^2. Returns 0, or -1
   with R untouched when the squared norm is below 1e-10. */
OSTREL_API int rot_quat_to_matrix(const double q[4], double R[9]);

/* The 4x4 pose of rotation q and position pos. Returns 0, or -1 when the
   squared norm of q is below 1e-10; the rotation block is then the
   identity. The position column and the last row are always written. */
OSTREL_API int rot_quat_pos_to_matrix(const double q[4], const double pos[3], double M[16]);

/* The quaternion of the rotation matrix R, with w >= 0. For a rotation by
   about pi the axis components come out as magnitudes only: their
   relative signs are lost. Returns 0, or -1 when the squared norm of the
   quaternion formed is below 1e-10 (q then holds it unnormalised). */
OSTREL_API int rot_matrix_to_quat(const double R[9], double q[4]);

/* Checks the conversions on a few fixed rotations and writes its progress
   to standard error: seven lines on success, or
   "rot_quaternion_test failed at line N" at the first failed check.
   Returns 1 when every check passed, 0 otherwise. */
OSTREL_API int rot_quaternion_test(void);

OSTREL_END_C

#endif
