#include "eventlog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <random>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventlog_internal.h"
#include "log_writer.h"
#include "test_support.h"

namespace {

using ostrel::Event;
using ostrel::test::TempDir;

struct LogCloser {
    void operator()(tvk_eventlog_t *log) const { tvk_eventlog_destroy(log); }
};
using LogPtr = std::unique_ptr<tvk_eventlog_t, LogCloser>;

struct EventFreer {
    void operator()(tvk_eventlog_event_t *e) const { tvk_eventlog_free_event(e); }
};
using EventPtr = std::unique_ptr<tvk_eventlog_event_t, EventFreer>;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Event make_event(int64_t number, int64_t time, std::string channel, std::string payload) {
    return Event{number, time, std::move(channel), bytes_of(payload)};
}

LogPtr open_log(const std::string &path) {
    LogPtr log(tvk_eventlog_create(path.c_str(), "r"));
    EXPECT_NE(log, nullptr) << path;
    return log;
}

Event copy_of(const tvk_eventlog_event_t &e) {
    const auto *data = static_cast<const uint8_t *>(e.data);
    return Event{e.event_number, e.timestamp, std::string(e.channel, e.channel_length),
                 std::vector<uint8_t>(data, data + e.data_length)};
}

// Reads every event until the reader returns null.
std::vector<Event> read_all(tvk_eventlog_t *log) {
    std::vector<Event> out;
    while (EventPtr e{tvk_eventlog_read_next_event(log)}) {
        EXPECT_EQ(e->channel[e->channel_length], '\0');
        EXPECT_EQ(static_cast<char *>(e->data)[e->data_length], '\0');
        out.push_back(copy_of(*e));
    }
    return out;
}

void expect_events(const std::vector<Event> &actual, const std::vector<Event> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].number, expected[i].number);
        EXPECT_EQ(actual[i].time, expected[i].time);
        EXPECT_EQ(actual[i].channel, expected[i].channel);
        EXPECT_EQ(actual[i].payload, expected[i].payload);
    }
}

TEST(EventlogCreate, RefusesEveryModeButR) {
    TempDir dir;
    const std::string path = dir.write("log", "");
    for (const char *mode : {"rb", "w", "a", "r+", "", "R"}) {
        EXPECT_EQ(tvk_eventlog_create(path.c_str(), mode), nullptr) << mode;
    }
    // "w" must not have created the file.
    const std::string absent = dir.file("absent");
    EXPECT_EQ(tvk_eventlog_create(absent.c_str(), "w"), nullptr);
    EXPECT_EQ(tvk_eventlog_create(absent.c_str(), "r"), nullptr);
    EXPECT_NE(access(absent.c_str(), F_OK), 0);
}

TEST(EventlogCreate, StartsAtZero) {
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ""));
    EXPECT_EQ(log->next_event_number, 0);
    EXPECT_EQ(ftello(log->file), 0);
    EXPECT_EQ(tvk_eventlog_read_next_event(log.get()), nullptr);
}

TEST(EventlogRead, SkipsGarbageBeforeAndBetweenEvents) {
    const std::vector<Event> events = {
        make_event(7, 100, "POSE", "abc"),
        make_event(9, 90, "", ""),  // numbers need not be consecutive, times need not grow
        make_event(-3, -5, "VELODYNE", std::string("\xED\xA1\xDA", 3)),
    };
    // Partial sync words in the garbage must not confuse the scan.
    const std::vector<uint8_t> garbage = {0xED, 0xA1, 0x00, 0xED, 0xED, 0xA1, 0xDA, 0x02, 0x11};
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events, garbage)));
    expect_events(read_all(log.get()), events);
    EXPECT_EQ(log->next_event_number, -2);
}

TEST(EventlogRead, EmptyChannelAndPayloadAreTerminatedBuffers) {
    TempDir dir;
    const std::vector<Event> events = {make_event(0, 1, "", "")};
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    EventPtr e{tvk_eventlog_read_next_event(log.get())};
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel_length, 0);
    EXPECT_EQ(e->data_length, 0);
    ASSERT_NE(e->channel, nullptr);
    ASSERT_NE(e->data, nullptr);
    EXPECT_STREQ(e->channel, "");
    EXPECT_EQ(*static_cast<char *>(e->data), '\0');
    EXPECT_EQ(log->next_event_number, 1);
}

