// Options shared by several commands: the time unit, channel selection
// and the time window.
#pragma once

#include <CLI/CLI.hpp>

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

// Throws Failure with the usage status when `output` is the file `input`,
// which writing would destroy before it is read.
void refuse_same_file(const std::string &input, const std::string &output);

// "2023-11-14T22:13:20.000000Z (1700000000000000)".
std::string time_text(int64_t ticks, TimeUnit unit);

}  // namespace ostrel::tool
