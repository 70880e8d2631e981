#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "math_util_internal.h"

namespace {

using std::numbers::pi;

TEST(Mod2pi, Cases) {
    const struct {
        double x, expected;
    } cases[] = {
        {0, 0},
        {3 * pi / 2, -pi / 2},
        {-3 * pi / 2, pi / 2},
        {7, 7 - 2 * pi},
        {-7, 2 * pi - 7},
        {2 * pi, 0},
        {1.0, 1.0},
        {100.0, 100.0 - 16 * 2 * pi},
    };
    for (const auto &c : cases) EXPECT_NEAR(mod2pi(c.x), c.expected, 1e-12) << "x = " << c.x;
}

TEST(Mod2pi, PositiveWrapStaysInHalfOpenRangeAndKeepsTheAngle) {
    for (double x = 0; x < 200; x += 0.0137) {
        const double r = mod2pi_positive(x);
        EXPECT_GE(r, -pi) << x;
        EXPECT_LT(r, pi) << x;
        const double turns = (x - r) / (2 * pi);
        EXPECT_NEAR(turns, std::round(turns), 1e-12) << x;
    }
}

TEST(Mod2pi, BeyondTheTurnCountStaysDefined) {
    EXPECT_TRUE(std::isnan(mod2pi(NAN)));
    EXPECT_TRUE(std::isfinite(mod2pi(1e12)));
    EXPECT_TRUE(std::isfinite(mod2pi(-1e12)));
}

TEST(Mod2piRef, WrapsAroundTheReference) {
    const struct {
        double ref, x, expected;
    } cases[] = {
        {pi, -0.2, 2 * pi - 0.2},
        {pi, 1.5, 1.5},
        {pi, 2 * pi + 0.3, 0.3},
        {0, 4, 4 - 2 * pi},
        {10, 1, 1 + 2 * pi},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(mod2pi_ref(c.ref, c.x), c.expected, 1e-12) << c.ref << ", " << c.x;
    }
}

TEST(Mod2piRef, ExactEndsSwap) {
    // Exact comparisons: the ends of [0, 2 pi] map onto each other.
    EXPECT_EQ(mod2pi_ref(3.141592653589793, 0.0), 6.283185307179586);
    EXPECT_EQ(mod2pi_ref(3.141592653589793, 6.283185307179586), 0.0);
    EXPECT_EQ(mod2pi(3.141592653589793), -3.141592653589793);
    EXPECT_EQ(mod2pi(-3.141592653589793), 3.141592653589793);
}

}  // namespace
