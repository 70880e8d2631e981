/*
 * Row-major matrix routines on caller-supplied arrays, where the 3x3 product reuses the general
 * one and the inverse scales the adjugate by the reciprocal determinant.
 */
#include "camtrans_internal.h"

void matrix_multiply(const double *a, int a_rows, int a_cols, const double *b, int /*b_rows*/,
                     int b_cols, double *out) {
    for (int i = 0; i < a_rows; ++i) {
        for (int j = 0; j < b_cols; ++j) {
            // Starting at +0.0 keeps all-negative-zero sums at +0.0.
            double sum = 0.0;
            // For a 3x3 a and a 3x4 b, out[6] sums a[3]*b[2], a[4]*b[6] and a[5]*b[10].
            for (int k = 0; k < a_cols; ++k) sum += a[i * a_cols + k] * b[k * b_cols + j];
            out[i * b_cols + j] = sum;
        }
    }
}

void matrix_multiply_3x3_3x3(const double a[9], const double b[9], double out[9]) {
    matrix_multiply(a, 3, 3, b, 3, 3, out);
}

void matrix_transpose_3x3d(const double in[9], double out[9]) {
    for (int i = 0; i < 3; ++i) {
        // In place, out[1] = in[3] would overwrite the value out[3] still needs.
        for (int j = 0; j < 3; ++j) out[i * 3 + j] = in[j * 3 + i];
    }
}

double matrix_determinant_3x3d(const double m[9]) {
    return (m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6])) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

int matrix_inverse_3x3d(const double in[9], double out[9]) {
    const double d = matrix_determinant_3x3d(in);
    // A NaN determinant passes this test, so out fills with NaN and 0 is returned.
    if (d == 0.0) return -1;
    const double inv = 1.0 / d;
    const double *m = in;
    // Cofactors go in transposed, their minus signs absorbed by swapping the products; diag(2, 4,
    // 5) has d = 40, so out[0] = 20/40 = 0.5.
    out[0] = (m[4] * m[8] - m[5] * m[7]) * inv;
    out[1] = (m[2] * m[7] - m[1] * m[8]) * inv;
    out[2] = (m[1] * m[5] - m[2] * m[4]) * inv;
    out[3] = (m[5] * m[6] - m[3] * m[8]) * inv;
    out[4] = (m[0] * m[8] - m[2] * m[6]) * inv;
    out[5] = (m[2] * m[3] - m[0] * m[5]) * inv;
    out[6] = (m[3] * m[7] - m[4] * m[6]) * inv;
    out[7] = (m[1] * m[6] - m[0] * m[7]) * inv;
    out[8] = (m[0] * m[4] - m[1] * m[3]) * inv;
    return 0;
}
