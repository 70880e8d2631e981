// The C++ header against the C calls it wraps: the same events, records,
// returns, configuration values and transforms; ownership under moves and
// exceptions; time windows; decoding by fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "config_fixture.h"
#include "lidar_logs.h"
#include "ostrel_tool.h"
#include "test_support.h"
// Last: the fixtures above name the C Config and the tool's own Event inside
// namespace ostrel, where the header's classes would be found instead.
// ostrel::Event is ambiguous below, so the header's is named by its inline
// namespace.
#include <ostrel_player/ostrel.hpp>

namespace {

using ostrel::test::capture;
using ostrel::test::TempDir;
using HppEvent = ostrel::v1::Event;

// What the C reader returns for an event.
struct Read {
    int64_t number;
    int64_t time;
    // A channel may contain zero bytes, so it is kept with its length and compared as a whole.
    std::string channel;
    std::vector<std::byte> data;
    bool operator==(const Read &) const = default;
};

// The event's channel and data are views that end with it. This makes copies, so the result can be
// compared after the loop has moved on.
Read read_of(const HppEvent &event) {
    return {event.number(), event.time(), std::string(event.channel()),
            std::vector<std::byte>(event.data().begin(), event.data().end())};
}

std::vector<Read> read_with_c(const std::string &path) {
    std::vector<Read> out;
    tvk_eventlog_t *log = tvk_eventlog_create(path.c_str(), "r");
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
    // next line leaves with an empty list.
    EXPECT_NE(log, nullptr);
    if (log == nullptr) return out;
    // A null event ends the reading, at the end of the file as well as at a record that cannot be
    // read. The list then holds what came before it.
    while (tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(log)) {
        const auto *data = static_cast<const std::byte *>(e->data);
        out.push_back({e->event_number, e->timestamp, std::string(e->channel, static_cast<size_t>(e->channel_length)),
                       std::vector<std::byte>(data, data + e->data_length)});
        // The event owns its channel and data, so both are copied before this call and not touched
        // after it.
        tvk_eventlog_free_event(e);
    }
    tvk_eventlog_destroy(log);
    return out;
}

// Events can only be moved, so a caller hands over the range, and reading it moves the underlying
// log forward.
std::vector<Read> read_all(ostrel::Events events) {
    std::vector<Read> out;
    for (const HppEvent &event : events) out.push_back(read_of(event));
    return out;
}

std::string small_drive_log(const TempDir &dir) {
    return dir.write("drive.log", ostrel::serialise_log(ostrel::test::small_drive_events()));
}

// The result only views the vector, which has to outlive its use.
std::span<const std::byte> bytes_of(const std::vector<uint8_t> &v) { return std::as_bytes(std::span(v)); }

// These ranges can be read in a single pass: going through one advances the log or the packet. The
// reference type below is not const, which is what lets a loop move an event out and keep it.
static_assert(std::ranges::input_range<ostrel::Events>);
static_assert(std::ranges::input_range<ostrel::Samples>);
static_assert(std::is_same_v<std::ranges::range_reference_t<ostrel::Events>, HppEvent &>);

// Events -----------------------------------------------------------------

TEST(OstrelHpp, EventsAreWhatTheCReaderReads) {
    TempDir dir;
    std::vector<uint8_t> bytes = ostrel::serialise_log(ostrel::test::small_drive_events());
    // Names that are not C strings, empty and binary payloads, then a
    // truncated event, where both readers stop.
    ostrel::append_event(bytes, 900, 7, std::string("nul\0name\xff", 9), {});
    const std::vector<uint8_t> binary = {0, 1, 0, 255, 0};
    ostrel::append_event(bytes, 901, 8, "", binary);
    ostrel::append_event(bytes, 902, 9, "CUT", std::vector<uint8_t>(100, 3));
    // The last 40 bytes of the 100-byte payload go, so the record named CUT has a whole header but
    // not all its data. Both readers must stop there and give 541 + 2 = 543 events.
    bytes.resize(bytes.size() - 40);
    const std::string path = dir.write("t.log", bytes);

    const std::vector<Read> expected = read_with_c(path);
    ASSERT_EQ(expected.size(), 543u);
    // This checks the reference itself. Index 541 is the first event added, and its nine bytes
    // include a zero, which a C string would have ended at.
    EXPECT_EQ(expected[541].channel, std::string("nul\0name\xff", 9));
    ostrel::Log log(path);
    EXPECT_EQ(read_all(log.events()), expected);
}

TEST(OstrelHpp, EventsGoOnFromWhereTheLogStands) {
    TempDir dir;
    const std::string path = small_drive_log(dir);
    const std::vector<Read> all = read_with_c(path);
    ostrel::Log log(path);
    // The C reader and the wrapper share one stream position. Three events taken through get() are
    // gone for the range that starts next.
    for (int i = 0; i < 3; ++i) tvk_eventlog_free_event(tvk_eventlog_read_next_event(log.get()));
    std::vector<Read> first_part;
    for (const HppEvent &event : log.events()) {
        first_part.push_back(read_of(event));
        // The break comes after the tenth event has been handled. The first part is therefore
        // events 3 to 12, and the second range has to begin at 13, with none repeated or lost.
        if (first_part.size() == 10) break;
    }
    // The event under the iterator when the loop broke was read: the next
    // range starts after it.
    const std::vector<Read> rest = read_all(log.events());
    EXPECT_EQ(first_part, std::vector<Read>(all.begin() + 3, all.begin() + 13));
    EXPECT_EQ(rest, std::vector<Read>(all.begin() + 13, all.end()));
}

TEST(OstrelHpp, EventsMovedOutOfTheLoopOutliveTheLog) {
    TempDir dir;
    const std::string path = small_drive_log(dir);
    std::vector<HppEvent> kept;
    {
        // The inner scope closes the log while the kept events live on. Their data must therefore
        // belong to the events and not to the reader.
        ostrel::Log log(path);
        for (HppEvent &event : log.events())
            if (event.number() % 7 == 0) kept.push_back(std::move(event));
    }
    const std::vector<Read> all = read_with_c(path);
    // The numbers start at 0 and rise by one, so the multiples of 7 count as 541 / 7 rounded up:
    // 78, from 0 to 539. For the same reason the kept event i is the one at index 7 * i.
    ASSERT_EQ(kept.size(), (all.size() + 6) / 7);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(read_of(kept[i]), all[7 * i]);
}

TEST(OstrelHpp, LogThatCannotBeOpenedThrowsWithItsPath) {
    TempDir dir;
    const std::string path = dir.file("missing.log");
    try {
        ostrel::Log log(path);
        FAIL() << "opened " << path;
    } catch (const ostrel::error &e) {
        EXPECT_EQ(e.call(), "tvk_eventlog_create");
        EXPECT_EQ(e.subject(), path);
        // The system's reason is part of the message, so the wrapper has to take errno before
        // another call can change it.
        EXPECT_EQ(std::string(e.what()), "tvk_eventlog_create: " + path + ": " + std::strerror(ENOENT));
    }
}

// Windows ----------------------------------------------------------------

std::vector<Read> inside(const std::vector<Read> &all, std::optional<int64_t> start, std::optional<int64_t> end) {
    std::vector<Read> out;
    // This is the plain reference for the windows: a scan of the whole list that keeps file order.
    // The start is included and the end is not, a missing bound excludes nothing, and an end at or
    // before the start selects nothing.
    for (const Read &r : all)
        if ((!start || r.time >= *start) && (!end || r.time < *end)) out.push_back(r);
    return out;
}

// Two to five events share each time of the small drive, of sizes from 150
// bytes to 1.2 KiB, so the bisection often lands inside a group of equal
// times.
TEST(OstrelHpp, WindowHoldsExactlyTheEventsInsideIt) {
    TempDir dir;
    const std::string path = small_drive_log(dir);
    const std::vector<Read> all = read_with_c(path);
    const int64_t t0 = ostrel::test::kDriveStart;
    const int64_t last = all.back().time;
    // First come the edge cases: no bounds, one bound, a start before the drive, a start on the
    // last time and one past it, an empty window and one whose end lies before its start. The last
    // two must give nothing and not fail.
    std::vector<ostrel::Window> windows = {
        {},
        {.start = t0},
        {.end = t0 + 15'000},
        {.start = t0 - 1'000'000, .end = t0 + 1},
        {.start = last},
        {.start = last + 1},
        {.start = t0 + 500'000, .end = t0 + 500'000},
        {.start = t0 + 600'000, .end = t0 + 300'000},
    };
    // Starts fall one microsecond before, on and after a multiple of 30 ms, where a mistake
    // between < and <= would show. A window of length 1 that starts on a time holds just the
    // events of that time; one that starts a microsecond earlier holds none of them.
    for (int64_t t = t0; t <= last; t += 30'000)
        for (int64_t offset : {-1, 0, 1})
            for (int64_t length : {1, 10'000, 45'001})
                windows.push_back({.start = t + offset, .end = t + offset + length});
    // One log for every window: each finds its events wherever the last
    // one left the stream.
    ostrel::Log log(path);
    for (const ostrel::Window &w : windows) {
        SCOPED_TRACE(testing::Message() << "window " << w.start.value_or(-1) << " to " << w.end.value_or(-1));
        EXPECT_EQ(read_all(log.events(w)), inside(all, w.start, w.end));
    }
}

TEST(OstrelHpp, WindowFindsTheEventsTheBisectionLandsBeyond) {
    TempDir dir;
    // The library's seek to any time up to 10 lands on C: its probes fall
    // inside the long event B.
    std::vector<uint8_t> bytes;
    ostrel::append_event(bytes, 0, 0, "A", std::vector<uint8_t>(4, 1));
    // The 3000 bytes of B fill most of the file, so a search by position seldom meets the start of
    // a record. With a start of 5, B and C are both due, and a seek that trusted its landing on C
    // would lose B.
    ostrel::append_event(bytes, 1, 5, "B", std::vector<uint8_t>(3000, 2));
    ostrel::append_event(bytes, 2, 10, "C", std::vector<uint8_t>(4, 1));
    const std::string path = dir.write("t.log", bytes);
    const std::vector<Read> all = read_with_c(path);
    ostrel::Log log(path);
    // The starts run from before the first time to past the last, through each value on and
    // between 0, 5 and 10. From 11 on nothing remains.
    for (int64_t start = -1; start <= 11; ++start)
        EXPECT_EQ(read_all(log.events({.start = start})), inside(all, start, std::nullopt)) << start;
}

TEST(OstrelHpp, WindowReadsOnlyNearItself) {
    TempDir dir;
    // A damaged header early on stops a reading from the start.
    std::vector<uint8_t> bytes;
    ostrel::append_event(bytes, 0, 0, "F", std::vector<uint8_t>(4, 1));
    // A data length of -5 makes a header that no reader can step over. If the window search read
    // from the beginning, it would end here and give no events.
    ostrel::append_raw_header(bytes, 1, 1, 1, -5);
    // Number and time are equal, so the window from 500 to 505 must hold exactly 500 to 504.
    for (int i = 2; i < 2000; ++i) ostrel::append_event(bytes, i, i, "X", std::vector<uint8_t>(4, 1));
    const std::string path = dir.write("t.log", bytes);
    ostrel::Log log(path);
    std::vector<int64_t> times;
    for (const HppEvent &event : log.events({.start = 500, .end = 505})) times.push_back(event.time());
    EXPECT_EQ(times, (std::vector<int64_t>{500, 501, 502, 503, 504}));
    // Reading stopped at the first event past the end, a quarter into the file.
    EXPECT_LT(std::ftell(log.get()->file), static_cast<long>(bytes.size()) / 3);
}

TEST(OstrelHpp, WindowToleranceCoversEventsOutOfTimeOrder) {
    TempDir dir;
    // File order lags time order by up to 25 ticks.
    const std::vector<int64_t> times = {100, 110, 90, 120, 130, 105, 140, 150, 125, 160, 170, 180};
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < times.size(); ++i)
        ostrel::append_event(bytes, static_cast<int64_t>(i), times[i], "E", std::vector<uint8_t>(50, 1));
    const std::string path = dir.write("t.log", bytes);
    const std::vector<Read> all = read_with_c(path);
    ostrel::Log log(path);
    // The first end equals the start, so empty windows are tried too. The expected lists are in
    // file order: the tolerance widens what is read, but sorts nothing and lets no event outside
    // the window through.
    for (int64_t start = 80; start <= 190; start += 5)
        for (int64_t end = start; end <= 200; end += 15)
            EXPECT_EQ(read_all(log.events({.start = start, .end = end, .tolerance = 25})), inside(all, start, end))
                << start << " to " << end;

    struct Case {
        int64_t tolerance;
        std::vector<int64_t> times;
    };
    // Without a tolerance reading stops at 130, the first event at or past
    // the end, so 105 and 125 are never seen; with 10 it reads on past 130
    // to the 105 and stops at 140; with 30 it reaches the 125.
    for (const Case &c :
         {Case{0, {100, 110, 120}}, Case{10, {100, 110, 120, 105}}, Case{30, {100, 110, 120, 105, 125}}}) {
        // The event at 90 is passed over in each case, since it lies before the start. The others
        // come in file order, so 105 follows 120.
        std::vector<int64_t> got;
        for (const HppEvent &event : log.events({.start = 100, .end = 130, .tolerance = c.tolerance}))
            got.push_back(event.time());
        EXPECT_EQ(got, c.times) << c.tolerance;
    }
}

// Records ----------------------------------------------------------------

void expect_same(const tvktypes_pose_t &c, const ostrel::Pose &r) {
    // Both sides decode the same bytes, so the values are compared exactly, here and in the
    // overloads below. A rounding allowance would only hide a wrong field.
    EXPECT_EQ(r.timestamp(), c.timestamp);
    EXPECT_TRUE(std::ranges::equal(r.position(), c.position));
    EXPECT_TRUE(std::ranges::equal(r.velocity(), c.velocity));
    EXPECT_TRUE(std::ranges::equal(r.orientation(), c.orientation));
    EXPECT_TRUE(std::ranges::equal(r.angular_rate(), c.angular_rate));
    EXPECT_TRUE(std::ranges::equal(r.acceleration(), c.acceleration));
}

void expect_same(const tvktypes_gps_to_local_t &c, const ostrel::GpsToLocal &r) {
    EXPECT_EQ(r.timestamp(), c.timestamp);
    EXPECT_TRUE(std::ranges::equal(r.local_position(), c.local_position));
    EXPECT_TRUE(std::ranges::equal(r.gps_fix(), c.gps_fix));
    // The covariance is a 4 by 4 matrix and is compared row by row, so rows and columns exchanged
    // would be noticed.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::ranges::equal(r.gps_covariance()[i], c.gps_covariance[i]));
}

void expect_same(const tvktypes_image_t &c, const ostrel::Image &r) {
    EXPECT_EQ(r.timestamp(), c.timestamp);
    EXPECT_EQ(r.width(), c.width);
    EXPECT_EQ(r.height(), c.height);
    EXPECT_EQ(r.stride(), c.stride);
    EXPECT_EQ(r.pixel_format(), c.pixel_format);
    // The comparison includes the length: a view longer or shorter than data_size fails even when
    // the shared bytes agree.
    EXPECT_TRUE(std::ranges::equal(r.data(), std::span(c.data, static_cast<size_t>(c.data_size))));
}

void expect_same(const tvktypes_laser_t &c, const ostrel::Laser &r) {
    EXPECT_EQ(r.timestamp(), c.timestamp);
    // Ranges and intensities have separate counts, and each view must use its own.
    EXPECT_TRUE(std::ranges::equal(r.ranges(), std::span(c.ranges, static_cast<size_t>(c.range_count))));
    EXPECT_TRUE(
        std::ranges::equal(r.intensities(), std::span(c.intensities, static_cast<size_t>(c.intensity_count))));
    EXPECT_EQ(r.first_angle(), c.first_angle);
    EXPECT_EQ(r.angle_step(), c.angle_step);
}

void expect_same(const tvktypes_velodyne_t &c, const ostrel::Velodyne &r) {
    EXPECT_EQ(r.timestamp(), c.timestamp);
    EXPECT_TRUE(std::ranges::equal(r.data(), std::span(c.data, static_cast<size_t>(c.data_length))));
}

// The C decode of one type beside decode<R> and decode_any on one payload;
// `index` when the C decode takes the payload, else 0.
template <typename R>
size_t check_decode(std::span<const std::byte> payload, int (*decode)(const void *, int, int, typename R::c_type *),
                    int (*cleanup)(typename R::c_type *), const ostrel::Message &any, size_t index) {
    // The record starts as zeros because cleanup runs below even after a failed decode. Arrays the
    // decoder never reached are then null pointers and not random ones.
    typename R::c_type c{};
    const bool decoded = decode(payload.data(), 0, static_cast<int>(payload.size()), &c) >= 0;
    const std::optional<R> record = ostrel::decode<R>(payload);
    EXPECT_EQ(record.has_value(), decoded);
    // The variant must hold this type exactly when the C decoder takes the payload. This also
    // catches a payload that two types would accept, since the variant can hold only one of them.
    EXPECT_EQ(std::holds_alternative<R>(any), decoded);
    if (record && decoded) expect_same(c, *record);
    if (decoded && std::holds_alternative<R>(any)) expect_same(c, std::get<R>(any));
    // The C record owns its arrays, so it is released only after the comparisons that read them.
    cleanup(&c);
    return decoded ? index : 0;
}

// The variant index of the one type that decodes the payload, or 0.
size_t check_every_type(std::span<const std::byte> payload) {
    const ostrel::Message any = ostrel::decode_any(payload);
    // At most one type should take a payload, so the sum is that type's index: a laser gives 0 + 0
    // + 0 + 4 + 0 = 4. When none takes it the sum is 0, the index of the variant's empty
    // alternative.
    const size_t index =
        check_decode<ostrel::Pose>(payload, tvktypes_pose_t_decode, tvktypes_pose_t_decode_cleanup, any, 1) +
        check_decode<ostrel::GpsToLocal>(payload, tvktypes_gps_to_local_t_decode,
                                         tvktypes_gps_to_local_t_decode_cleanup, any, 2) +
        check_decode<ostrel::Image>(payload, tvktypes_image_t_decode, tvktypes_image_t_decode_cleanup, any, 3) +
        check_decode<ostrel::Laser>(payload, tvktypes_laser_t_decode, tvktypes_laser_t_decode_cleanup, any, 4) +
        check_decode<ostrel::Velodyne>(payload, tvktypes_velodyne_t_decode, tvktypes_velodyne_t_decode_cleanup,
                                       any, 5);
    EXPECT_EQ(any.index(), index);
    return index;
}

TEST(OstrelHpp, RecordsAreWhatTheCDecodersDecode) {
    TempDir dir;
    ostrel::Log log(small_drive_log(dir));
    // Slot 0 counts payloads of no known type and 1 to 5 the record types. The check after the
    // loop keeps the test from passing on a drive that lacks one of them.
    std::array<int, 6> seen{};
    for (const HppEvent &event : log.events()) {
        ++seen[check_every_type(event.data())];
        // The event's own overloads.
        EXPECT_EQ(ostrel::decode_any(event).index(), ostrel::decode_any(event.data()).index());
        EXPECT_EQ(ostrel::decode<ostrel::Pose>(event).has_value(),
                  ostrel::decode<ostrel::Pose>(event.data()).has_value());
    }
    // The NOTES event and every type.
    for (int count : seen) EXPECT_GT(count, 0);
}

std::vector<uint8_t> laser_payload() {
    float ranges[2] = {1.5f, 2.5f};
    float intensities[2] = {10, 20};
    // The message points at the two local arrays, and the encoder copies them into the vector
    // before they go out of scope. The test that damages this payload relies on there being
    // exactly two ranges.
    const tvktypes_laser_t scan{5, 2, ranges, 2, intensities, -1.0f, 0.5f};
    return ostrel::test::encode_message(scan, tvktypes_laser_t_encoded_size, tvktypes_laser_t_encode);
}

TEST(OstrelHpp, PayloadsThatDoNotDecodeAreMonostate) {
    tvktypes_pose_t pose{};
    pose.orientation[0] = 1;
    const std::vector<uint8_t> pose_bytes =
        ostrel::test::encode_message(pose, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode);
    // The ranges are allocated before the negative intensity count is read.
    std::vector<uint8_t> negative_count = laser_payload();
    // The intensity count starts at byte 28: eight of fingerprint, eight of timestamp, four of
    // range count and two ranges of four bytes. Four bytes of 0xff make it -1. The decode fails
    // halfway, and what it had already allocated must still be released.
    std::fill_n(negative_count.begin() + 28, 4, 0xff);
    std::vector<uint8_t> pixels(64, 9);
    const tvktypes_image_t image{1, 8, 8, 8, 0, 64, pixels.data()};
    std::vector<uint8_t> short_image =
        ostrel::test::encode_message(image, tvktypes_image_t_encoded_size, tvktypes_image_t_encode);
    // Sixty bytes cannot hold even the 64 pixels, so the image's data ends early while the fields
    // before it are whole.
    short_image.resize(60);
    const std::string note = "tyre pressure checked";
    // The pose is cut inside its fingerprint at 7 bytes, right after it at 8, and one byte before
    // its end. The note has no fingerprint at all and must not be taken for a record.
    const std::vector<std::vector<uint8_t>> payloads = {
        {},
        std::vector<uint8_t>(pose_bytes.begin(), pose_bytes.begin() + 7),
        std::vector<uint8_t>(pose_bytes.begin(), pose_bytes.begin() + 8),
        std::vector<uint8_t>(pose_bytes.begin(), pose_bytes.end() - 1),
        negative_count,
        short_image,
        std::vector<uint8_t>(note.begin(), note.end()),
    };
    for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(check_every_type(bytes_of(payloads[i])), 0u) << i;
    // Bytes after a record are not read.
    std::vector<uint8_t> longer = laser_payload();
    // The extra bytes do not prevent decoding: the laser is still recognised, with index 4.
    longer.resize(longer.size() + 10, 7);
    EXPECT_EQ(check_every_type(bytes_of(longer)), 4u);
}

// Lidar ------------------------------------------------------------------

static_assert(sizeof(velodyne_sample) == 9 * sizeof(double) + 2 * sizeof(int32_t), "compared as bytes: no padding");

// This gathers the samples of the C iterator and leaves in last the status that ended it. A packet
// of the wrong length gives no samples and -1, the same status as an ordinary end; a block with an
// unknown marker gives -2.
std::vector<velodyne_sample> samples_with_c(const velodyne_calib_t *calib, const std::vector<uint8_t> &packet,
                                            int *last) {
    std::vector<velodyne_sample> out;
    velodyne_decoder decoder;
    velodyne_sample sample;
    velodyne_decoder_init(calib, &decoder, packet.data(), static_cast<int>(packet.size()));
    while ((*last = velodyne_decoder_next(calib, &decoder, &sample)) == 0) out.push_back(sample);
    return out;
}

bool same_samples(const std::vector<velodyne_sample> &a, const std::vector<velodyne_sample> &b) {
    // Comparing bytes demands the same bits, stricter than comparing numbers: 0.0 and -0.0 would
    // differ, and equal NaNs would match. Lists of different length are unequal.
    return std::ranges::equal(std::as_bytes(std::span(a)), std::as_bytes(std::span(b)));
}

TEST(OstrelHpp, SamplesAreWhatTheCIteratorGives) {
    ostrel::Calibration calibration;
    velodyne_calib_t *reference = velodyne_calib_create();
    // The two tables have to start out equal, or later differences between samples could come from
    // the calibration and not from the iteration.
    ASSERT_EQ(std::memcmp(calibration.get(), reference, sizeof *reference), 0);
    std::vector<uint8_t> unknown_block = ostrel::test::lidar_packet(3);
    // Only the low byte of the fourth block's marker changes, which turns it into the ee12 of the
    // expected message. The three blocks before it are still decoded, and at 32 samples each they
    // give the 96.
    unknown_block[300] = 0x12;
    struct Case {
        const char *label;
        std::vector<uint8_t> packet;
        size_t samples;
        bool refused;
        // This is what one reading prints. The capture below covers both readers, so the text is
        // expected twice.
        std::string printed;
    };
    // A full packet has 12 blocks of 32 samples, hence 384. Returns without an echo are counted as
    // well: the iterator leaves it to its user to drop them.
    const std::vector<Case> cases = {
        {"all returns", ostrel::test::lidar_packet(57), 384, false, ""},
        {"one return a block", ostrel::test::packet_at(9000, 5000), 384, false, ""},
        {"no echo", ostrel::test::packet_at(35999, 0), 384, false, ""},
        {"short", std::vector<uint8_t>(1205, 0), 0, true, "velodyne: bad len 1205\n"},
        {"unknown fourth block", unknown_block, 96, true, "Unknown velodyne magic ee12\n"},
    };
    // The default table, then one with a laser moved and precomputed again.
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.label << ", round " << round);
            int last = 0;
            std::vector<velodyne_sample> expected;
            std::vector<velodyne_sample> got;
            bool refused = false;
            const ostrel::test::Output printed = capture([&] {
                expected = samples_with_c(reference, c.packet, &last);
                ostrel::Samples samples = ostrel::samples(calibration, c.packet);
                for (const velodyne_sample &s : samples) got.push_back(s);
                // The question comes after the loop because a bad block is noticed only when the
                // iteration reaches it.
                refused = samples.refused();
            });
            EXPECT_EQ(got.size(), c.samples);
            EXPECT_TRUE(same_samples(got, expected));
            EXPECT_EQ(refused, c.refused);
            // The C status does not tell a short packet from a finished one, as both give -1. Only
            // refused() separates them, which is why it is checked apart.
            EXPECT_EQ(last, c.refused && c.samples > 0 ? -2 : -1);
            EXPECT_EQ(printed.out, c.printed + c.printed);
        }
        // Both tables get the same change, and both are precomputed again afterwards, because the
        // samples are worked out from derived values that would otherwise still belong to the old
        // elevation.
        for (velodyne_calib_t *calib : {calibration.get(), reference}) calib->lasers[5].elevation += 0.25;
        calibration.precompute();
        velodyne_calib_precompute(reference);
        ASSERT_EQ(std::memcmp(calibration.get(), reference, sizeof *reference), 0);
    }
    std::free(reference);
}

