// Angle wrapping for the lidar decoder. Private to the library.
#ifndef OSTREL_MATH_UTIL_INTERNAL_H
#define OSTREL_MATH_UTIL_INTERNAL_H

// x - 2 pi k for the whole turn count k nearest x / (2 pi), in [-pi, pi),
// for x >= 0. The count is exact up to 2^31 turns (about 1.3e10 rad).
double mod2pi_positive(double x);

// x wrapped into [-pi, pi], mirrored for negative x: pi maps to -pi and
// -pi to pi.
double mod2pi(double x);

// The angle equal to x modulo 2 pi that lies within pi of ref. With
// ref = pi it wraps into [0, 2 pi], sending an exact 0 to 2 pi and an exact
// 2 pi to 0.
double mod2pi_ref(double ref, double x);

#endif
