// Bytes as a log file: read every event, then seek to a few times and read
// again.
//
// Properties: every event has a terminated channel and payload of the
// stated lengths; after a successful seek the stream stands on a sync word,
// and where that is the start of an event the sequential read returned, the
// next read returns that same event.
#include <cstring>
#include <map>
#include <vector>

#include "eventlog.h"
#include "fuzz_support.h"

namespace {

struct Seen {
    int64_t number;
    int64_t time;
    std::vector<uint8_t> channel;
    std::vector<uint8_t> data;
    bool operator==(const Seen &) const = default;
};

Seen check_and_take(const tvk_eventlog_event_t *e) {
    FUZZ_CHECK(e->channel_length >= 0 && e->data_length >= 0);
    FUZZ_CHECK(e->channel != nullptr && e->data != nullptr);
    FUZZ_CHECK(e->channel[e->channel_length] == '\0');
    const auto *data = static_cast<const uint8_t *>(e->data);
    FUZZ_CHECK(data[e->data_length] == 0);
    const auto *channel = reinterpret_cast<const uint8_t *>(e->channel);
    return Seen{e->event_number, e->timestamp, {channel, channel + e->channel_length},
                {data, data + e->data_length}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    ostrel::fuzz::MemoryFile file(bytes, size);
    tvk_eventlog_t *log = tvk_eventlog_create(file.path().c_str(), "r");
    FUZZ_CHECK(log != nullptr);

    std::map<int64_t, Seen> by_offset;  // start of the sync word -> event
    std::vector<int64_t> times;
    for (;;) {
        const off_t before = ftello(log->file);
        tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(log);
        if (e == nullptr) break;
        const off_t after = ftello(log->file);
        const int64_t start = after - 28 - e->channel_length - e->data_length;
        FUZZ_CHECK(start >= before);
        times.push_back(e->timestamp);
        by_offset.emplace(start, check_and_take(e));
        tvk_eventlog_free_event(e);
    }
    FUZZ_CHECK(ftello(log->file) <= static_cast<off_t>(size));

    std::vector<int64_t> targets = {0, INT64_MAX, -1};
    for (size_t i = 0; i < times.size() && i < 4; ++i) targets.push_back(times[i * times.size() / 4]);
    for (const int64_t target : targets) {
        if (tvk_eventlog_seek_to_timestamp(log, target) != 0) continue;
        const off_t at = ftello(log->file);
        FUZZ_CHECK(at >= 0 && static_cast<size_t>(at) + 20 <= size);
        FUZZ_CHECK(std::memcmp(bytes + at, "\xED\xA1\xDA\x01", 4) == 0);
        tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(log);
        const auto known = by_offset.find(at);
        if (known != by_offset.end()) {
            FUZZ_CHECK(e != nullptr);
            FUZZ_CHECK(check_and_take(e) == known->second);
        } else if (e != nullptr) {
            check_and_take(e);
        }
        tvk_eventlog_free_event(e);
    }
    tvk_eventlog_destroy(log);
    return 0;
}