TEST(OstrelHpp, SamplesOfADecodedPacket) {
    TempDir dir;
    ostrel::Log log(small_drive_log(dir));
    const ostrel::Calibration calibration;
    size_t packets = 0;
    for (const HppEvent &event : log.events()) {
        const std::optional<ostrel::Velodyne> packet = ostrel::decode<ostrel::Velodyne>(event);
        if (!packet) continue;
        ++packets;
        // The C helper takes a vector, so the record's view is copied for it, while the wrapper
        // reads the packet in place.
        const std::vector<uint8_t> bytes(packet->data().begin(), packet->data().end());
        int last = 0;
        std::vector<velodyne_sample> got;
        for (const velodyne_sample &s : ostrel::samples(calibration, *packet)) got.push_back(s);
        ASSERT_TRUE(same_samples(got, samples_with_c(calibration.get(), bytes, &last)));
    }
    // The loop skips whatever is not a lidar packet, so without this count it would also pass when
    // none was decoded.
    EXPECT_EQ(packets, 200u);
}

// Configuration ----------------------------------------------------------

constexpr const char *kValues = R"(
n = 42;
hex = 0x1f;
word = abc;
x = 2.5;
yes = YES;
zero = 0;
maybe = maybe;
s = "hello world";
none = [];
ints = [1, 2, 3];
mixed = [1, two, 3];
doubles = [0.5, -1000.25];
bools = [true, no, 1];
names = [alpha, "beta gamma"];
c { inner = 7; deeper { leaf = 1; } }
)";

