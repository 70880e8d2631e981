// What `ostrel info --json` prints about a log, as one JSON object, for
// the tool and for the callers that hand it on (the Python package).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "log_summary.h"
#include "time_format.h"

namespace ostrel {

struct ChannelRates {
    double mean_hz = 0;
    double median_hz = 0;
    double max_gap_s = 0;
};

ChannelRates rates_of(const ChannelSummary &channel, TimeUnit unit);

// path, size_bytes, time_unit, start, end (both as decimal texts, since
// JSON numbers lose integers past 2^53), start_iso, end_iso, duration_s.
nlohmann::ordered_json bounds_json(const std::string &path, TimeUnit unit, int64_t size, int64_t start, int64_t end);

// The bounds, then events, the damage counts and one object per channel.
nlohmann::ordered_json summary_json(const std::string &path, TimeUnit unit, const LogSummary &summary);

}  // namespace ostrel
