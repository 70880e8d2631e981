// Options shared by several commands: the time unit, channel selection
// and the time window.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "log_reader.h"
#include "selection.h"
#include "time_format.h"

namespace ostrel::tool {

struct SelectionOptions {
    std::vector<std::string> channels;
    std::vector<std::string> excludes;
    std::string start;
    std::string end;
};

// --time-unit us|ns|ms|s, stored in `unit`.
void add_time_unit(CLI::App &app, TimeUnit &unit);
// -c/--channel, -x/--exclude, --start, --end.
void add_selection(CLI::App &app, SelectionOptions &options);

struct Selection {
    ChannelFilter channels;
    std::optional<TimePoint> start;
    std::optional<TimePoint> end;
    TimeWindow window;  // once resolved

    // Relative times need the log's bounds.
    void resolve(const LogBounds &bounds);
};

// Checks the expressions and times before any file is opened. Throws
// Failure with the usage status for a malformed one.
Selection parse_selection(const SelectionOptions &options, TimeUnit unit);

// Calls `take` with each selected intact event in file order, reading only
// from near the window's start to just past its end, with a progress bar
// labelled `label`; stops early when `take` returns false.
void scan_selected(LogFile &log, const LogBounds &bounds, Selection &selection, TimeUnit unit,
                   const char *label, const std::function<bool(const ScanItem &)> &take);

// Throws Failure with the usage status when `output` is the file `input`,
// which writing would destroy before it is read.
void refuse_same_file(const std::string &input, const std::string &output);

// "2023-11-14T22:13:20.000000Z (1700000000000000)".
std::string time_text(int64_t ticks, TimeUnit unit);

// How far file order may stray from time order around a window's edges.
inline int64_t reorder_tolerance(TimeUnit unit) { return ticks_per_second(unit); }

// True once events are so far past the window's end that none inside it
// can follow.
inline bool past_window(const TimeWindow &window, int64_t time, TimeUnit unit) {
    return window.end && time > *window.end && time - *window.end >= reorder_tolerance(unit);
}

}  // namespace ostrel::tool
