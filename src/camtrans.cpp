/*
 * Models a pinhole camera with spherical lens distortion, turning world points into pixels, pixels
 * into world rays and planes through the camera centre into image lines. Creation stores the
 * camera's parameters and derives two matrices from them; projection and rays read those matrices,
 * not the parameters. Whatever changes a camera must therefore keep the parameters, the matrices
 * and the separate distortion record in step. Scaling adjusts all three in place, rotating
 * recomputes the matrices, and moving the distortion centre touches only the distortion record. A
 * camera is released with camtrans_destroy, which frees both allocations.
 */
#include "camtrans.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "camtrans_internal.h"
#include "rotations.h"

namespace {

// A point closer than this to the plane through the camera centre parallel
// to the image plane has no pixel.
constexpr double kMinDepth = 1e-10;
// Below this length the image normal of a plane is taken as zero.
constexpr double kMinLineNormal = 1e-10;

// The cast holds because camtrans_new_spherical() stores a SphericalDistortion here, and the hooks
// set with it expect the same type.
SphericalDistortion *spherical(const _CamTrans *t) {
    return static_cast<SphericalDistortion *>(t->distortion_params);
}

}  // namespace

// Copies the position and orientation, so the caller keeps its arrays. Returns null if either
// allocation fails, with nothing left behind.
_CamTrans *camtrans_new_spherical(double width, double height, double focal_length_x,
                                  double focal_length_y, double principal_x, double principal_y,
                                  double skew, const double position[3],
                                  const double orientation[4], double distortion_center_x,
                                  double distortion_center_y, double distortion_param) {
    // Zero-filled, so that matrices a degenerate camera cannot compute are
    // all zeros rather than undefined.
    auto *t = static_cast<_CamTrans *>(std::calloc(1, sizeof(_CamTrans)));
    if (t == nullptr) return nullptr;
    t->width = width;
    t->height = height;
    t->focal_length_x = focal_length_x;
    t->focal_length_y = focal_length_y;
    t->principal_x = principal_x;
    t->principal_y = principal_y;
    t->skew = skew;
    std::memcpy(t->position, position, sizeof t->position);
    std::memcpy(t->orientation, orientation, sizeof t->orientation);
    SphericalDistortion *distortion = spherical_distortion_create(
        width, height, distortion_center_x, distortion_center_y, distortion_param);
    if (distortion == nullptr) {
        std::free(t);
        return nullptr;
    }
    t->distortion_params = distortion;
    t->undistort_func = spherical_undistort_func;
    t->distort_func = spherical_distort_func;
    // Has to come last, since it reads the focal lengths, principal point, skew and pose set
    // above.
    camtrans_compute_matrices(t);
    return t;
}

void camtrans_destroy(_CamTrans *t) {
    if (t == nullptr) return;
    // The distortion goes first, because its only pointer is inside the camera freed next.
    spherical_distortion_destroy(spherical(t));
    std::free(t);
}

// Builds world_to_cam as K * R^T * [I | -p]: move the camera to the origin, turn world axes into
// camera axes, then apply the intrinsics. R turns camera axes into world axes, so its transpose
// goes the other way.
void camtrans_compute_matrices(_CamTrans *t) {
    double r[9];
    // A quaternion too short to give a rotation keeps the previous matrices.
    if (rot_quat_to_matrix(t->orientation, r) != 0) return;
    double rt[9];
    matrix_transpose_3x3d(r, rt);
    const double *p = t->position;
    const double translate[12] = {1.0, 0.0, 0.0, -p[0],  //
                                  0.0, 1.0, 0.0, -p[1],  //
                                  0.0, 0.0, 1.0, -p[2]};
    // With a focal length of 500, principal x of 320 and no skew, the camera-frame point (1, 0, 2)
    // gives 500 * 1 + 320 * 2 = 1140, and dividing by the depth 2 gives pixel x 570.
    const double k[9] = {t->focal_length_x, t->skew, t->principal_x,  //
                         0.0, t->focal_length_y, t->principal_y,      //
                         0.0, 0.0, 1.0};
    double a[9];
    matrix_multiply_3x3_3x3(k, rt, a);
    matrix_multiply(a, 3, 3, translate, 3, 4, t->world_to_cam);
    const double *w = t->world_to_cam;
    // Leaves out the fourth column, the translation: the inverse has to turn pixels into
    // directions, which do not depend on where the camera stands.
    const double m[9] = {w[0], w[1], w[2], w[4], w[5], w[6], w[8], w[9], w[10]};
    // A singular block (a focal length of 0) keeps the previous inverse.
    (void)matrix_inverse_3x3d(m, t->cam_to_world);
}

