// ostrel info: what a log holds, per channel, and how intact it is.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

#include "command.h"
#include "failure.h"
#include "log_summary.h"
#include "options.h"
#include "progress.h"
#include "text_escape.h"

namespace ostrel::tool {
namespace {

struct InfoOptions {
    std::string path;
    bool json = false;
    bool fast = false;
    TimeUnit unit = TimeUnit::us;
};

struct Rates {
    double mean_hz = 0;
    double median_hz = 0;
    double max_gap_s = 0;
};

Rates rates_of(const ChannelSummary &channel, TimeUnit unit) {
    Rates rates;
    const double span = ticks_to_seconds(channel.last - channel.first, unit);
    if (channel.events > 1 && span > 0) rates.mean_hz = static_cast<double>(channel.events - 1) / span;
    const double median = ticks_to_seconds(channel.intervals.median(), unit);
    if (median > 0) rates.median_hz = 1.0 / median;
    rates.max_gap_s = ticks_to_seconds(channel.max_gap, unit);
    return rates;
}

nlohmann::ordered_json bounds_json(const InfoOptions &options, int64_t size, int64_t start, int64_t end) {
    nlohmann::ordered_json out;
    set_text_field(out, "path", options.path);
    out["size_bytes"] = size;
    out["time_unit"] = time_unit_name(options.unit);
    out["start"] = std::to_string(start);
    out["end"] = std::to_string(end);
    out["start_iso"] = format_iso(start, options.unit);
    out["end_iso"] = format_iso(end, options.unit);
    out["duration_s"] = ticks_to_seconds(end - start, options.unit);
    return out;
}

// Pads by code points, so that names outside ASCII keep the columns in line.
std::string padded(std::string text, size_t width) {
    const size_t shown = utf8_code_points(text);
    if (shown < width) text.append(width - shown, ' ');
    return text;
}

void print_bounds(const InfoOptions &options, int64_t size, int64_t start, int64_t end) {
    std::printf("path       %s\n", escaped_text(options.path).c_str());
    std::printf("size       %lld bytes\n", static_cast<long long>(size));
    std::printf("start      %s\n", time_text(start, options.unit).c_str());
    std::printf("end        %s\n", time_text(end, options.unit).c_str());
    std::printf("duration   %.3f s\n", ticks_to_seconds(end - start, options.unit));
}

int run_fast(const InfoOptions &options) {
    LogFile log(options.path);
    const LogBounds bounds = find_bounds(log);
    if (options.json) {
        std::printf("%s\n", bounds_json(options, log.size(), bounds.first_time, bounds.last_time).dump(2).c_str());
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
        Progress progress("info", log.size());
        summary = summarize_log(log, &progress);
    }
    if (options.json) {
        nlohmann::ordered_json out = bounds_json(options, summary.size_bytes, summary.start, summary.end);
        out["events"] = summary.events;
        out["skipped_bytes"] = summary.skipped_bytes;
        out["damaged_headers"] = summary.damaged_headers;
        out["event_number_gaps"] = summary.event_number_gaps;
        out["backwards_times"] = summary.backwards_times;
        out["truncated_tail"] = summary.truncated_tail;
        nlohmann::ordered_json channels = nlohmann::ordered_json::array();
        for (const auto &[name, channel] : summary.channels) {
            const Rates rates = rates_of(channel, options.unit);
            nlohmann::ordered_json c;
            set_text_field(c, "name", name);
            c["type"] = message_type_name(channel.type);
            c["events"] = channel.events;
            c["bytes"] = channel.bytes;
            c["share"] = static_cast<double>(channel.bytes) / static_cast<double>(summary.size_bytes);
            c["first"] = std::to_string(channel.first);
            c["last"] = std::to_string(channel.last);
            c["mean_hz"] = rates.mean_hz;
            c["median_hz"] = rates.median_hz;
            c["max_gap_s"] = rates.max_gap_s;
            channels.push_back(std::move(c));
        }
        out["channels"] = std::move(channels);
        std::printf("%s\n", out.dump(2).c_str());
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
    for (const auto &[name, channel] : summary.channels)
        width = std::max(width, utf8_code_points(escaped_text(name)));
    std::printf("\n%s %-12s %9s %12s %6s %9s %9s %9s\n", padded("channel", width).c_str(), "type", "events", "bytes",
                "share", "mean Hz", "median Hz", "max gap s");
    for (const auto &[name, channel] : summary.channels) {
        const Rates rates = rates_of(channel, options.unit);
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