TEST(EventlogRead, StreamStandsJustAfterEachEvent) {
    TempDir dir;
    const std::vector<Event> events = {make_event(0, 1, "A", "12345"), make_event(1, 2, "BB", "")};
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    EventPtr first{tvk_eventlog_read_next_event(log.get())};
    EXPECT_EQ(ftello(log->file), 28 + 1 + 5);
    EventPtr second{tvk_eventlog_read_next_event(log.get())};
    EXPECT_EQ(ftello(log->file), 34 + 28 + 2);
}

// A log cut anywhere inside its last event yields exactly the events before
// it, and the counter shows how far the last read got.
TEST(EventlogRead, TruncatedLastEventIsNeverReturned) {
    const std::vector<Event> events = {make_event(10, 1, "CH", "payload-one"),
                                       make_event(20, 2, "CHAN", "payload-two")};
    const std::vector<uint8_t> whole = ostrel::serialise_log(events);
    const size_t second_start = 28 + 2 + 11;
    TempDir dir;
    for (size_t cut = second_start; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        LogPtr log = open_log(dir.write("log", part));
        expect_events(read_all(log.get()), {events[0]});
        // Once the header is complete the counter already holds the event's number.
        EXPECT_EQ(log->next_event_number, cut >= second_start + 28 ? 20 : 11);
    }
}

TEST(EventlogRead, RefusesImpossibleLengthsWithoutReading) {
    struct Case {
        int32_t channel_length;
        int32_t data_length;
    };
    for (const Case c : {Case{-1, 0}, Case{0, -1}, Case{INT32_MIN, 4}, Case{INT32_MAX, 0},
                         Case{0, INT32_MAX}}) {
        SCOPED_TRACE(std::to_string(c.channel_length) + "/" + std::to_string(c.data_length));
        std::vector<uint8_t> bytes;
        ostrel::append_raw_header(bytes, 5, 6, c.channel_length, c.data_length);
        const std::vector<Event> after = {make_event(6, 7, "NEXT", "x")};
        const std::vector<uint8_t> rest = ostrel::serialise_log(after);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        TempDir dir;
        LogPtr log = open_log(dir.write("log", bytes));
        EXPECT_EQ(tvk_eventlog_read_next_event(log.get()), nullptr);
        EXPECT_EQ(ftello(log->file), 28);
        // The reader resynchronises on the following event.
        expect_events(read_all(log.get()), after);
    }
}

// A damaged length that announces far more than the file holds fails like
// any short read: null, with the stream at the end of the file.
TEST(EventlogRead, PayloadLongerThanTheFileIsAShortRead) {
    for (const int32_t data_length : {1 << 20, INT32_MAX - 1}) {
        SCOPED_TRACE(data_length);
        std::vector<uint8_t> bytes;
        ostrel::append_raw_header(bytes, 1, 2, 3, data_length);
        bytes.insert(bytes.end(), {'a', 'b', 'c', 'x', 'y'});
        TempDir dir;
        LogPtr log = open_log(dir.write("log", bytes));
        EXPECT_EQ(tvk_eventlog_read_next_event(log.get()), nullptr);
        EXPECT_EQ(ftello(log->file), static_cast<off_t>(bytes.size()));
        EXPECT_EQ(log->next_event_number, 1);
    }
}

TEST(EventlogFreeEvent, AcceptsNull) { tvk_eventlog_free_event(nullptr); }

