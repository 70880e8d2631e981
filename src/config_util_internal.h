// Private helpers of the calibration lookup, reachable by the tests.
#ifndef OSTREL_CONFIG_UTIL_INTERNAL_H
#define OSTREL_CONFIG_UTIL_INTERNAL_H

// out = a*b for 4x4 row-major matrices; `out` must not overlap `a` or `b`.
void matrix_multiply_4x4_4x4(const double a[16], const double b[16], double out[16]);

#endif
