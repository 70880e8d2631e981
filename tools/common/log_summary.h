// What `ostrel info` reports about a log: one pass over every event, in
// memory that does not grow with the log's length.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "log_reader.h"
#include "message_type.h"

namespace ostrel {

class Progress;

// Counts of the intervals between a channel's events. Exact while they take
// few distinct values, as sensors at a fixed rate do; past that the
// intervals are rounded to ever coarser steps, so memory stays bounded.
class IntervalCounts {
public:
    void add(int64_t interval);
    // The median interval (the lower middle for an even count), or 0 when
    // there is none.
    int64_t median() const;

private:
    static constexpr size_t kMaxDistinct = 4096;
    int64_t step_ = 1;
    uint64_t total_ = 0;
    std::unordered_map<int64_t, uint64_t> counts_;
};

struct ChannelSummary {
    MessageType type = MessageType::unknown;  // of the channel's first event
    uint64_t events = 0;
    int64_t bytes = 0;  // of its event records
    int64_t first = 0;
    int64_t last = 0;
    int64_t max_gap = 0;
    IntervalCounts intervals;
};

struct LogSummary {
    int64_t size_bytes = 0;
    uint64_t events = 0;  // intact events
    int64_t start = 0;    // time of the first intact event
    int64_t end = 0;      // time of the last one
    int64_t skipped_bytes = 0;
    uint64_t damaged_headers = 0;
    uint64_t event_number_gaps = 0;  // events whose number is not the previous one plus one
    uint64_t backwards_times = 0;    // events earlier than the event before them
    bool truncated_tail = false;
    std::map<std::string, ChannelSummary> channels;
};

// The summary of what a scan of the whole log finds, item by item, for
// callers that scan for more than the summary.
class LogSummarizer {
public:
    explicit LogSummarizer(int64_t size_bytes);
    void add(const ScanItem &item);
    // Throws Failure, naming `path`, when no intact event came.
    LogSummary finish(const std::string &path);

private:
    LogSummary summary_;
    bool any_ = false;
    int64_t previous_number_ = 0;
    int64_t previous_time_ = 0;
    // Most logs interleave a few channels; remembering the last one saves
    // a map lookup for runs of the same channel.
    ChannelSummary *last_channel_ = nullptr;
    std::string last_name_;
};

// Reads the whole log from its start. Throws Failure when it holds no
// intact event.
LogSummary summarize_log(LogFile &log, Progress *progress);

}  // namespace ostrel
