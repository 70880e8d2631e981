#include <cmath>
#include <cstdint>

#include "math_util_internal.h"

namespace {

constexpr double kInvTwoPi = 0.15915494309189535;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kTurnLimit = 2147483648.0;  // 2^31

}  // namespace

double mod2pi_positive(double x) {
    const double turns = x * kInvTwoPi + 0.5;
    // The count is a 32-bit truncation; outside its range, and for NaN, the
    // truncation stays in double so that the conversion is always defined.
    const double k = std::fabs(turns) < kTurnLimit
                         ? static_cast<double>(static_cast<int32_t>(turns))
                         : std::trunc(turns);
    return x - k * kTwoPi;
}

double mod2pi(double x) { return x < 0 ? -mod2pi_positive(-x) : mod2pi_positive(x); }

double mod2pi_ref(double ref, double x) { return mod2pi(x - ref) + ref; }
