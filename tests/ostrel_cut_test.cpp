// ostrel cut: the selected events' records, byte for byte, and the last
// record before the window of the slow channels asked for.
#include <gtest/gtest.h>

#include <functional>

#include "ostrel_tool.h"

namespace {

using ostrel::Event;
using ostrel::test::kDriveStart;
using ostrel::test::run_ostrel;

// The expected file is built by encoding the selected events again with their own numbers, times,
// channels and payloads, in the order of the source. A cut that renumbered, reordered or altered a
// record would differ in some byte. When nothing is selected the result is an empty vector, which
// stands for an empty file.
std::vector<uint8_t> records(const std::vector<Event> &events, const std::function<bool(const Event &)> &selected) {
    std::vector<uint8_t> bytes;
    for (const Event &e : events)
        if (selected(e)) ostrel::append_event(bytes, e.number, e.time, e.channel, e.payload);
    return bytes;
}

// Both bounds are microseconds after the drive's start, and the window is half open: within(e,
// 500'000, 1'000'000) takes an event at exactly 0.5 s and refuses one at exactly 1 s.
bool within(const Event &e, int64_t from_us, int64_t to_us) {
    return e.time >= kDriveStart + from_us && e.time < kDriveStart + to_us;
}

TEST(OstrelCut, WritesTheSelectedRecordsUnchanged) {
    ostrel::test::TempDir dir;
    const std::vector<Event> events = ostrel::test::small_drive_events();
    // Garbage between events must not reach the cut.
    const std::vector<uint8_t> junk = {0x00, 0xED, 0xA1, 0x17};
    const std::string path = dir.write("drive.log", ostrel::serialise_log(events, junk));
    // The options cover the ways to give a time: after the start, before the end, as a UTC date
    // and as raw microseconds. The date is 1.2 s into the drive and 1700000001300000 is 1.3 s.
    // Bounds of -1 and 9'000'000 leave that side open. The last case starts after the drive ends,
    // and must still succeed and write an empty file.
    const struct {
        std::vector<std::string> options;
        std::function<bool(const Event &)> selected;
    } cases[] = {
        {{}, [](const Event &) { return true; }},
        {{"--start", "+0.5s", "--end", "+1s"}, [](const Event &e) { return within(e, 500'000, 1'000'000); }},
        {{"--start", "end-0.3s"}, [](const Event &e) { return within(e, 1'690'000, 9'000'000); }},
        {{"--end", "+0.1s", "-c", "^(POSE|LASER)$"},
         [](const Event &e) { return within(e, -1, 100'000) && (e.channel == "POSE" || e.channel == "LASER"); }},
        {{"--start", "2023-11-14T22:13:21.2Z", "--end", "1700000001300000", "-x", "VELODYNE"},
         [](const Event &e) { return within(e, 1'200'000, 1'300'000) && e.channel != "VELODYNE"; }},
        {{"--start", "+3s"}, [](const Event &) { return false; }},
    };
    for (const auto &c : cases) {
        const std::string out = dir.file("cut.log");
        std::vector<std::string> args = {"cut", path, "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto result = run_ostrel(args);
        // The cases share one output path, so a failed run must stop here. Otherwise the
        // comparison would read the file left by the case before.
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<uint8_t> expected = records(events, c.selected);
        EXPECT_EQ(ostrel::test::read_bytes(out), expected) << testing::PrintToString(c.options);
    }
}

TEST(OstrelCut, ReportsWhatItWrote) {
    ostrel::test::TempDir dir;
    const std::string path = dir.write("drive.log", ostrel::serialise_log(ostrel::test::small_drive_events()));
    const std::string out = dir.file("cut.log");
    const auto result = run_ostrel({"cut", path, "-o", out, "-c", "^POSE$", "--end", "+50ms"});
    EXPECT_EQ(result.status, 0);
    // Five pose records of 176 bytes each make the 880. The end is exclusive, so a record at
    // exactly 50 ms is not among them.
    EXPECT_EQ(result.out, "cut: 5 events (880 bytes) written to " + out + ", 0 of them from before the window\n");
    EXPECT_EQ(result.err, "");
}

TEST(OstrelCut, KeepLatestCarriesTheLastRecordBeforeTheWindow) {
    ostrel::test::TempDir dir;
    const std::vector<Event> events = ostrel::test::small_drive_events();
    const std::string path = dir.write("drive.log", ostrel::serialise_log(events));
    const std::string out = dir.file("cut.log");
    const auto at = [](const char *channel, int64_t us) {
        return [channel, us](const Event &e) { return e.channel == channel && e.time == kDriveStart + us; };
    };
    // The common arguments choose LASER from 0.55 s to 0.7 s. Channels named by --keep-latest add
    // only their record from before the window: a GPS or camera record inside it would break the
    // comparison.
    const struct {
        std::vector<std::string> options;
        std::function<bool(const Event &)> selected;
        const char *carried;
    } cases[] = {
        // The GPS record of 0.5 s and the image of 0.5 s open the cut.
        {{"--keep-latest", "GPS", "--keep-latest", "CAMERA"},
         [&](const Event &e) {
             return at("GPS_TO_LOCAL", 500'000)(e) || at("CAMERA", 500'000)(e) ||
                    (e.channel == "LASER" && within(e, 550'000, 700'000));
         },
         "2"},
        // The note lies 50 ms before the window: a 40 ms look back misses it.
        {{"--keep-latest", "NOTES", "--lookback", "40ms"},
         [&](const Event &e) { return e.channel == "LASER" && within(e, 550'000, 700'000); }, "0"},
        {{"--keep-latest", "NOTES|GPS", "--lookback", "60ms"},
         [&](const Event &e) {
             // A look back of 60 ms reaches from 0.55 s to 0.49 s, so it finds both records. One
             // pattern matches two channels here and carries a record for each, hence the count of
             // 2.
             return at("GPS_TO_LOCAL", 500'000)(e) || e.channel == "NOTES" ||
                    (e.channel == "LASER" && within(e, 550'000, 700'000));
         },
         "2"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"cut", path, "-o", out, "-c", "LASER", "--start", "+0.55s", "--end", "+0.7s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto result = run_ostrel(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(ostrel::test::read_bytes(out), records(events, c.selected)) << testing::PrintToString(c.options);
        // The leading comma and space pin the whole number: a count of 12 would not pass for 2.
        EXPECT_NE(result.out.find(std::string(", ") + c.carried + " of them from before the window"), std::string::npos)
            << result.out;
    }
}

}  // namespace
