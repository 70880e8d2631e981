// Which events a command works on: channels by regular expression and a
// time window.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel {

// A channel is selected when it matches any include expression (or there
// is none) and no exclude expression. Expressions are ECMAScript and match
// anywhere in the name; anchor them with ^ and $ for whole names.
class ChannelFilter {
public:
    // Throw Failure with the usage status for a malformed expression.
    void include(const std::string &expression);
    void exclude(const std::string &expression);
    bool empty() const { return includes_.empty() && excludes_.empty(); }
    // Remembers the answer per name: logs have few channels and many events.
    bool matches(std::string_view channel);

private:
    std::vector<std::regex> includes_;
    std::vector<std::regex> excludes_;
    std::unordered_map<std::string, bool> known_;
};

// Half-open: an event at `end` is outside, so that consecutive windows
// share no event.
struct TimeWindow {
    std::optional<int64_t> start;
    std::optional<int64_t> end;

    bool contains(int64_t time) const {
        return (!start || time >= *start) && (!end || time < *end);
    }
    bool bounded() const { return start || end; }
};

}  // namespace ostrel
