// Reading logs through the library, with what the tool needs on top: byte
// offsets of events, the damaged regions between them, the first and last
// events without a full scan, and positioning near a time by bisection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "eventlog.h"

namespace ostrel {

struct EventFree {
    void operator()(tvk_eventlog_event_t *event) const { tvk_eventlog_free_event(event); }
};
using EventPtr = std::unique_ptr<tvk_eventlog_event_t, EventFree>;

inline std::span<const uint8_t> payload_of(const tvk_eventlog_event_t &event) {
    return {static_cast<const uint8_t *>(event.data), static_cast<size_t>(event.data_length)};
}
inline std::string_view channel_of(const tvk_eventlog_event_t &event) {
    return {event.channel, static_cast<size_t>(event.channel_length)};
}
// Bytes of the event's record in the file: header, channel and payload.
inline int64_t record_bytes(const tvk_eventlog_event_t &event) {
    return 28 + int64_t{event.channel_length} + event.data_length;
}

// An open log. Opening refuses, with one clear line, a missing or
// unreadable path, a directory and an empty file.
class LogFile {
public:
    explicit LogFile(const std::string &path);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    const std::string &path() const { return path_; }
    int64_t size() const { return size_; }
    // The next event in file order, as the library reads it.
    EventPtr next() { return EventPtr(tvk_eventlog_read_next_event(log_)); }
    int64_t position() const;
    void seek(int64_t offset);
    // The library's bisection; false when it found no event.
    bool seek_to_time(int64_t time);

private:
    std::string path_;
    int64_t size_ = 0;
    tvk_eventlog_t *log_ = nullptr;
};

// One step of a scan: an intact event, or a damaged stretch of the file.
struct ScanItem {
    enum class Kind {
        event,      // an intact event record
        skipped,    // bytes outside any event (garbage, or what is left of a damaged one)
        truncated,  // an event cut off by the end of the file
        bad_length  // a header whose lengths are negative or run past the end of the file
    };
    Kind kind = Kind::event;
    int64_t offset = 0;  // of the record, the bytes or the header
    int64_t bytes = 0;   // of the record, the skipped stretch or the truncated rest
    EventPtr event;      // for an event
    // For truncated and bad_length: the header's lengths when it is complete.
    bool header_complete = false;
    int32_t channel_length = 0;
    int32_t data_length = 0;
};

// Walks a log from its current position, telling intact events from
// damaged regions. After a damaged header it resumes just after that
// header's sync word, so the events behind it are still found.
class LogScanner {
public:
    explicit LogScanner(LogFile &log);
    ~LogScanner();
    LogScanner(const LogScanner &) = delete;
    LogScanner &operator=(const LogScanner &) = delete;

    // False at the end of the file.
    bool next(ScanItem &item);
    // Bytes of the file dealt with so far.
    int64_t position() const { return position_; }

private:
    // Offset of the next sync word at or after `from`, if any.
    std::optional<int64_t> find_sync(int64_t from);
    bool read_at(int64_t offset, uint8_t *bytes, size_t n);
    bool examine_failure(ScanItem &item);

    LogFile &log_;
    int64_t position_;   // end of what has been reported
    int64_t scan_from_;  // where the library's next sync scan starts
    FILE *raw_ = nullptr;  // a second stream for looking at damaged stretches
    std::optional<ScanItem> pending_;
    bool finished_ = false;
};

// The intact events from the log's current position, past any damage:
// where the library's own reading stops at a damaged stretch, this goes on
// with the events behind it.
class IntactEvents {
public:
    explicit IntactEvents(LogFile &log) : scanner_(log) {}
    // Null at the end of the file.
    EventPtr next() {
        ScanItem item;
        while (scanner_.next(item))
            if (item.kind == ScanItem::Kind::event) return std::move(item.event);
        return nullptr;
    }
    int64_t position() const { return scanner_.position(); }

private:
    LogScanner scanner_;
};

// Times of the first and last intact events, found without reading the
// whole file.
struct LogBounds {
    int64_t first_time = 0;
    int64_t last_time = 0;
    int64_t first_number = 0;
    int64_t last_number = 0;
};

// Throws Failure when the file holds no intact event.
LogBounds find_bounds(LogFile &log);

// Moves the log to an event at or before the first one with time `time`,
// for logs whose file order follows time to within `tolerance` ticks; at
// the start of the file when the bisection finds nothing.
void seek_before(LogFile &log, int64_t time, int64_t tolerance, const LogBounds &bounds);

}  // namespace ostrel
