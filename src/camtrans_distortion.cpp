#include <cmath>
#include <cstdlib>

#include "camtrans_internal.h"

namespace {

// Offset of pixel (x, y) from the distortion centre, in image widths, and
// its squared length.
struct CentreOffset {
    double u;
    double v;
    double r2;
};

CentreOffset centre_offset(const SphericalDistortion &d, double x, double y) {
    const double u = d.inv_width * x - d.norm_center_x;
    const double v = d.inv_width * y - d.norm_center_y;
    return {u, v, u * u + v * v};
}

// Within 1e-4 image widths of the centre the scale is 0, so both directions
// snap to the centre instead of dividing by a vanishing radius.
constexpr double kCentreSnapR2 = 1e-8;

void place(const SphericalDistortion &d, const CentreOffset &o, double s2, double *out_x,
           double *out_y) {
    const double s = std::sqrt(s2);
    *out_x = (o.u * s + d.norm_center_x) * d.width;
    *out_y = (o.v * s + d.norm_center_y) * d.width;
}

}  // namespace

SphericalDistortion *spherical_distortion_create(double width, double height, double center_x,
                                                 double center_y, double distortion_param) {
    auto *d = static_cast<SphericalDistortion *>(std::malloc(sizeof(SphericalDistortion)));
    if (d == nullptr) return nullptr;
    const double p = distortion_param;
    d->width = width;
    d->height = height;
    d->center_x = center_x;
    d->center_y = center_y;
    d->coeff = ((p * p) * p) * p;
    d->inv_width = 1.0 / width;
    d->norm_center_x = 0.5 + center_x;
    d->norm_center_y = (0.5 * height) / width + center_y;
    return d;
}

void spherical_distortion_destroy(SphericalDistortion *distortion) { std::free(distortion); }

void spherical_undistort_func(double x, double y, const void *params, double *out_x,
                              double *out_y) {
    const auto &d = *static_cast<const SphericalDistortion *>(params);
    const CentreOffset o = centre_offset(d, x, y);
    const double s2 =
        std::fabs(o.r2) < kCentreSnapR2 ? 0.0 : (o.r2 / (1.0 - d.coeff * o.r2)) / o.r2;
    // A negative or NaN scale: beyond the radius 1/sqrt(coeff) no undistorted
    // pixel exists, and this pair is the only signal of it.
    if (!(s2 >= 0.0)) {
        *out_y = -1e50;
        *out_x = -1e50;
        return;
    }
    place(d, o, s2, out_x, out_y);
}

void spherical_distort_func(double x, double y, const void *params, double *out_x,
                            double *out_y) {
    const auto &d = *static_cast<const SphericalDistortion *>(params);
    const CentreOffset o = centre_offset(d, x, y);
    const double s2 =
        std::fabs(o.r2) < kCentreSnapR2 ? 0.0 : (o.r2 / (d.coeff * o.r2 + 1.0)) / o.r2;
    place(d, o, s2, out_x, out_y);
}