// One row asks for one key as type T. An empty expectation can mean two things, and warns tells
// them apart: a value that is there but does not convert prints a message, while a missing key
// stays silent.
template <typename T>
struct Row {
    const char *key;
    std::optional<T> expected;
    bool warns = false;  // the library's conversion message on stderr
};

template <typename T>
void check_rows(const ostrel::Config &config, const std::vector<Row<T>> &rows) {
    for (const Row<T> &row : rows) {
        std::optional<T> got;
        const ostrel::test::Output printed = capture([&] { got = config.template get<T>(row.key); });
        EXPECT_EQ(got, row.expected) << row.key;
        // The message must appear exactly when it is expected, so a getter that became noisy over
        // a missing key would fail as much as one that hid a bad value.
        EXPECT_EQ(printed.err.empty(), !row.warns) << row.key << ": " << printed.err;
        EXPECT_EQ(printed.out, "") << row.key;
    }
}

TEST(OstrelHpp, ConfigGettersGiveValuesOrNullopt) {
    const ostrel::Config config = ostrel::Config::parse(kValues);
    // Asked for a single value, an array gives its first element, so ints yields 1, and an empty
    // array yields nothing. The hexadecimal 0x1f is 31. The value 2.5 is refused as an integer and
    // not cut to 2, and a group such as c has no value of its own.
    check_rows<int>(config, {{"n", 42},
                             {"hex", 31},
                             {"c.n", 42},  // inherited from the top level
                             {"c.inner", 7},
                             {"ints", 1},
                             {"x", std::nullopt, true},
                             {"word", std::nullopt, true},
                             {"missing", std::nullopt},
                             {"c", std::nullopt},
                             {"none", std::nullopt},
                             {"nothing.n", std::nullopt}});
    check_rows<double>(config, {{"x", 2.5}, {"n", 42.0}, {"doubles", 0.5}, {"word", std::nullopt, true},
                                {"missing", std::nullopt}, {"c", std::nullopt}});
    // YES and 0 are accepted as truth values, but 42 is not: it counts as a failed conversion and
    // not as true.
    check_rows<bool>(config, {{"yes", true}, {"zero", false}, {"bools", true}, {"n", std::nullopt, true},
                              {"maybe", std::nullopt, true}, {"missing", std::nullopt}});
    check_rows<std::string>(config, {{"s", "hello world"}, {"word", "abc"}, {"names", "alpha"}, {"n", "42"},
                                     {"missing", std::nullopt}, {"c", std::nullopt}, {"none", std::nullopt}});
    // A single value reads as a list of one, and an empty array as an empty list, which differs
    // from a missing key. One element that does not convert spoils the whole: mixed gives no
    // partial list.
    check_rows<std::vector<int>>(config, {{"ints", std::vector<int>{1, 2, 3}},
                                          {"n", std::vector<int>{42}},
                                          {"none", std::vector<int>{}},
                                          {"mixed", std::nullopt, true},
                                          {"missing", std::nullopt},
                                          {"c", std::nullopt}});
    check_rows<std::vector<double>>(config,
                                    {{"doubles", std::vector<double>{0.5, -1000.25}}, {"names", std::nullopt, true}});
    // The first element of ints would do as a truth value, but 2 does not, so the list is refused.
    check_rows<std::vector<bool>>(config,
                                  {{"bools", std::vector<bool>{true, false, true}}, {"ints", std::nullopt, true}});
    check_rows<std::vector<std::string>>(config, {{"names", std::vector<std::string>{"alpha", "beta gamma"}},
                                                  {"ints", std::vector<std::string>{"1", "2", "3"}},
                                                  {"none", std::vector<std::string>{}},
                                                  {"c", std::nullopt}});
    EXPECT_TRUE(config.has("c.deeper.leaf"));
    EXPECT_TRUE(config.has("c.deeper"));
    // Inheritance goes from outer groups to inner ones, never the other way: c does not see the
    // leaf inside deeper.
    EXPECT_FALSE(config.has("c.leaf"));
}

