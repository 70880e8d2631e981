#include "log_summary.h"

#include <algorithm>
#include <vector>

#include "failure.h"
#include "progress.h"

namespace ostrel {

void IntervalCounts::add(int64_t interval) {
    ++total_;
    ++counts_[interval - interval % step_];
    if (counts_.size() <= kMaxDistinct) return;
    step_ *= 2;
    std::unordered_map<int64_t, uint64_t> coarser;
    for (const auto &[value, count] : counts_) coarser[value - value % step_] += count;
    counts_ = std::move(coarser);
}

int64_t IntervalCounts::median() const {
    if (total_ == 0) return 0;
    std::vector<std::pair<int64_t, uint64_t>> sorted(counts_.begin(), counts_.end());
    std::sort(sorted.begin(), sorted.end());
    const uint64_t middle = (total_ - 1) / 2;
    uint64_t seen = 0;
    for (const auto &[value, count] : sorted) {
        seen += count;
        if (seen > middle) return step_ == 1 ? value : value + step_ / 2;
    }
    return sorted.back().first;
}

LogSummary summarize_log(LogFile &log, Progress *progress) {
    LogSummary summary;
    summary.size_bytes = log.size();
    log.seek(0);
    LogScanner scanner(log);
    ScanItem item;
    bool any = false;
    int64_t previous_number = 0;
    int64_t previous_time = 0;
    // Most logs interleave a few channels; remembering the last one saves
    // a map lookup for runs of the same channel.
    ChannelSummary *last_channel = nullptr;
    std::string last_name;
    while (scanner.next(item)) {
        if (progress != nullptr) progress->update(scanner.position());
        switch (item.kind) {
            case ScanItem::Kind::skipped: summary.skipped_bytes += item.bytes; continue;
            case ScanItem::Kind::bad_length: ++summary.damaged_headers; continue;
            case ScanItem::Kind::truncated: summary.truncated_tail = true; continue;
            case ScanItem::Kind::event: break;
        }
        const tvk_eventlog_event_t &event = *item.event;
        if (any) {
            if (event.event_number != previous_number + 1) ++summary.event_number_gaps;
            if (event.timestamp < previous_time) ++summary.backwards_times;
        } else {
            summary.start = event.timestamp;
        }
        any = true;
        previous_number = event.event_number;
        previous_time = event.timestamp;
        summary.end = event.timestamp;
        ++summary.events;

        const std::string_view name = channel_of(event);
        if (last_channel == nullptr || name != last_name) {
            last_name.assign(name);
            last_channel = &summary.channels[last_name];
        }
        ChannelSummary &channel = *last_channel;
        if (channel.events == 0) {
            channel.type = message_type_of(payload_of(event));
            channel.first = event.timestamp;
        } else {
            const int64_t gap = event.timestamp - channel.last;
            channel.intervals.add(gap);
            channel.max_gap = std::max(channel.max_gap, gap);
        }
        channel.last = event.timestamp;
        ++channel.events;
        channel.bytes += item.bytes;
    }
    if (!any)
        throw Failure(log.path() + " is not an event log: no intact event in its " +
                      std::to_string(log.size()) + " bytes");
    return summary;
}

}  // namespace ostrel
