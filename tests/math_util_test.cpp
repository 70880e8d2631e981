/*
 * Checks the angle wraps mod2pi, mod2pi_positive and mod2pi_ref at three levels of strictness.
 * Worked values are compared within 1e-12, the points where the count of whole turns changes are
 * compared exactly, and a large sample of angles is compared bit for bit with the formula written
 * out in formula_positive. A change to the wraps that only shifts rounding therefore passes the
 * first tests and fails the last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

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

// Below kFirstWholeTurn the count of turns truncates to zero, so an angle must come back
// unchanged. The test takes the two neighbouring doubles on either side of that limit, so moving
// the constant by one step fails.
TEST(Mod2pi, ShortcutEndsWhereTheFirstWholeTurnBegins) {
    // Computed at run time, as the slow path computes the count.
    volatile double inv_two_pi = 0.15915494309189535;
    const double first = math_util_detail::kFirstWholeTurn;
    const double before = std::nextafter(first, 0.0);
    EXPECT_GE(first * inv_two_pi + 0.5, 1.0);
    EXPECT_LT(before * inv_two_pi + 0.5, 1.0);
    EXPECT_EQ(mod2pi(before), before);
    EXPECT_EQ(mod2pi(-before), -before);
    EXPECT_EQ(mod2pi(first), first - 2 * pi);
    EXPECT_EQ(mod2pi(-first), 2 * pi - first);
}

// 1e12 is about 1.6e11 turns, more than a 32-bit count can hold, so only a finite result is asked
// for, not a particular angle.
TEST(Mod2pi, BeyondTheTurnCountStaysDefined) {
    EXPECT_TRUE(std::isnan(mod2pi(NAN)));
    EXPECT_TRUE(std::isfinite(mod2pi(1e12)));
    EXPECT_TRUE(std::isfinite(mod2pi(-1e12)));
}

// The result is x moved by whole turns to lie within pi of ref. For ref 10 and x 1 the difference
// -9 wraps to -9 + 2 pi, and adding 10 back gives 1 + 2 pi.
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

// The wrap as its formula is written, for counts within 32 bits.
double formula_positive(double x) {
    // The cast truncates toward zero, which rounds down only when turns is not negative, so
    // callers negate a negative x first. For 3 pi / 2 turns is 1.25, k is 1 and the result is -pi
    // / 2.
    const double turns = x * 0.15915494309189535 + 0.5;
    const int32_t k = static_cast<int32_t>(turns);
    return x - k * 6.283185307179586;
}

// Unlike ==, this tells 0.0 from -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Mod2pi, EveryWrapHasTheFormulasBits) {
    std::vector<double> xs = {0.0, -0.0, 1e-300, -1e-300};
    // Both sides of every point where the count changes, a few steps apart.
    for (int n = -8; n <= 8; ++n) {
        // At n - 0.5 turns the formula's sum is close to the whole number n, so the truncated
        // count changes there.
        double x = (n - 0.5) * 6.283185307179586;
        for (int step = 0; step < 4; ++step) x = std::nextafter(x, -INFINITY);
        for (int step = 0; step < 8; ++step, x = std::nextafter(x, INFINITY)) xs.push_back(x);
    }
    std::mt19937_64 gen(17);
    std::uniform_real_distribution<double> angle(-60, 60);
    for (int i = 0; i < 100000; ++i) xs.push_back(angle(gen));
    for (const double x : xs) {
        EXPECT_TRUE(same_bits(mod2pi_positive(x), formula_positive(x))) << x;
        const double wrapped = x < 0 ? -formula_positive(-x) : formula_positive(x);
        EXPECT_TRUE(same_bits(mod2pi(x), wrapped)) << x;
        const double y = x - 3.141592653589793;
        const double around_pi = (y < 0 ? -formula_positive(-y) : formula_positive(y)) + 3.141592653589793;
        EXPECT_TRUE(same_bits(mod2pi_ref(3.141592653589793, x), around_pi)) << x;
    }
}

}  // namespace
