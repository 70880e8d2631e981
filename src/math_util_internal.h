// Angle wrapping for the lidar decoder. Private to the library; defined
// here so that the decoder's per-return wrap compiles inline.
#ifndef OSTREL_MATH_UTIL_INTERNAL_H
#define OSTREL_MATH_UTIL_INTERNAL_H

#include <bit>
#include <cmath>
#include <cstdint>

namespace math_util_detail {

constexpr double kInvTwoPi = 0.15915494309189535;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kTurnLimit = 2147483648.0;  // 2^31

// The least x >= 0 whose turn count x / (2 pi) + 0.5, as computed below,
// reaches 1. Rounding is monotonic, so every smaller x has a count of 0.
constexpr double first_whole_turn() {
    uint64_t low = 0;                                // count 0
    uint64_t high = std::bit_cast<uint64_t>(4.0);  // count 1
    while (high - low > 1) {
        const uint64_t mid = low + (high - low) / 2;
        const double x = std::bit_cast<double>(mid);
        (x * kInvTwoPi + 0.5 < 1 ? low : high) = mid;
    }
    return std::bit_cast<double>(high);
}
constexpr double kFirstWholeTurn = first_whole_turn();

}  // namespace math_util_detail

// x - 2 pi k for the whole turn count k nearest x / (2 pi), in [-pi, pi),
// for x >= 0. The count is exact up to 2^31 turns (about 1.3e10 rad).
inline double mod2pi_positive(double x) {
    using namespace math_util_detail;
    const double turns = x * kInvTwoPi + 0.5;
    // A count of 0, as for nearly every angle the lidar decoder wraps: x
    // less 0 times 2 pi is x itself. As a branch rather than arithmetic,
    // the result does not wait for the count.
    if (std::fabs(turns) < 1) return x;
    // The count is a 32-bit truncation; outside its range, and for NaN, the
    // truncation stays in double so that the conversion is always defined.
    const double k = std::fabs(turns) < kTurnLimit
                         ? static_cast<double>(static_cast<int32_t>(turns))
                         : std::trunc(turns);
    return x - k * kTwoPi;
}

// x wrapped into [-pi, pi], mirrored for negative x: pi maps to -pi and
// -pi to pi.
inline double mod2pi(double x) {
    // Within half a turn of 0 either way, as nearly every angle the lidar
    // decoder wraps is, the angle is its own result: one comparison
    // instead of a branch on the sign that a sweep crossing pi mispredicts.
    if (std::fabs(x) < math_util_detail::kFirstWholeTurn) return x;
    return x < 0 ? -mod2pi_positive(-x) : mod2pi_positive(x);
}

// The angle equal to x modulo 2 pi that lies within pi of ref. With
// ref = pi it wraps into [0, 2 pi], sending an exact 0 to 2 pi and an exact
// 2 pi to 0.
inline double mod2pi_ref(double ref, double x) { return mod2pi(x - ref) + ref; }

#endif