void camtrans_get_position(const _CamTrans *t, double out[3]) {
    std::memcpy(out, t->position, sizeof t->position);
}

void camtrans_get_orientation(const _CamTrans *t, double out[4]) {
    std::memcpy(out, t->orientation, sizeof t->orientation);
}

void camtrans_get_world_to_cam_matrix(const _CamTrans *t, double out[12]) {
    std::memcpy(out, t->world_to_cam, sizeof t->world_to_cam);
}

void camtrans_get_cam_to_world_matrix(const _CamTrans *t, double out[9]) {
    std::memcpy(out, t->cam_to_world, sizeof t->cam_to_world);
}

double camtrans_get_focal_length_x(const _CamTrans *t) { return t->focal_length_x; }
double camtrans_get_focal_length_y(const _CamTrans *t) { return t->focal_length_y; }
double camtrans_get_image_width(const _CamTrans *t) { return t->width; }
double camtrans_get_width(const _CamTrans *t) { return t->width; }
double camtrans_get_image_height(const _CamTrans *t) { return t->height; }
double camtrans_get_height(const _CamTrans *t) { return t->height; }
double camtrans_get_principal_x(const _CamTrans *t) { return t->principal_x; }
double camtrans_get_principal_y(const _CamTrans *t) { return t->principal_y; }

void camtrans_get_distortion_center(const _CamTrans *t, double *out_x, double *out_y) {
    const SphericalDistortion &d = *spherical(t);
    *out_x = d.center_x;
    *out_y = d.center_y;
}

// Gives the camera of the same image resized by s, which must not be 0 because its reciprocal is
// used. The pose stays as it is.
void camtrans_scale_image(_CamTrans *t, double s) {
    t->width *= s;
    t->height *= s;
    t->principal_x *= s;
    t->principal_y *= s;
    t->focal_length_x *= s;
    t->focal_length_y *= s;
    t->skew *= s;
    // The first 8 entries are the two rows that yield pixel coordinates. The third row yields
    // depth, which a resize does not change.
    for (int i = 0; i < 8; ++i) t->world_to_cam[i] *= s;
    const double r = 1.0 / s;
    // The inverse shrinks as the pixels grow. With s = 0.5, pixel 400 becomes 200 and its column
    // doubles, so the product and the ray stay the same.
    for (int row = 0; row < 3; ++row) {
        t->cam_to_world[row * 3] *= r;
        t->cam_to_world[row * 3 + 1] *= r;
    }
    // The centre offsets are in image widths, so they stay.
    SphericalDistortion &d = *spherical(t);
    d.width *= s;
    d.height *= s;
    d.inv_width *= r;
}

void camtrans_rotate_camera(_CamTrans *t, const double q[4]) {
    double turned[4];
    // Multiplies into a separate buffer, so the orientation is not overwritten while it is being
    // read. The product is stored without being normalised.
    rot_quat_mult(turned, t->orientation, q);
    std::memcpy(t->orientation, turned, sizeof turned);
    camtrans_compute_matrices(t);
}