TEST(OstrelHpp, ConfigSubkeysInOrder) {
    const ostrel::Config config = ostrel::Config::parse(kValues);
    // The C call returns an array that ends with a null pointer and belongs to the caller. The
    // names are copied before it is freed.
    char **top = config_get_subkeys(config.get(), "");
    std::vector<std::string> expected;
    for (char **name = top; *name != nullptr; ++name) expected.emplace_back(*name);
    config_str_array_free(top);
    // The group c counts as one of the 15 names; the keys inside it do not.
    EXPECT_EQ(expected.size(), 15u);
    EXPECT_EQ(config.subkeys(), expected);
    EXPECT_EQ(config.subkeys("c"), (std::vector<std::string>{"inner", "deeper"}));
    // A key without subkeys gives an empty list and a key that does not exist gives none, so a
    // caller can tell the two apart.
    EXPECT_EQ(config.subkeys("c.deeper.leaf"), std::vector<std::string>{});
    EXPECT_EQ(config.subkeys("c.missing"), std::nullopt);
}

TEST(OstrelHpp, ConfigFromAFileIsTheSameAsFromText) {
    TempDir dir;
    const ostrel::Config from_file = ostrel::Config::load(dir.write("values.cfg", std::string_view(kValues)));
    const ostrel::Config from_text = ostrel::Config::parse(kValues);
    EXPECT_EQ(from_file.subkeys(), from_text.subkeys());
    for (const char *key : {"names", "ints", "c.deeper.leaf", "s"})
        EXPECT_EQ(from_file.get<std::vector<std::string>>(key), from_text.get<std::vector<std::string>>(key));
    // Empty text is a valid configuration without keys, equal to a default one, and not an error.
    EXPECT_EQ(ostrel::Config::parse("").subkeys(), std::vector<std::string>{});
    EXPECT_EQ(ostrel::Config().subkeys(), std::vector<std::string>{});
}

