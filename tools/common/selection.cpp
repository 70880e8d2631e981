/*
 * Picks a log's events by time window and channel. SelectedEvents places the log near the window's
 * start before creating its scanner, and next() then filters what the scanner yields, checking
 * time first so that channel expressions run only for events inside the window. scan_selected
 * wraps that loop for callers with a callback and can show progress.
 */
#include "selection.h"

#include <optional>

#include "failure.h"
#include "progress.h"

namespace ostrel {
namespace {

std::regex compile(const std::string &expression) {
    try {
        return std::regex(expression, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error &e) {
        throw Failure("bad channel expression '" + expression + "': " + e.what(), kExitUsage);
    }
}

}  // namespace

void ChannelFilter::include(const std::string &expression) {
    includes_.push_back(compile(expression));
    // Answers remembered under the earlier expressions may no longer hold.
    known_.clear();
}

void ChannelFilter::exclude(const std::string &expression) {
    excludes_.push_back(compile(expression));
    known_.clear();
}

bool ChannelFilter::matches(std::string_view channel) {
    if (empty()) return true;
    const std::string name(channel);
    const auto known = known_.find(name);
    if (known != known_.end()) return known->second;
    // Excludes are applied last and win: with include "cam" and exclude "raw", "cam_raw" is not
    // selected.
    bool selected = includes_.empty();
    for (const std::regex &re : includes_)
        if (std::regex_search(name, re)) selected = true;
    for (const std::regex &re : excludes_)
        if (std::regex_search(name, re)) selected = false;
    known_.emplace(name, selected);
    return selected;
}

SelectedEvents::SelectedEvents(LogFile &log, const LogBounds &bounds, ChannelFilter &channels,
                               const TimeWindow &window, TimeUnit unit)
    : channels_(channels), window_(window), unit_(unit) {
    // Starts early by the tolerance, as events inside the window may be stored before others that
    // precede it.
    if (window.start)
        seek_before(log, *window.start, reorder_tolerance(unit), bounds);
    else
        log.seek(0);
    scanner_ = std::make_unique<LogScanner>(log);
}

bool SelectedEvents::next(ScanItem &item) {
    while (!finished_ && scanner_->next(item)) {
        if (item.kind != ScanItem::Kind::event) continue;
        const tvk_eventlog_event_t &event = *item.event;
        if (past_window(window_, event.timestamp, unit_)) break;
        if (window_.contains(event.timestamp) && channels_.matches(channel_of(event))) return true;
    }
    // Stays set, so further calls return false without reading on.
    finished_ = true;
    return false;
}

void scan_selected(LogFile &log, const LogBounds &bounds, ChannelFilter &channels, const TimeWindow &window,
                   TimeUnit unit, const char *label, const std::function<bool(const ScanItem &)> &take) {
    SelectedEvents events(log, bounds, channels, window, unit);
    std::optional<Progress> progress;
    if (label != nullptr) progress.emplace(label, log.size());
    ScanItem item;
    while (events.next(item)) {
        if (progress) progress->update(events.position());
        if (!take(item)) break;
    }
}

}  // namespace ostrel
