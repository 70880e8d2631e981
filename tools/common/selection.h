// Which events a command works on: channels by regular expression and a
// time window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log_reader.h"
#include "time_format.h"

namespace ostrel {

// A channel is selected when it matches any include expression (or there
// is none) and no exclude expression. Expressions are ECMAScript and match
// anywhere in the name; anchor them with ^ and $ for whole names. Both the
// expression and the name are taken as raw bytes, so `\xff` or `.` match a
// byte of a name that is not UTF-8.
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
};

// How far file order may stray from time order around a window's edges.
inline int64_t reorder_tolerance(TimeUnit unit) { return ticks_per_second(unit); }

// True once events are so far past the window's end that none inside it
// can follow.
inline bool past_window(const TimeWindow &window, int64_t time, TimeUnit unit) {
    return window.end && time > *window.end && time - *window.end >= reorder_tolerance(unit);
}

// The intact events of the selected channels inside the window, in file
// order, read only from near the window's start (found by bisection) to
// just past its end. The filter must outlive it.
class SelectedEvents {
public:
    SelectedEvents(LogFile &log, const LogBounds &bounds, ChannelFilter &channels, const TimeWindow &window,
                   TimeUnit unit);
    // The next one into `item`; false at the end.
    bool next(ScanItem &item);
    // Bytes of the file dealt with so far.
    int64_t position() const { return scanner_->position(); }

private:
    ChannelFilter &channels_;
    TimeWindow window_;
    TimeUnit unit_;
    std::unique_ptr<LogScanner> scanner_;
    bool finished_ = false;
};

// Calls `take` with each intact event of the selected channels inside the
// window, in file order, reading only from near the window's start (found
// by bisection) to just past its end, with a progress bar labelled
// `label` unless that is null; stops early when `take` returns false.
void scan_selected(LogFile &log, const LogBounds &bounds, ChannelFilter &channels, const TimeWindow &window,
                   TimeUnit unit, const char *label, const std::function<bool(const ScanItem &)> &take);

}  // namespace ostrel