// Freed events lend their blocks to the next read. Whatever a caller does
// with an event's buffers, under the sanitizers and valgrind these must
// show no overlap, overrun, double free or leak.
class EventlogBlockReuse : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 12; ++i) {
            // Sizes that grow and shrink, so that a kept block is sometimes
            // too small for the next event; the last two are larger than
            // any block worth keeping.
            const size_t bytes = i < 10 ? size_t{1} << (i % 5 * 3) : size_t{100000} * i;
            std::string payload(bytes, static_cast<char>('a' + i));
            events_.push_back(make_event(i, i, std::string(static_cast<size_t>(i % 3 * 7), 'c'), payload));
        }
        path_ = dir_.write("log", ostrel::serialise_log(events_));
    }

    // Reads the log, copying each event before `release` (which frees it)
    // gets it.
    template <typename Release>
    std::vector<Event> read_each(Release release) {
        LogPtr log = open_log(path_);
        std::vector<Event> seen;
        while (tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(log.get())) {
            seen.push_back(copy_of(*e));
            release(e);
        }
        return seen;
    }

    TempDir dir_;
    std::vector<Event> events_;
    std::string path_;
};

// Every other event is held to the end, the others are freed at once: the
// held ones must be untouched by the reads that follow.
TEST_F(EventlogBlockReuse, EventsHeldWhileOthersAreFreedKeepTheirBytes) {
    LogPtr log = open_log(path_);
    std::vector<EventPtr> held;
    std::vector<Event> expected;
    for (size_t i = 0;; ++i) {
        EventPtr e{tvk_eventlog_read_next_event(log.get())};
        if (!e) break;
        if (i % 2 == 0) {
            expected.push_back(events_[i]);
            held.push_back(std::move(e));
        }
    }
    std::vector<Event> kept;
    for (const EventPtr &e : held) kept.push_back(copy_of(*e));
    expect_events(kept, expected);
}

TEST_F(EventlogBlockReuse, BuffersTakenOutAndFreedByTheCaller) {
    expect_events(read_each([](tvk_eventlog_event_t *e) {
                      const int32_t length = e->data_length;
                      void *payload = std::exchange(e->data, nullptr);
                      char *channel = std::exchange(e->channel, nullptr);
                      tvk_eventlog_free_event(e);
                      // The taken blocks are ordinary allocations, still
                      // intact after the event is gone.
                      EXPECT_EQ(static_cast<const char *>(payload)[length], '\0');
                      std::free(payload);
                      std::free(channel);
                  }),
                  events_);
}

TEST_F(EventlogBlockReuse, ASmallerBufferPutInByTheCallerIsNotOverrun) {
    expect_events(read_each([](tvk_eventlog_event_t *e) {
                      // A caller keeps the payload and leaves a one-byte
                      // block behind, without correcting the lengths.
                      std::free(e->data);
                      e->data = std::malloc(1);
                      std::free(e->channel);
                      e->channel = static_cast<char *>(std::malloc(1));
                      tvk_eventlog_free_event(e);
                  }),
                  events_);
}

// An event held by a thread-local made before the reader kept anything is
// freed after the reader has released its blocks at thread exit: it must go
// back to the allocator (the leak checks of the sanitizer and valgrind runs
// would report it otherwise).
TEST_F(EventlogBlockReuse, EventFreedAfterTheThreadsReleaseIsNotKept) {
    std::thread([this] {
        thread_local EventPtr held_to_thread_exit;
        LogPtr log = open_log(path_);
        held_to_thread_exit.reset(tvk_eventlog_read_next_event(log.get()));
        EventPtr freed_first{tvk_eventlog_read_next_event(log.get())};
        ASSERT_NE(held_to_thread_exit, nullptr);
        ASSERT_NE(freed_first, nullptr);
    }).join();
}

TEST_F(EventlogBlockReuse, EventsFreedOnAnotherThread) {
    LogPtr log = open_log(path_);
    std::vector<tvk_eventlog_event_t *> read;
    while (tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(log.get())) read.push_back(e);
    ASSERT_EQ(read.size(), events_.size());
    std::thread([&read] {
        for (tvk_eventlog_event_t *e : read) tvk_eventlog_free_event(e);
    }).join();
    LogPtr again = open_log(path_);
    expect_events(read_all(again.get()), events_);
}

TEST(EventlogInternal, FreadLeavesResultOnShortRead) {
    TempDir dir;
    const std::string path = dir.write("bytes", ostrel::test::hex_bytes("FF FF FF FE 80 00 00 00 00 00 00 01 AA"));
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int32_t v32 = 0;
    EXPECT_EQ(fread32(f, &v32), 0);
    EXPECT_EQ(v32, -2);
    int64_t v64 = 0;
    EXPECT_EQ(fread64(f, &v64), 0);
    EXPECT_EQ(v64, INT64_MIN + 1);
    v32 = 42;
    EXPECT_EQ(fread32(f, &v32), -1);
    EXPECT_EQ(v32, 42);
    std::fclose(f);
}