TEST(OstrelHpp, ConfigFailuresThrowWithTheCallAndPath) {
    TempDir dir;
    const std::string bad = dir.write("bad.cfg", std::string_view("a = ;\n"));
    struct Case {
        std::function<void()> run;
        std::string call;
        std::string subject;
        // This is the parser's own message, which the library prints besides the exception. It is
        // empty when the file cannot even be opened. The text parsed from memory is reported under
        // the name passed with it.
        std::string printed;
    };
    const std::vector<Case> cases = {
        {[&] { ostrel::Config::load(dir.file("missing.cfg")); }, "fopen", dir.file("missing.cfg"), ""},
        {[&] { ostrel::Config::load(bad); }, "config_parse_file", bad,
         "bad.cfg:1 Error: unexpected token \";\", expected right-hand side\n"},
        {[] { ostrel::Config::parse("k = [1 2];", "inline.cfg"); }, "config_parse_file", "inline.cfg",
         "inline.cfg:1 Error: unexpected token \"2\", expected comma or end of array\n"},
    };
    for (const Case &c : cases) {
        // The checks on the exception run only inside the handler, so without this flag a call
        // that threw nothing would pass unnoticed.
        bool thrown = false;
        const ostrel::test::Output printed = capture([&] {
            try {
                c.run();
            } catch (const ostrel::error &e) {
                thrown = true;
                EXPECT_EQ(e.call(), c.call);
                EXPECT_EQ(e.subject(), c.subject);
                EXPECT_NE(std::string(e.what()).find(c.call + ": " + c.subject + ": "), std::string::npos) << e.what();
            }
        });
        EXPECT_TRUE(thrown) << c.subject;
        EXPECT_EQ(printed.err, c.printed);
    }
}

