// Private parts of the camera module, reachable by the tests: the spherical
// lens model behind the camera's distortion hooks and the small matrix
// routines that build its projection. None of this is exported.
#ifndef OSTREL_CAMTRANS_INTERNAL_H
#define OSTREL_CAMTRANS_INTERNAL_H

#ifndef __cplusplus
#error "this header is C++"
#endif

// Radial distortion with one parameter and a settable centre. Radii are
// measured in image widths: pixel (x, y) is (x/width, y/width) normalised.
struct SphericalDistortion {
    double width;          // image width in pixels
    double height;         // image height in pixels
    double center_x;       // centre offset from the image centre, in image widths
    double center_y;
    double coeff;          // distortion parameter to the fourth power
    double inv_width;      // 1/width
    double norm_center_x;  // 0.5 + center_x
    double norm_center_y;  // 0.5*height/width + center_y
};

// A new record from the image size, the centre offsets (in image widths) and
// the distortion parameter, with the derived fields filled in. Inputs are not
// checked (a width of 0 gives an infinite inv_width). Returns null when
// memory runs out. Release with spherical_distortion_destroy.
SphericalDistortion *spherical_distortion_create(double width, double height, double center_x,
                                                 double center_y, double distortion_param);

// Releases a record from spherical_distortion_create; null is ignored.
void spherical_distortion_destroy(SphericalDistortion *distortion);

// Distorted pixel (x, y) to undistorted pixel. `params` is a
// SphericalDistortion, only read. Pixels within 1e-4 image widths of the
// centre give the centre itself. A pixel outside the model's domain gives
// (-1e50, -1e50); exactly on its boundary the result is infinite or NaN.
void spherical_undistort_func(double x, double y, const void *params, double *out_x,
                              double *out_y);

// Undistorted pixel (x, y) to distorted pixel; defined everywhere, with the
// same snap to the centre as the undistortion.
void spherical_distort_func(double x, double y, const void *params, double *out_x,
                            double *out_y);

// Row-major products, out = a*b. The output must not overlap an input.
void matrix_multiply_3x3_3x3(const double a[9], const double b[9], double out[9]);

// out = a*b for an a_rows x a_cols matrix a and a matrix b with b_cols
// columns; out has a_rows x b_cols elements. b_rows is not read: the inner
// dimension is a_cols. Non-positive counts write nothing.
void matrix_multiply(const double *a, int a_rows, int a_cols, const double *b, int b_rows,
                     int b_cols, double *out);

// out = transpose of in, bit for bit; out must not overlap in.
void matrix_transpose_3x3d(const double in[9], double out[9]);

// Determinant by cofactor expansion along the first row.
double matrix_determinant_3x3d(const double m[9]);

// out = inverse of in through the adjugate. Returns 0, or -1 when the
// determinant compares equal to 0.0 (no tolerance), leaving out untouched.
// out must not overlap in.
int matrix_inverse_3x3d(const double in[9], double out[9]);

#endif