// Seeking ---------------------------------------------------------------

// Events of equal size at times 0, 10, 20, ...
std::vector<Event> evenly_timed(int n, size_t payload_bytes) {
    std::vector<Event> events;
    for (int i = 0; i < n; ++i)
        events.push_back(Event{100 + i, 10 * i, "C", std::vector<uint8_t>(payload_bytes, 0x55)});
    return events;
}

TEST(EventlogSeek, EmptyFileFails) {
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ""));
    EXPECT_EQ(tvk_eventlog_seek_to_timestamp(log.get(), 0), -1);
}

TEST(EventlogSeek, ExactTimeThenReadsFollowInFileOrder) {
    const std::vector<Event> events = evenly_timed(64, 40);
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    for (int target : {5, 31, 32, 63}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(tvk_eventlog_seek_to_timestamp(log.get(), 10 * target), 0);
        EXPECT_EQ(log->next_event_number, 100 + target);
        const std::vector<Event> rest = read_all(log.get());
        expect_events(rest, std::vector<Event>(events.begin() + target, events.end()));
    }
}

// A probe never lands on the first byte of the file, so the first event is
// not found: the search ends on the second, the same event found twice.
TEST(EventlogSeek, FirstEventTimeEndsOnTheSecondEvent) {
    const std::vector<Event> events = evenly_timed(64, 40);
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    ASSERT_EQ(tvk_eventlog_seek_to_timestamp(log.get(), 0), 0);
    EXPECT_EQ(log->next_event_number, 101);
}

TEST(EventlogSeek, BetweenTimesStopsNearTheRequestedTime) {
    const std::vector<Event> events = evenly_timed(100, 20);
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    ASSERT_EQ(tvk_eventlog_seek_to_timestamp(log.get(), 555), 0);
    EventPtr e{tvk_eventlog_read_next_event(log.get())};
    ASSERT_NE(e, nullptr);
    EXPECT_GE(e->timestamp, 540);
    EXPECT_LE(e->timestamp, 570);
}

TEST(EventlogSeek, LargeLastEventWithoutSyncBytesFails) {
    std::vector<Event> events = evenly_timed(4, 10);
    events.push_back(Event{200, 1000, "BIG", std::vector<uint8_t>(4000, 0x00)});
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    EXPECT_EQ(tvk_eventlog_seek_to_timestamp(log.get(), 0), -1);
}

TEST(EventlogSeek, SyncBytesInsideAPayloadAreTakenForAnEvent) {
    // The only event's payload holds a fake header at time 7 near the
    // middle of the file, where the first probe lands before it.
    std::vector<uint8_t> fake;
    ostrel::append_raw_header(fake, 999, 7, 0, 0);
    std::vector<uint8_t> payload(200, 0x00);
    payload.insert(payload.begin() + 100, fake.begin(), fake.end());
    const std::vector<Event> events = {Event{1, 5, "X", payload}};
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    ASSERT_EQ(tvk_eventlog_seek_to_timestamp(log.get(), 7), 0);
    EXPECT_EQ(log->next_event_number, 999);
    EXPECT_EQ(ftello(log->file), 28 + 1 + 100);
}

TEST(EventlogSeek, NegativeTimeOfTheProbedEventFails) {
    const std::vector<Event> events = {make_event(0, -10, "A", "x"), make_event(1, -5, "A", "y")};
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    EXPECT_EQ(tvk_eventlog_seek_to_timestamp(log.get(), -5), -1);
}

// The bisection as the stream's own time probe runs it: what the seek
// returns, where it leaves the stream and the event number must all be
// the same whatever reads the probes' bytes.
struct SeekOutcome {
    int result;
    off_t position;
    int64_t next_event_number;
    bool operator==(const SeekOutcome &) const = default;
};