constexpr const char *kCalibration = R"(
calibration {
    roof { position = [0.5, 0, 1.6]; rpy = [0, 2, 90]; relative_to = body; }
    velodyne { position = [0.2, 0, 0.3]; orientation = [0.9238795, 0, 0, 0.3826834]; relative_to = roof; }
    laser { position = [1.5, 0, 0.4]; angleaxis = [0.3, 0, 0, 1]; relative_to = body; }
    loose { position = [1, 2, 3]; rpy = [0, 0, 0]; }
    dangling { position = [1, 2, 3]; rpy = [0, 0, 0]; relative_to = nowhere; }
    unplaced { rpy = [0, 0, 0]; relative_to = body; }
    short { position = [1, 2, 3]; orientation = [1, 0, 0]; relative_to = body; }
}
)";

TEST(OstrelHpp, SensorToLocalIsTheCTransform) {
    const ostrel::Config config = ostrel::Config::parse(kCalibration);
    std::vector<tvktypes_pose_t> poses = {ostrel::test::pose_of(0, 0, 0), ostrel::test::pose_of(5, 12.5, 0.7),
                                          ostrel::test::pose_of(6, -3, -2.9)};
    // A height that is not zero makes the third component of the position count as well.
    poses[2].position[2] = 0.4;
    // The three sensors give their rotation in three ways: angles, a quaternion, and an angle with
    // an axis. The velodyne is placed relative to the roof and not the body, so its transform goes
    // through two steps.
    for (const char *sensor : {"roof", "velodyne", "laser"}) {
        for (const tvktypes_pose_t &pose : poses) {
            ostrel::Matrix expected;
            ASSERT_EQ(config_util_sensor_to_local_with_pose(config.get(), sensor, expected.data(), &pose), 0);
            EXPECT_EQ(config.sensor_to_local(sensor, pose), expected) << sensor;
        }
    }
    // The same through a decoded pose.
    const std::vector<uint8_t> bytes =
        ostrel::test::encode_message(poses[1], tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode);
    const std::optional<ostrel::Pose> pose = ostrel::decode<ostrel::Pose>(bytes_of(bytes));
    ASSERT_TRUE(pose);
    // A decoded pose goes through an overload of its own, and must give the same matrix as the
    // plain C record it was encoded from.
    EXPECT_EQ(config.sensor_to_local("velodyne", *pose), config.sensor_to_local("velodyne", poses[1]));
}