// x and y are offsets from the image centre in image widths. In that unit the centre of a 640 by
// 480 image is at (0.5, 0.375), to which the offsets are added. The matrices describe the camera
// without distortion and need no update.
void camtrans_set_distortion_center(_CamTrans *t, double x, double y) {
    SphericalDistortion &d = *spherical(t);
    d.center_x = x;
    d.center_y = y;
    d.norm_center_x = 0.5 + x;
    d.norm_center_y = (0.5 * t->height) / t->width + y;
}

int camtrans_undistort_pixel(const _CamTrans *t, double x, double y, double *out_x,
                             double *out_y) {
    t->undistort_func(x, y, t->distortion_params, out_x, out_y);
    return 0;
}

int camtrans_distort_pixel(const _CamTrans *t, double x, double y, double *out_x,
                           double *out_y) {
    t->distort_func(x, y, t->distortion_params, out_x, out_y);
    return 0;
}

// The lens effect is removed first, because the matrix inverts only the pinhole part. The ray is
// in world axes and not of unit length: position + d * ray is the point that projects to this
// pixel at depth d.
int camtrans_pixel_to_ray(const _CamTrans *t, double x, double y, double ray[3]) {
    double u;
    double v;
    // Straight through the hook: it has no status to pass on.
    t->undistort_func(x, y, t->distortion_params, &u, &v);
    const double *b = t->cam_to_world;
    for (int i = 0; i < 3; ++i) ray[i] = (b[i * 3] * u + b[i * 3 + 1] * v) + b[i * 3 + 2];
    return 0;
}

int camtrans_project_point(const _CamTrans *t, const double point[3], int distort,
                           double *out_x, double *out_y, double *out_depth) {
    const double *p = t->world_to_cam;
    const double x = point[0];
    const double y = point[1];
    const double z = point[2];
    const double u_h = ((p[0] * x + p[1] * y) + p[2] * z) + p[3];
    const double v_h = ((p[4] * x + p[5] * y) + p[6] * z) + p[7];
    // The depth is signed. A point behind the camera has a negative one, still gets a pixel and
    // returns 0, so a caller who cares must look at out_depth.
    const double w = ((p[8] * x + p[9] * y) + p[10] * z) + p[11];
    // A NaN depth passes this test and reaches the outputs.
    if (std::fabs(w) < kMinDepth) return -1;
    const double inv_w = 1.0 / w;
    const double u = u_h * inv_w;
    const double v = v_h * inv_w;
    if (out_depth != nullptr) *out_depth = w;
    if (distort != 0) {
        // The lens model works on finished pixel coordinates, so it is applied only after the
        // division by depth.
        t->distort_func(u, v, t->distortion_params, out_x, out_y);
        return 0;
    }
    if (out_x != nullptr) *out_x = u;
    if (out_y != nullptr) *out_y = v;
    return 0;
}

int camtrans_project_line(const _CamTrans *t, const double normal[3], double *l0, double *l1,
                          double *l2) {
    const double *b = t->cam_to_world;
    double l[3];
    for (int j = 0; j < 3; ++j) {
        // Multiplies the normal by the transposed inverse. A pixel lies on the line exactly when
        // its ray is perpendicular to the normal, which makes this l0 * u + l1 * v + l2 = 0 in
        // undistorted pixels.
        l[j] = (b[j] * normal[0] + b[3 + j] * normal[1]) + b[6 + j] * normal[2];
    }
    const double len = std::sqrt(l[0] * l[0] + l[1] * l[1]);
    // A plane parallel to the image plane meets it in no line; the outputs are then left
    // untouched.
    if (len < kMinLineNormal) return -1;
    // Makes (l0, l1) a unit vector, so l0 * u + l1 * v + l2 is the signed distance in pixels from
    // the line. For example, (3, 4, 10) has length 5 and becomes (0.6, 0.8, 2).
    const double inv_len = 1.0 / len;
    *l0 = l[0] * inv_len;
    *l1 = l[1] * inv_len;
    *l2 = l[2] * inv_len;
    return 0;
}
