// The error the tool's commands raise: one line for standard error and the
// exit status that goes with it.
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDataLoss = 3;

struct Failure : std::runtime_error {
    explicit Failure(const std::string &message, int status = kExitError)
        : std::runtime_error(message), status(status) {}
    int status;
};

}  // namespace ostrel
