// ostrel info: what a log holds, per channel, and how intact it is.
#include <algorithm>
#include <cstdio>
#include <string>

#include "command.h"
#include "failure.h"
#include "log_info.h"
#include "options.h"
#include "progress.h"
#include "text_escape.h"

namespace ostrel::tool {
namespace {

// Implements the info command, which reports either a log's bounds or a full per-channel summary.
// The parser fills one InfoOptions, and run_info reads it after parsing. With --fast, control
// passes to run_fast, which needs just the bounds; otherwise summarize_log works through the log
// and its LogSummary feeds everything printed. Both paths end in either one JSON object or plain
// text, and the text forms share print_bounds, so their opening lines match.
struct InfoOptions {
    std::string path;
    bool json = false;
    bool fast = false;
    TimeUnit unit = TimeUnit::us;
};

// Pads by code points, so that names outside ASCII keep the columns in line.
std::string padded(std::string text, size_t width) {
    // printf field widths count bytes, so the padding is worked out here instead. A name of 6 code
    // points held in 7 bytes, padded to 20, gains 14 spaces and becomes 21 bytes long. Text
    // already at or over the width is returned whole, never cut.
    const size_t shown = utf8_code_points(text);
    if (shown < width) text.append(width - shown, ' ');
    return text;
}

void print_bounds(const InfoOptions &options, int64_t size, int64_t start, int64_t end) {
    std::printf("path       %s\n", escaped_text(options.path).c_str());
    std::printf("size       %lld bytes\n", static_cast<long long>(size));
    std::printf("start      %s\n", time_text(start, options.unit).c_str());
    std::printf("end        %s\n", time_text(end, options.unit).c_str());
    // The subtraction is done in integer ticks before converting, so large absolute times lose no
    // precision. In microseconds, a difference of 2500000 prints as 2.500 s.
    std::printf("duration   %.3f s\n", ticks_to_seconds(end - start, options.unit));
}

int run_fast(const InfoOptions &options) {
    LogFile log(options.path);
    const LogBounds bounds = find_bounds(log);
    if (options.json) {
        std::printf("%s\n", bounds_json(options.path, options.unit, log.size(), bounds.first_time, bounds.last_time).dump(2).c_str());
    } else {
        print_bounds(options, log.size(), bounds.first_time, bounds.last_time);
    }
    return kExitOk;
}

int run_info(const InfoOptions &options) {
    if (options.fast) return run_fast(options);
    LogFile log(options.path);
    LogSummary summary;
    {
        // The inner block ends the progress display's lifetime before any result is printed.
        Progress progress("info", log.size());
        summary = summarize_log(log, &progress);
    }
    if (options.json) {
        std::printf("%s\n", summary_json(options.path, options.unit, summary).dump(2).c_str());
        return kExitOk;
    }
    print_bounds(options, summary.size_bytes, summary.start, summary.end);
    std::printf("events     %llu\n", static_cast<unsigned long long>(summary.events));
    std::printf("skipped    %lld bytes outside events\n", static_cast<long long>(summary.skipped_bytes));
    std::printf("damaged    %llu event headers with impossible lengths\n",
                static_cast<unsigned long long>(summary.damaged_headers));
    std::printf("gaps       %llu event-number gaps\n", static_cast<unsigned long long>(summary.event_number_gaps));
    std::printf("backwards  %llu times earlier than the event before\n",
                static_cast<unsigned long long>(summary.backwards_times));
    std::printf("tail       %s\n", summary.truncated_tail ? "truncated last event" : "complete");
    size_t width = 20;
    // Names are measured after escaping, because the escaped form is what the rows print;
    // measuring the raw name would misalign the table whenever escaping lengthens it.
    for (const auto &[name, channel] : summary.channels)
        width = std::max(width, utf8_code_points(escaped_text(name)));
    std::printf("\n%s %-12s %9s %12s %6s %9s %9s %9s\n", padded("channel", width).c_str(), "type", "events", "bytes",
                "share", "mean Hz", "median Hz", "max gap s");
    for (const auto &[name, channel] : summary.channels) {
        const ChannelRates rates = rates_of(channel, options.unit);
        // The share is taken of the whole log's size, not of the channels' sum, so the column need
        // not add up to 100. A channel with 250 bytes in a log of 1000 shows 25.0%. A log without
        // channels never reaches the division.
        std::printf("%s %-12s %9llu %12lld %5.1f%% %9.3f %9.3f %9.3f\n", padded(escaped_text(name), width).c_str(),
                    std::string(message_type_name(channel.type)).c_str(),
                    static_cast<unsigned long long>(channel.events), static_cast<long long>(channel.bytes),
                    100.0 * static_cast<double>(channel.bytes) / static_cast<double>(summary.size_bytes),
                    rates.mean_hz, rates.median_hz, rates.max_gap_s);
    }
    return kExitOk;
}

}  // namespace

Command add_info(CLI::App &parent) {
    // The parser keeps references to these fields and writes them during parsing, after this
    // function has returned. The returned lambda's copy of the shared pointer keeps them alive
    // until then and through the run.
    auto options = std::make_shared<InfoOptions>();
    CLI::App *app = parent.add_subcommand("info", "Summarise a log: size, times, channels, rates, damage");
    app->add_option("LOG", options->path, "the log file")->required();
    app->add_flag("--json", options->json, "print one JSON object (schema in the README)");
    app->add_flag("--fast", options->fast,
                  "only size, start, end and duration, from the first and last events");
    add_time_unit(*app, options->unit);
    app->footer(
        "Examples:\n"
        "  ostrel info drive.log\n"
        "  ostrel info drive.log --json | jq '.channels[] | {name, mean_hz}'\n"
        "  ostrel info big.log --fast\n");
    return {app, [options] { return run_info(*options); }};
}

}  // namespace ostrel::tool
