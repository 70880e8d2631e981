/*
 * Checks the spherical lens mapping in both directions: a distortion record is built from an image
 * size, a centre offset and one parameter, then pixels are pushed through it and compared with
 * worked results. The expected values fit a radius r, in image widths from the centre, that
 * becomes r / sqrt(1 + c*r*r) when distorting and r / sqrt(1 - c*r*r) when undistorting, c being
 * the stored coeff. Undistorting therefore has a domain that ends at rho = 1 / sqrt(c), while
 * distorting takes points far beyond it. Small wrappers turn the out-parameter calls into values
 * the tests can compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "camtrans_internal.h"

namespace {

struct Destroy {
    void operator()(SphericalDistortion *d) const { spherical_distortion_destroy(d); }
};
using Distortion = std::unique_ptr<SphericalDistortion, Destroy>;

Distortion make(double width, double height, double cx, double cy, double param) {
    Distortion d(spherical_distortion_create(width, height, cx, cy, param));
    // Non-fatal on purpose: gtest's ASSERT macros return without a value, so they do not compile
    // in a function that returns one.
    EXPECT_NE(d, nullptr);
    return d;
}

struct Pixel {
    double x;
    double y;
};

Pixel distort(const SphericalDistortion &d, Pixel p) {
    Pixel out{};
    spherical_distort_func(p.x, p.y, &d, &out.x, &out.y);
    return out;
}

Pixel undistort(const SphericalDistortion &d, Pixel p) {
    Pixel out{};
    spherical_undistort_func(p.x, p.y, &d, &out.x, &out.y);
    return out;
}

// Distance from the distortion centre in image widths.
double radius(const SphericalDistortion &d, Pixel p) {
    // y is divided by the width too, the unit norm_center_y is kept in, so circles stay circles on
    // a non-square image.
    return std::hypot(p.x / d.width - d.norm_center_x, p.y / d.width - d.norm_center_y);
}

TEST(SphericalDistortionCreate, StoresArgumentsAndDerivedFields) {
    const Distortion d = make(1000, 500, 0.1, -0.05, -1.5);
    EXPECT_EQ(d->width, 1000.0);
    EXPECT_EQ(d->height, 500.0);
    EXPECT_EQ(d->center_x, 0.1);
    EXPECT_EQ(d->center_y, -0.05);
    // The parameter enters as its fourth power, 1.5^4 = 5.0625, so its sign is lost.
    EXPECT_EQ(d->coeff, 5.0625);
    EXPECT_EQ(d->inv_width, 0.001);
    EXPECT_EQ(d->norm_center_x, 0.6);
    // Half the height in image widths, 250 / 1000 = 0.25, plus the centre offset.
    EXPECT_EQ(d->norm_center_y, 0.25 - 0.05);
    // The centre in pixels.
    EXPECT_NEAR(d->norm_center_x * d->width, 600.0, 1e-12);
    EXPECT_NEAR(d->norm_center_y * d->width, 200.0, 1e-12);
}

TEST(SphericalDistortion, ImageCentreMapsToItselfForAnyParameter) {
    for (double param : {0.0, 0.5, 1.0, 3.0}) {
        const Distortion d = make(640, 480, 0, 0, param);
        for (const Pixel p : {distort(*d, {320, 240}), undistort(*d, {320, 240})}) {
            EXPECT_EQ(p.x, 320.0) << param;
            EXPECT_EQ(p.y, 240.0) << param;
        }
    }
}

TEST(SphericalDistortion, ParameterZeroIsIdentityAwayFromTheCentre) {
    const Distortion d = make(640, 480, 0.05, -0.02, 0.0);
    for (double x = -320; x <= 960; x += 37.5) {
        for (double y = -240; y <= 720; y += 41.25) {
            // Pixels within 1e-4 widths of the centre come back as the centre itself, so the
            // identity is only claimed from twice that distance.
            if (radius(*d, {x, y}) < 2e-4) continue;
            for (const Pixel p : {distort(*d, {x, y}), undistort(*d, {x, y})}) {
                EXPECT_NEAR(p.x, x, 1e-9);
                EXPECT_NEAR(p.y, y, 1e-9);
            }
        }
    }
}

TEST(SphericalDistortion, PixelsNearTheCentreSnapToIt) {
    // Centre at (600, 200); 1e-4 image widths is 0.1 pixel.
    const Distortion d = make(1000, 500, 0.1, -0.05, 0.0);
    const double cx = d->norm_center_x * d->width;
    const double cy = d->norm_center_y * d->width;
    // The last two lie about 0.099 and 0.09 pixel from the centre, just inside the limit.
    for (const Pixel in : {Pixel{600, 200}, Pixel{600.07, 199.93}, Pixel{599.91, 200.0}}) {
        for (const Pixel p : {distort(*d, in), undistort(*d, in)}) {
            EXPECT_EQ(p.x, cx);
            EXPECT_EQ(p.y, cy);
        }
    }
    // Just outside the snap radius the identity holds again.
    const Pixel outside = distort(*d, {600.11, 200});
    EXPECT_NEAR(outside.x, 600.11, 1e-9);
}

TEST(SphericalDistortion, NegatedParameterBehavesTheSame) {
    const Distortion plus = make(640, 480, 0.02, 0.01, 0.8);
    const Distortion minus = make(640, 480, 0.02, 0.01, -0.8);
    for (const Pixel in : {Pixel{0, 0}, Pixel{100, 400}, Pixel{639, 17}, Pixel{330, 250}}) {
        const Pixel a = distort(*plus, in);
        const Pixel b = distort(*minus, in);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
        const Pixel c = undistort(*plus, in);
        const Pixel e = undistort(*minus, in);
        EXPECT_EQ(c.x, e.x);
        EXPECT_EQ(c.y, e.y);
    }
}

TEST(SphericalDistortion, WorkedSquareImageCase) {
    const Distortion d = make(100, 100, 0, 0, 1);
    // One width from the centre (50, 50) with coeff 1, so the radius becomes 1 / sqrt(2) widths,
    // or 70.71 pixels.
    const Pixel distorted = distort(*d, {150, 50});
    EXPECT_NEAR(distorted.x, 50 + 50 * std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(distorted.y, 50.0, 1e-12);
    const Pixel back = undistort(*d, distorted);
    EXPECT_NEAR(back.x, 150.0, 1e-9);
    EXPECT_NEAR(back.y, 50.0, 1e-12);
}

TEST(SphericalDistortion, OutsideTheDomainUndistortsToTheSignalPair) {
    // rho = 1 image width; (250, 50) lies 2 widths from the centre.
    const Distortion d = make(100, 100, 0, 0, 1);
    // Radii of 2, 1.1 and about 1.41 widths, each past rho.
    for (const Pixel in : {Pixel{250, 50}, Pixel{-60, 50}, Pixel{150, 150}}) {
        const Pixel p = undistort(*d, in);
        EXPECT_EQ(p.x, -1e50);
        EXPECT_EQ(p.y, -1e50);
    }
}

TEST(SphericalDistortion, OnTheDomainBoundaryUndistortsToInfinity) {
    const Distortion d = make(100, 100, 0, 0, 1);
    // The case needs a radius of exactly rho, which 150 / 100 - 0.5 = 1 gives without rounding.
    const Pixel p = undistort(*d, {150, 50});
    EXPECT_EQ(p.x, INFINITY);
    EXPECT_TRUE(std::isnan(p.y));  // zero offset times infinite scale
}

TEST(SphericalDistortion, DistortedPixelsStayInsideTheDomain) {
    const Distortion d = make(100, 100, 0, 0, 1);
    for (double x = -1e4; x <= 1e4; x += 997) {
        for (double y = -1e4; y <= 1e4; y += 1009) {
            EXPECT_LT(radius(*d, distort(*d, {x, y})), 1.0) << x << ", " << y;
        }
    }
}

TEST(SphericalDistortion, RoundTripsOnAGrid) {
    // A non-square image, an off-centre centre and rho = 1/0.7^2 widths.
    const Distortion d = make(640, 480, 0.03, -0.02, 0.7);
    const double rho = 1.0 / std::sqrt(d->coeff);
    for (double x = -640; x <= 1280; x += 40) {
        for (double y = -480; y <= 960; y += 40) {
            const Pixel in{x, y};
            // This order holds at any radius, since distorting always lands inside the domain that
            // undistorting needs.
            const Pixel there = undistort(*d, distort(*d, in));
            EXPECT_NEAR(there.x, x, 1e-8);
            EXPECT_NEAR(there.y, y, 1e-8);
            // The reverse order is compared only below 0.95 rho, about 1.94 widths here, because
            // the undistorting scale grows without bound towards rho and magnifies rounding
            // errors.
            if (radius(*d, in) >= 0.95 * rho) continue;
            const Pixel back = distort(*d, undistort(*d, in));
            EXPECT_NEAR(back.x, x, 1e-8);
            EXPECT_NEAR(back.y, y, 1e-8);
        }
    }
}

}  // namespace
