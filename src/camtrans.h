#ifndef __cplusplus
#error "this header is C++"
#endif
/* Camera model: a pinhole camera with an image size, intrinsics (focal
   lengths, principal point, skew), a pose in the world frame and a
   spherical lens distortion.

   The camera frame's third axis is the viewing direction; orientation is
   the quaternion w, x, y, z whose matrix R turns camera-frame vectors into
   world-frame vectors (world point = R*k + position). The projection
   world_to_cam = K*R^T*[I | -position] maps homogeneous world points to
   undistorted pixels, cam_to_world = (K*R^T)^-1 maps homogeneous
   undistorted pixels to ray directions in world axes; the distortion hooks
   convert between undistorted pixels and the distorted pixels of the
   recorded image.

   Functions have C++ linkage. Nothing here prints, and only creation
   allocates. */
#ifndef OSTREL_CAMTRANS_H
#define OSTREL_CAMTRANS_H

#include "ostrel_export.h"

/* A lens mapping of pixel (x, y) through the read-only parameter record
   `params` into *out_x, *out_y (both required and distinct). */
typedef void (*DistortionFunc)(double x, double y, const void *params, double *out_x,
                               double *out_y);

struct _CamTrans {
    double width;            /* image size in pixels */
    double height;
    double position[3];      /* camera centre, world coordinates */
    double orientation[4];   /* quaternion w, x, y, z, camera to world */
    double focal_length_x;   /* in pixels */
    double focal_length_y;
    double principal_x;      /* principal point in pixels */
    double principal_y;
    double skew;             /* element (0, 1) of K */
    double world_to_cam[12]; /* 3x4 row-major projection */
    double cam_to_world[9];  /* 3x3 row-major inverse of its left block */
    DistortionFunc undistort_func; /* distorted pixel to undistorted */
    DistortionFunc distort_func;   /* undistorted pixel to distorted */
    void *distortion_params; /* owned; a SphericalDistortion */
};

/* Creates a camera with the spherical lens model. The distortion centre
   lies at (width/2 + distortion_center_x*width,
   height/2 + distortion_center_y*width) pixels; distortion_param 0 makes
   the lens ideal. Arguments are not validated. The record starts zeroed
   before its matrices are computed, so a singular intrinsic block (a focal
   length of 0) leaves cam_to_world all zeros and an orientation with a
   squared length below 1e-10 leaves both matrices all zeros, which makes
   every projection return -1. Returns the camera, owned by the caller
   (release with camtrans_destroy), or null when memory runs out, with
   nothing left allocated. */
OSTREL_API _CamTrans *camtrans_new_spherical(double width, double height, double focal_length_x,
                                             double focal_length_y, double principal_x,
                                             double principal_y, double skew,
                                             const double position[3],
                                             const double orientation[4],
                                             double distortion_center_x,
                                             double distortion_center_y,
                                             double distortion_param);

/* Releases the camera and its distortion record; null is ignored. */
OSTREL_API void camtrans_destroy(_CamTrans *t);

/* Recomputes world_to_cam and cam_to_world from orientation, position and
   the intrinsics; an unchanged camera gets the same values again. An
   orientation with a squared length below 1e-10 leaves both matrices as
   they were, and a singular intrinsic block leaves cam_to_world as it was;
   neither is reported. */
OSTREL_API void camtrans_compute_matrices(_CamTrans *t);

/* Copy the position (3 doubles), the orientation quaternion (4), the
   projection world_to_cam (12, row-major 3x4) and cam_to_world (9,
   row-major 3x3) into `out`. */
OSTREL_API void camtrans_get_position(const _CamTrans *t, double out[3]);
OSTREL_API void camtrans_get_orientation(const _CamTrans *t, double out[4]);
OSTREL_API void camtrans_get_world_to_cam_matrix(const _CamTrans *t, double out[12]);
OSTREL_API void camtrans_get_cam_to_world_matrix(const _CamTrans *t, double out[9]);

/* The focal lengths in pixels. */
OSTREL_API double camtrans_get_focal_length_x(const _CamTrans *t);
OSTREL_API double camtrans_get_focal_length_y(const _CamTrans *t);

/* The image size in pixels; each pair of names returns the same field. */
OSTREL_API double camtrans_get_image_width(const _CamTrans *t);
OSTREL_API double camtrans_get_width(const _CamTrans *t);
OSTREL_API double camtrans_get_image_height(const _CamTrans *t);
OSTREL_API double camtrans_get_height(const _CamTrans *t);

/* The principal point in pixels. */
OSTREL_API double camtrans_get_principal_x(const _CamTrans *t);
OSTREL_API double camtrans_get_principal_y(const _CamTrans *t);

/* Writes the distortion centre's offsets from the image centre, in image
   widths, as last set. */
OSTREL_API void camtrans_get_distortion_center(const _CamTrans *t, double *out_x, double *out_y);

/* Rescales the image by s in place: size, intrinsics, the first two rows of
   world_to_cam, the first two columns of cam_to_world (by 1/s) and the size
   the lens model holds. Pixels scale by s; depths and rays stay. s = 0 is
   not rejected. */
OSTREL_API void camtrans_scale_image(_CamTrans *t, double s);

/* Turns the camera about its own axes: orientation becomes orientation*q
   and the matrices are recomputed (see camtrans_compute_matrices for a
   degenerate result). The position stays. */
OSTREL_API void camtrans_rotate_camera(_CamTrans *t, const double q[4]);

/* Moves the distortion centre to the offsets (x, y) from the image centre,
   in image widths. The matrices are not touched. */
OSTREL_API void camtrans_set_distortion_center(_CamTrans *t, double x, double y);

/* Map a distorted pixel to an undistorted one, and back, through the
   camera's lens hooks. out_x and out_y are both required. A distorted pixel
   outside the lens model's domain undistorts to (-1e50, -1e50). Both return
   0. */
OSTREL_API int camtrans_undistort_pixel(const _CamTrans *t, double x, double y, double *out_x,
                                        double *out_y);
OSTREL_API int camtrans_distort_pixel(const _CamTrans *t, double x, double y, double *out_x,
                                      double *out_y);

/* Writes the world-axis direction of the viewing ray through the distorted
   pixel (x, y): the camera-frame vector at unit depth, not normalised; add
   the position for points on it. Returns 0; a pixel outside the lens
   domain gives the ray of the undistorted pixel (-1e50, -1e50). */
OSTREL_API int camtrans_pixel_to_ray(const _CamTrans *t, double x, double y, double ray[3]);

/* Projects the world point to a pixel, distorted when `distort` is nonzero
   (out_x and out_y are then required; otherwise each may be null), and
   stores its depth along the viewing axis in *out_depth unless that is
   null. A point behind the camera has a negative depth and still projects.
   Returns 0, or -1 with nothing written when the depth is within 1e-10 of
   0. */
OSTREL_API int camtrans_project_point(const _CamTrans *t, const double point[3], int distort,
                                      double *out_x, double *out_y, double *out_depth);

/* The image line of the plane through the camera centre with world-axis
   normal `normal`: undistorted pixels with l0*x + l1*y + l2 = 0, where
   (l0, l1) has unit length. All three outputs are required. Returns 0, or
   -1 with nothing written when the plane is parallel to the image plane. */
OSTREL_API int camtrans_project_line(const _CamTrans *t, const double normal[3], double *l0,
                                     double *l1, double *l2);

#endif
