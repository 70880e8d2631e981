// Private predicates of the rotation self-test, reachable by the tests.
#ifndef OSTREL_ROTATIONS_INTERNAL_H
#define OSTREL_ROTATIONS_INTERNAL_H

// 1 when |a - b| < 1e-9 (false for NaN), else 0.
int feq(double a, double b);

// 1 when each component of q passes feq against w, x, y, z, else 0.
int qeq(const double q[4], double w, double x, double y, double z);

// 1 when each angle passes feq against its reference, else 0.
int rpyeq(double roll, double pitch, double yaw, double roll0, double pitch0, double yaw0);

#endif
