/*
 * Folds the items of a log scan into totals and per-channel statistics. summarize_log feeds every
 * scanned item to a LogSummarizer, which hands interval lengths to each channel's IntervalCounts,
 * and finish then gives up the result.
 */
#include "log_summary.h"

#include <algorithm>
#include <vector>

#include "failure.h"
#include "progress.h"

namespace ostrel {

void IntervalCounts::add(int64_t interval) {
    ++total_;
    // Keys are multiples of the step: at step 2, an interval of 7 is counted under 6.
    ++counts_[interval - interval % step_];
    if (counts_.size() <= kMaxDistinct) return;
    step_ *= 2;
    std::unordered_map<int64_t, uint64_t> coarser;
    // Old keys can be regrouped without the original intervals because the new step is a multiple
    // of the old: going from 2 to 4, the key 6 moves to 4.
    for (const auto &[value, count] : counts_) coarser[value - value % step_] += count;
    counts_ = std::move(coarser);
}

int64_t IntervalCounts::median() const {
    if (total_ == 0) return 0;
    std::vector<std::pair<int64_t, uint64_t>> sorted(counts_.begin(), counts_.end());
    std::sort(sorted.begin(), sorted.end());
    // The zero-based rank of the lower middle: 1 for four intervals, 2 for five.
    const uint64_t middle = (total_ - 1) / 2;
    uint64_t seen = 0;
    for (const auto &[value, count] : sorted) {
        seen += count;
        // Once intervals are rounded, the middle of the bucket stands for its contents: key 100 at
        // step 8 gives 104.
        if (seen > middle) return step_ == 1 ? value : value + step_ / 2;
    }
    return sorted.back().first;
}

LogSummarizer::LogSummarizer(int64_t size_bytes) { summary_.size_bytes = size_bytes; }

void LogSummarizer::add(const ScanItem &item) {
    switch (item.kind) {
        case ScanItem::Kind::skipped: summary_.skipped_bytes += item.bytes; return;
        case ScanItem::Kind::bad_length: ++summary_.damaged_headers; return;
        case ScanItem::Kind::truncated: summary_.truncated_tail = true; return;
        case ScanItem::Kind::event: break;
    }
    const tvk_eventlog_event_t &event = *item.event;
    if (any_) {
        if (event.event_number != previous_number_ + 1) ++summary_.event_number_gaps;
        if (event.timestamp < previous_time_) ++summary_.backwards_times;
    } else {
        summary_.start = event.timestamp;
    }
    any_ = true;
    previous_number_ = event.event_number;
    previous_time_ = event.timestamp;
    summary_.end = event.timestamp;
    ++summary_.events;

    const std::string_view name = channel_of(event);
    // The cached pointer survives new channels because std::map insertions do not move existing
    // elements. The name is copied, since the view refers to the event's own memory.
    if (last_channel_ == nullptr || name != last_name_) {
        last_name_.assign(name);
        last_channel_ = &summary_.channels[last_name_];
    }
    ChannelSummary &channel = *last_channel_;
    if (channel.events == 0) {
        channel.type = message_type_of(payload_of(event));
        channel.first = event.timestamp;
    } else {
        // Negative when time runs backwards; max_gap starts at 0 and so ignores such gaps.
        const int64_t gap = event.timestamp - channel.last;
        channel.intervals.add(gap);
        channel.max_gap = std::max(channel.max_gap, gap);
    }
    channel.last = event.timestamp;
    ++channel.events;
    channel.bytes += item.bytes;
}

LogSummary LogSummarizer::finish(const std::string &path) {
    if (!any_)
        throw Failure(path + " is not an event log: no intact event in its " + std::to_string(summary_.size_bytes) +
                      " bytes");
    // Moves the summary out, so the summarizer must not be used afterwards.
    return std::move(summary_);
}

LogSummary summarize_log(LogFile &log, Progress *progress) {
    LogSummarizer summarizer(log.size());
    log.seek(0);
    LogScanner scanner(log);
    ScanItem item;
    while (scanner.next(item)) {
        if (progress != nullptr) progress->update(scanner.position());
        summarizer.add(item);
    }
    return summarizer.finish(log.path());
}

}  // namespace ostrel
