/*
 * Checks the row-major matrix helpers behind the camera code on small inputs whose results can be
 * worked out by hand. The integer cases compare exactly, since their sums and products carry no
 * rounding; the inverse needs tolerances because it divides. Edge cases fix what callers may rely
 * on: which elements are written, the sign of zeros, and how singular and NaN inputs end. Outputs
 * filled with a marker beforehand show whether a routine left them alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "camtrans_internal.h"

namespace {

using M3 = std::array<double, 9>;

constexpr M3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr double kSentinel = -777.0;

// Compares representations, because == takes -0.0 for 0.0 and never finds a NaN equal to itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MatrixMultiply3x3, ProductOfKnownMatrices) {
    const M3 a = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    const M3 b = {2, 0, 1, 1, 3, 0, 0, 1, 4};
    M3 out;
    matrix_multiply_3x3_3x3(a.data(), b.data(), out.data());
    EXPECT_EQ(out, (M3{4, 9, 13, 13, 21, 28, 22, 34, 47}));
}

TEST(MatrixMultiply3x3, IdentityOnEitherSideReproducesButClearsNegativeZeros) {
    const M3 a = {1.5, -0.0, 3, -4, 0.0, 6e-300, -0.0, 8, -1e300};
    M3 expected = a;
    // The test e == 0.0 also holds for -0.0, so this turns it into +0.0. The product does the
    // same, as adding -0.0 and +0.0 gives +0.0.
    for (double &e : expected) {
        if (e == 0.0) e = 0.0;
    }
    M3 left;
    M3 right;
    matrix_multiply_3x3_3x3(kIdentity.data(), a.data(), left.data());
    matrix_multiply_3x3_3x3(a.data(), kIdentity.data(), right.data());
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same_bits(left[i], expected[i])) << left[i];
        EXPECT_TRUE(same_bits(right[i], expected[i])) << right[i];
    }
}

TEST(MatrixMultiply, ThreeByThreeTimesTranslationGivesBlockAndColumn) {
    const M3 a = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    const double t[3] = {1, -1, 2};
    const double b[12] = {1, 0, 0, t[0], 0, 1, 0, t[1], 0, 0, 1, t[2]};
    double out[12];
    matrix_multiply(a.data(), 3, 3, b, 3, 4, out);
    // The last column is a times t, for example 1*1 + 2*(-1) + 3*2 = 5 in the first row.
    const double expected[12] = {1, 2, 3, 5, 4, 5, 6, 11, 7, 8, 10, 19};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(MatrixMultiply, InnerDimensionIsACols) {
    // 2x3 by 3x1; b_rows is passed as garbage and must not matter.
    const double a[6] = {1, 2, 3, 4, 5, 6};
    const double b[3] = {1, 0, -1};
    double out[3] = {kSentinel, kSentinel, kSentinel};
    // Both rows give -2: 1 - 3 and 4 - 6. Only a_rows * b_cols = 2 elements are written, so the
    // third keeps the marker.
    matrix_multiply(a, 2, 3, b, -7, 1, out);
    EXPECT_EQ(out[0], -2.0);
    EXPECT_EQ(out[1], -2.0);
    EXPECT_EQ(out[2], kSentinel);
}

TEST(MatrixMultiply, NonPositiveCountsWriteNothing) {
    const double a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const struct {
        int a_rows, a_cols, b_cols;
    } cases[] = {{0, 3, 3}, {3, 3, 0}, {-1, 3, 3}, {3, 3, -2}};
    for (const auto &c : cases) {
        double out[9];
        std::fill(std::begin(out), std::end(out), kSentinel);
        matrix_multiply(a, c.a_rows, c.a_cols, a, 3, c.b_cols, out);
        for (double e : out) EXPECT_EQ(e, kSentinel);
    }
}

TEST(MatrixMultiply, ZeroInnerDimensionGivesPositiveZeros) {
    const double a[1] = {kSentinel};
    double out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    // Each element is an empty sum, so all four become +0.0 and the marker in a never shows up.
    matrix_multiply(a, 2, 0, a, 0, 2, out);
    for (double e : out) EXPECT_TRUE(same_bits(e, 0.0)) << e;
}

TEST(MatrixTranspose, MovesEveryElement) {
    const M3 in = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    M3 out;
    matrix_transpose_3x3d(in.data(), out.data());
    EXPECT_EQ(out, (M3{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

TEST(MatrixTranspose, SymmetricMatrixStaysBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN pair and the signed zeros need the bitwise comparison; 1e-310 is subnormal and would
    // expose a flush to zero.
    const M3 in = {-0.0, 2, nan, 2, 0.0, -0.0, nan, -0.0, 1e-310};
    M3 out;
    matrix_transpose_3x3d(in.data(), out.data());
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(same_bits(out[i], in[i])) << i;
}

TEST(MatrixDeterminant, Table) {
    const struct {
        const char *name;
        M3 m;
        double det;
    } cases[] = {
        {"identity", kIdentity, 1.0},
        {"zero row", {1, 2, 3, 0, 0, 0, 4, 5, 6}, 0.0},
        {"general", {1, 2, 3, 4, 5, 6, 7, 8, 10}, -3.0},
        {"diagonal", {2, 0, 0, 0, -3, 0, 0, 0, 0.5}, -3.0},
        {"permutation", {0, 1, 0, 1, 0, 0, 0, 0, 1}, -1.0},
    };
    // The general case expands to 1*(50 - 48) - 2*(40 - 42) + 3*(32 - 35) = -3, exact in doubles.
    for (const auto &c : cases) {
        EXPECT_EQ(matrix_determinant_3x3d(c.m.data()), c.det) << c.name;
    }
}

TEST(MatrixInverse, IdentityInvertsToItself) {
    M3 out;
    EXPECT_EQ(matrix_inverse_3x3d(kIdentity.data(), out.data()), 0);
    EXPECT_EQ(out, kIdentity);
}

TEST(MatrixInverse, GeneralMatrixTimesInverseIsIdentity) {
    const M3 m = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    M3 inv;
    ASSERT_EQ(matrix_inverse_3x3d(m.data(), inv.data()), 0);
    // Adjugate of m divided by its determinant -3.
    const M3 expected = {-2.0 / 3, -4.0 / 3, 1, -2.0 / 3, 11.0 / 3, -2, 1, -2, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(inv[i], expected[i], 1e-15) << i;
    M3 product;
    matrix_multiply_3x3_3x3(m.data(), inv.data(), product.data());
    // The tolerance is wider than for the inverse itself, since entries of m up to 10 magnify its
    // rounding errors.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(product[i], kIdentity[i], 1e-14) << i;
}

TEST(MatrixInverse, SingularMatrixFailsAndLeavesOutputAlone) {
    // The second row is twice the first, so the determinant is exactly 0.
    const M3 m = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    M3 out;
    out.fill(kSentinel);
    EXPECT_EQ(matrix_inverse_3x3d(m.data(), out.data()), -1);
    for (double e : out) EXPECT_EQ(e, kSentinel);
}

TEST(MatrixInverse, TinyDeterminantIsStillInverted) {
    const M3 m = {1e-100, 0, 0, 0, 1e-100, 0, 0, 0, 1e-100};
    // Singular means a determinant of zero, not merely a small one: 1e-300 still passes, and the
    // diagonal becomes 1e-200 / 1e-300 = 1e100.
    ASSERT_EQ(matrix_determinant_3x3d(m.data()), 1e-300);
    M3 out;
    EXPECT_EQ(matrix_inverse_3x3d(m.data(), out.data()), 0);
    EXPECT_NEAR(out[0] / 1e100, 1.0, 1e-12);
    EXPECT_NEAR(out[8] / 1e100, 1.0, 1e-12);
    EXPECT_EQ(out[1], 0.0);
}

TEST(MatrixInverse, NotANumberDeterminantPassesTheSingularTest) {
    const M3 m = {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 1, 0, 0, 0, 1};
    M3 out;
    out.fill(kSentinel);
    // NaN does not compare equal to zero, so status 0 does not promise a finite inverse.
    EXPECT_EQ(matrix_inverse_3x3d(m.data(), out.data()), 0);
    EXPECT_TRUE(std::isnan(out[4]));
}

}  // namespace
