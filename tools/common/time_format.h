// Log times: the log's own integer ticks, read in a chosen unit, shown as
// ISO-8601 UTC, and the forms users type for --start and --end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

enum class TimeUnit { ns, us, ms, s };

std::optional<TimeUnit> parse_time_unit(std::string_view text);
std::string_view time_unit_name(TimeUnit unit);
int64_t ticks_per_second(TimeUnit unit);
double ticks_to_seconds(int64_t ticks, TimeUnit unit);

// "2023-11-14T22:13:20.010000Z", with as many fraction digits as the unit
// resolves (none for seconds). Times before 1970 work too.
std::string format_iso(int64_t ticks, TimeUnit unit);

// "2023-11-14T22:13:20[.frac][Z|+hh:mm|-hh:mm]" or "2023-11-14"; a time
// without a zone is UTC. Fractions finer than the unit are refused rather
// than rounded, so that a time copied from the output selects its event.
std::optional<int64_t> parse_iso(std::string_view text, TimeUnit unit);

// A length of time with a unit: "10s", "1.5s", "250ms", "2m", "1h", "40us",
// "7ns". Returns the ticks, or nothing for a malformed text or a duration
// that is not a whole number of ticks.
std::optional<int64_t> parse_duration(std::string_view text, TimeUnit unit);

// What --start and --end accept: a raw integer, an ISO-8601 time, or a time
// relative to the log's first or last event ("+10s", "start+10s", "end-5s",
// "start", "end").
struct TimePoint {
    enum class Anchor { absolute, log_start, log_end };
    Anchor anchor = Anchor::absolute;
    int64_t ticks = 0;  // the time, or the offset from the anchor

    // Needs the anchors only for relative points.
    int64_t resolve(int64_t log_start, int64_t log_end) const;
    bool relative() const { return anchor != Anchor::absolute; }
};

// Nothing for a text of none of the forms above.
std::optional<TimePoint> parse_time_point(std::string_view text, TimeUnit unit);

}  // namespace ostrel