// Each of these would end the process (a relative_to missing everywhere)
// or fail in the C function; none may print the fatal message.
TEST(OstrelHpp, SensorToLocalOfAnUnplaceableSensorIsNullopt) {
    const ostrel::Config config = ostrel::Config::parse(kCalibration);
    const tvktypes_pose_t pose = ostrel::test::pose_of(5, 1, 0.3);
    // In order: no relative_to, one that names nothing, no position, a quaternion of three
    // numbers, and a sensor that is not listed. The last name is ten characters with a zero
    // inside: passed on as a C string it would read as velodyne, which can be placed, so the
    // wrapper has to refuse it.
    for (const std::string &sensor :
         {std::string("loose"), std::string("dangling"), std::string("unplaced"), std::string("short"),
          std::string("absent"), std::string("velodyne\0x", 10)}) {
        std::optional<ostrel::Matrix> m;
        const ostrel::test::Output printed = capture([&] { m = config.sensor_to_local(sensor, pose); });
        EXPECT_EQ(m, std::nullopt) << sensor;
        EXPECT_EQ(printed.out, "") << sensor;
    }
}

// Camera -----------------------------------------------------------------

TEST(OstrelHpp, CameraIsTheCModel) {
    // The paired values differ from each other, 220 and 210, 161 and 119, 0.01 and -0.02, so two
    // arguments exchanged on the way to the C function would change the results.
    const ostrel::CameraModel model{.width = 320,
                                    .height = 240,
                                    .focal_length_x = 220,
                                    .focal_length_y = 210,
                                    .principal_x = 161,
                                    .principal_y = 119,
                                    .skew = 0.5,
                                    .position = {1, 2, 1.5},
                                    .orientation = {0.5, -0.5, 0.5, -0.5},
                                    .distortion_center_x = 0.01,
                                    .distortion_center_y = -0.02,
                                    .distortion_param = 0.9};
    const ostrel::Camera camera(model);
    _CamTrans *reference = camtrans_new_spherical(320, 240, 220, 210, 161, 119, 0.5, model.position.data(),
                                                  model.orientation.data(), 0.01, -0.02, 0.9);
    for (const std::array<double, 3> &point : std::vector<std::array<double, 3>>{
             {11, 2, 1.5}, {6, 4, 0}, {-5, 2, 1.5}, {1, 7, 1.5}}) {
        for (bool distort : {true, false}) {
            ostrel::Projection expected{};
            const bool projects = camtrans_project_point(reference, point.data(), distort, &expected.x,
                                                         &expected.y, &expected.depth) == 0;
            const std::optional<ostrel::Projection> got = camera.project(point, distort);
            // Both must agree on whether the point projects before the values are compared, and
            // this stops the test rather than read a projection that is not there.
            ASSERT_EQ(got.has_value(), projects) << point[0];
            if (!got) continue;
            EXPECT_EQ(got->x, expected.x);
            EXPECT_EQ(got->y, expected.y);
            EXPECT_EQ(got->depth, expected.depth);
        }
    }
    // A point on the camera's plane does not project.
    EXPECT_EQ(camera.project({1, 7, 1.5}), std::nullopt);
    // A corner, a pixel near the middle and one at a fraction near the right edge. Rays are
    // compared exactly, since both sides make the same call with the same model.
    for (const auto &[x, y] : std::vector<std::pair<double, double>>{{0, 0}, {160, 120}, {319.5, 3}}) {
        std::array<double, 3> expected;
        camtrans_pixel_to_ray(reference, x, y, expected.data());
        EXPECT_EQ(camera.ray(x, y), expected);
    }
    camtrans_destroy(reference);
}

