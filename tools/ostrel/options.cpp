/*
 * Holds the option handling that several commands share: the time unit, channel filters, time
 * window and output check. Selection works in two stages: parse_selection checks the text without
 * needing a log, then resolve turns the times into a window once the bounds are known. The window
 * must not be used before resolve has run.
 */
#include "options.h"

#include <sys/stat.h>

#include "failure.h"

namespace ostrel::tool {
namespace {

std::optional<TimePoint> parse_time(const std::string &text, const char *option, TimeUnit unit) {
    if (text.empty()) return std::nullopt;
    const auto point = parse_time_point(text, unit);
    if (!point)
        throw Failure(std::string(option) + ": '" + text +
                          "' is not a time (raw integer, ISO-8601, +10s, start+1m, end-5s)",
                      kExitUsage);
    return point;
}

}  // namespace

void add_time_unit(CLI::App &app, TimeUnit &unit) {
    app.add_option_function<std::string>(
           "--time-unit",
           [&unit](const std::string &text) { unit = *parse_time_unit(text); },
           "unit of the log's integer times (default us)")
        ->check(CLI::IsMember({"ns", "us", "ms", "s"}))
        ->type_name("UNIT");
}

void add_selection(CLI::App &app, SelectionOptions &options) {
    // Taking one value per flag stops '-c POSE drive.log' from swallowing the log's name as a
    // second expression.
    app.add_option("-c,--channel", options.channels,
                   "only channels matching this regular expression (repeatable)")
        ->type_name("REGEX")
        ->allow_extra_args(false);
    app.add_option("-x,--exclude", options.excludes,
                   "leave out channels matching this regular expression (repeatable)")
        ->type_name("REGEX")
        ->allow_extra_args(false);
    app.add_option("--start", options.start,
                   "first time of the window: raw integer, ISO-8601, +10s or end-5s")
        ->type_name("TIME");
    app.add_option("--end", options.end, "end of the window (excluded), in the same forms")->type_name("TIME");
}

Selection parse_selection(const SelectionOptions &options, TimeUnit unit) {
    Selection selection;
    for (const std::string &e : options.channels) selection.channels.include(e);
    for (const std::string &e : options.excludes) selection.channels.exclude(e);
    selection.start = parse_time(options.start, "--start", unit);
    selection.end = parse_time(options.end, "--end", unit);
    return selection;
}

void Selection::resolve(const LogBounds &bounds) {
    // An end that was not given keeps the window's default. For a log ending at 60000000 us,
    // end-5s becomes 55000000.
    if (start) window.start = start->resolve(bounds.first_time, bounds.last_time);
    if (end) window.end = end->resolve(bounds.first_time, bounds.last_time);
}

void refuse_same_file(const std::string &input, const std::string &output) {
    struct stat a, b;
    // Comparing device and inode catches the same file under another path or through a link. An
    // output that does not exist yet fails stat and so passes.
    if (stat(input.c_str(), &a) == 0 && stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        throw Failure("the output " + output + " is the input log", kExitUsage);
}

std::string time_text(int64_t ticks, TimeUnit unit) {
    // The tick count in brackets can be given back to a time option as a raw integer.
    return format_iso(ticks, unit) + " (" + std::to_string(ticks) + ")";
}

}  // namespace ostrel::tool
