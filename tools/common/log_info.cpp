/*
 * Renders a log's bounds and summary as ordered JSON, working out per-channel rates on the way.
 * summary_json extends the object that bounds_json builds, so the shared fields come first and
 * have the same form in both.
 */
#include "log_info.h"

#include "text_escape.h"

namespace ostrel {

ChannelRates rates_of(const ChannelSummary &channel, TimeUnit unit) {
    ChannelRates rates;
    const double span = ticks_to_seconds(channel.last - channel.first, unit);
    // n events enclose n - 1 intervals: 11 events over one second give 10 Hz, not 11. A single
    // event or a zero span leaves the rate at 0 and avoids dividing by zero.
    if (channel.events > 1 && span > 0) rates.mean_hz = static_cast<double>(channel.events - 1) / span;
    const double median = ticks_to_seconds(channel.intervals.median(), unit);
    // The median is 0 for a channel with fewer than two events, and the rate then stays 0. With
    // microsecond ticks, a median of 100000 gives 10 Hz.
    if (median > 0) rates.median_hz = 1.0 / median;
    rates.max_gap_s = ticks_to_seconds(channel.max_gap, unit);
    return rates;
}

nlohmann::ordered_json bounds_json(const std::string &path, TimeUnit unit, int64_t size, int64_t start, int64_t end) {
    nlohmann::ordered_json out;
    set_text_field(out, "path", path);
    out["size_bytes"] = size;
    out["time_unit"] = time_unit_name(unit);
    out["start"] = std::to_string(start);
    out["end"] = std::to_string(end);
    out["start_iso"] = format_iso(start, unit);
    out["end_iso"] = format_iso(end, unit);
    out["duration_s"] = ticks_to_seconds(end - start, unit);
    return out;
}

nlohmann::ordered_json summary_json(const std::string &path, TimeUnit unit, const LogSummary &summary) {
    nlohmann::ordered_json out = bounds_json(path, unit, summary.size_bytes, summary.start, summary.end);
    out["events"] = summary.events;
    out["skipped_bytes"] = summary.skipped_bytes;
    out["damaged_headers"] = summary.damaged_headers;
    out["event_number_gaps"] = summary.event_number_gaps;
    out["backwards_times"] = summary.backwards_times;
    out["truncated_tail"] = summary.truncated_tail;
    nlohmann::ordered_json channels = nlohmann::ordered_json::array();
    for (const auto &[name, channel] : summary.channels) {
        const ChannelRates rates = rates_of(channel, unit);
        nlohmann::ordered_json c;
        set_text_field(c, "name", name);
        c["type"] = message_type_name(channel.type);
        c["events"] = channel.events;
        c["bytes"] = channel.bytes;
        // Measured against the whole file, skipped bytes included, so the shares of a damaged log
        // add up to less than 1.
        c["share"] = static_cast<double>(channel.bytes) / static_cast<double>(summary.size_bytes);
        // Texts for the same reason as start and end: 64-bit ticks may not survive as JSON
        // numbers.
        c["first"] = std::to_string(channel.first);
        c["last"] = std::to_string(channel.last);
        c["mean_hz"] = rates.mean_hz;
        c["median_hz"] = rates.median_hz;
        c["max_gap_s"] = rates.max_gap_s;
        channels.push_back(std::move(c));
    }
    out["channels"] = std::move(channels);
    return out;
}

}  // namespace ostrel