// Ownership --------------------------------------------------------------

template <typename T>
constexpr bool move_only = !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
                           std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>;
// Moves that cannot throw matter to containers: a vector that grows can then shift its elements
// without the risk of stopping halfway. Events is included because the range itself owns the event
// being read.
static_assert(move_only<ostrel::Log> && move_only<HppEvent> && move_only<ostrel::Config> &&
              move_only<ostrel::Calibration> && move_only<ostrel::Camera> && move_only<ostrel::Pose> &&
              move_only<ostrel::GpsToLocal> && move_only<ostrel::Image> && move_only<ostrel::Laser> &&
              move_only<ostrel::Velodyne> && move_only<ostrel::Events>);

// A moved-from owner holds nothing; an owner assigned to releases what it
// held (the sanitisers and valgrind see a leak or a double release).
template <typename Make>
void check_owner_moves(Make make) {
    auto a = make();
    // The raw pointer is remembered so that each move can be shown to hand over the same object
    // and not a new one.
    const auto held = a.get();
    ASSERT_NE(held, nullptr);
    auto b = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), held);
    auto c = make();
    // The target already owns an object, which has to be released here before it takes over the
    // one from b.
    c = std::move(b);
    EXPECT_EQ(c.get(), held);
    EXPECT_FALSE(b);
    // The second name makes the move onto itself less obvious to the compiler, which might warn
    // about it. The object must survive this: an owner that released first and took over
    // afterwards would lose it.
    auto &alias = c;
    c = std::move(alias);
    EXPECT_EQ(c.get(), held);
    // An owner that was moved from may be assigned again and is then as good as new.
    a = make();
    EXPECT_TRUE(a);
}

TEST(OstrelHpp, OwnersMoveAndReleaseOnce) {
    TempDir dir;
    const std::string path = small_drive_log(dir);
    check_owner_moves([&] { return ostrel::Log(path); });
    ostrel::Log log(path);
    // The wrapper takes ownership of the event that the C call returns. The helper calls this
    // three times, so three different events of the log are used.
    check_owner_moves([&] { return HppEvent(tvk_eventlog_read_next_event(log.get())); });
    check_owner_moves([] { return ostrel::Config::parse("a { b = 1; }"); });
    check_owner_moves([] { return ostrel::Calibration(); });
    check_owner_moves([] { return ostrel::Camera(ostrel::CameraModel{.width = 4, .height = 4, .focal_length_x = 2,
                                                                      .focal_length_y = 2}); });
}

TEST(OstrelHpp, RecordsMoveAndReleaseOnce) {
    const std::vector<uint8_t> bytes = laser_payload();
    std::optional<ostrel::Laser> decoded = ostrel::decode<ostrel::Laser>(bytes_of(bytes));
    ASSERT_TRUE(decoded);
    // The address of the array shows whether a move handed it over or copied it.
    const float *ranges = decoded->ranges().data();
    ostrel::Laser a = std::move(*decoded);
    // The source must also forget its counts; with the pointer gone and the count kept, its view
    // would cover memory it does not own.
    EXPECT_TRUE(decoded->ranges().empty());
    EXPECT_TRUE(decoded->intensities().empty());
    EXPECT_EQ(a.ranges().data(), ranges);
    ostrel::Laser b = *ostrel::decode<ostrel::Laser>(bytes_of(bytes));
    // The laser that b decoded for itself is released here, and its array is replaced by the one
    // that came from the first decode.
    b = std::move(a);
    EXPECT_EQ(b.ranges().data(), ranges);
    EXPECT_TRUE(std::ranges::equal(b.ranges(), std::vector<float>{1.5f, 2.5f}));
    ostrel::Message message = ostrel::decode_any(bytes_of(bytes));
    // The variant already holds a laser, so this assigns onto a live record instead of building
    // one in an empty variant.
    message = std::move(b);
    EXPECT_EQ(std::get<ostrel::Laser>(message).ranges().data(), ranges);
}

TEST(OstrelHpp, AnExceptionMidLoopLeaksNothing) {
    TempDir dir;
    ostrel::Log log(small_drive_log(dir));
    const ostrel::Calibration calibration;
    // Each call goes on where the log stands and leaves by an exception. At that point the event
    // and its decoded message are alive, and in the first case the sample iteration too, so
    // unwinding has several owners to release.
    const auto replay_until = [&](int64_t number) {
        for (const HppEvent &event : log.events()) {
            const ostrel::Message message = ostrel::decode_any(event);
            if (const auto *packet = std::get_if<ostrel::Velodyne>(&message))
                for (const velodyne_sample &s : ostrel::samples(calibration, *packet))
                    if (event.number() >= number && s.logical == 20) throw std::runtime_error("stop");
            if (event.number() >= number && std::holds_alternative<ostrel::Laser>(message))
                throw std::runtime_error("stop");
        }
    };
    // Among the samples of packet 6, then at laser scan 9.
    EXPECT_THROW(replay_until(5), std::runtime_error);
    EXPECT_THROW(replay_until(9), std::runtime_error);
    // The log reads on after the events the loops held.
    std::vector<int64_t> numbers;
    for (const HppEvent &event : log.events()) numbers.push_back(event.number());
    // Event 9 was already read when the second loop threw on it. It is released with the loop and
    // not put back, so the next range begins at 10 and runs to the last event, 540.
    EXPECT_EQ(numbers.front(), 10);
    EXPECT_EQ(numbers.back(), 540);
}

}  // namespace