SeekOutcome seek_by_stream_probes(tvk_eventlog_t *log, int64_t timestamp) {
    const auto outcome = [log](int result) { return SeekOutcome{result, ftello(log->file), log->next_event_number}; };
    fseeko(log->file, 0, SEEK_END);
    const double length = static_cast<double>(ftello(log->file));
    double lo = 0, hi = 1, prev = -1;
    for (;;) {
        fseeko(log->file, static_cast<off_t>(length * ((lo + hi) * 0.5)), SEEK_SET);
        const int64_t time = get_event_time(log);
        if (time < 0) return outcome(-1);
        const double f = static_cast<double>(ftello(log->file)) / length;
        if (f > hi || f < lo || lo >= hi || std::fabs(f - prev) < 1e-12 || time == timestamp) return outcome(0);
        (time < timestamp ? lo : hi) = f;
        prev = f;
    }
}

TEST(EventlogSeek, EndsWhereTheStreamsOwnProbesWouldEnd) {
    // Events of many sizes (some larger than a probe's read, some sync
    // words across its edges), garbage between them, a fake header inside
    // a payload, a negative time and a cut-off end.
    std::mt19937 random(11);
    std::vector<uint8_t> bytes;
    int64_t time = 0;
    for (int i = 0; i < 400; ++i) {
        const size_t size = i % 37 == 0 ? 9000 + random() % 5000 : random() % 1500;
        std::vector<uint8_t> payload(size);
        for (uint8_t &b : payload) b = static_cast<uint8_t>(random());
        if (i == 123) ostrel::append_raw_header(payload, 777, 5000, 0, 0);
        if (i % 11 == 0) bytes.insert(bytes.end(), random() % 9, 0xED);
        time += random() % 3;
        ostrel::append_event(bytes, i, i == 300 ? -1 : time, "C", payload);
    }
    bytes.resize(bytes.size() - 10);
    TempDir dir;
    const std::string path = dir.write("log", bytes);
    LogPtr seeking = open_log(path);
    LogPtr reference = open_log(path);
    for (int64_t target = -2; target <= time + 2; target += 7) {
        SCOPED_TRACE(target);
        const int result = tvk_eventlog_seek_to_timestamp(seeking.get(), target);
        const SeekOutcome got{result, ftello(seeking->file), seeking->next_event_number};
        ASSERT_EQ(got, seek_by_stream_probes(reference.get(), target));
        // The stream reads on from there as after any other positioning.
        EventPtr a{tvk_eventlog_read_next_event(seeking.get())};
        EventPtr b{tvk_eventlog_read_next_event(reference.get())};
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a) {
            EXPECT_EQ(a->event_number, b->event_number);
        }
    }
}

TEST(EventlogSeek, ASyncWordAcrossTheEdgeOfAProbesReadIsFound) {
    // The first probe lands at 15935, in the first payload; the second
    // event's sync word starts 4094 bytes on, across the end of the first
    // few KiB the probe reads.
    const std::vector<Event> events = {Event{1, 5, "C", std::vector<uint8_t>(20000, 0)},
                                       Event{2, 9, "C", std::vector<uint8_t>(11812, 0)}};
    TempDir dir;
    const std::string path = dir.write("log", ostrel::serialise_log(events));
    LogPtr log = open_log(path);
    LogPtr reference = open_log(path);
    const SeekOutcome expected = seek_by_stream_probes(reference.get(), 9);
    ASSERT_EQ(expected, (SeekOutcome{0, 20029, 2}));
    const int result = tvk_eventlog_seek_to_timestamp(log.get(), 9);
    EXPECT_EQ((SeekOutcome{result, ftello(log->file), log->next_event_number}), expected);
}

TEST(EventlogInternal, TimeProbeStandsOnTheSyncWord) {
    const std::vector<Event> events = evenly_timed(3, 10);
    TempDir dir;
    LogPtr log = open_log(dir.write("log", ostrel::serialise_log(events)));
    ASSERT_EQ(fseeko(log->file, 5, SEEK_SET), 0);
    EXPECT_EQ(get_event_time(log.get()), 10);
    EXPECT_EQ(ftello(log->file), 28 + 1 + 10);
    EXPECT_EQ(log->next_event_number, 101);
}

}  // namespace
