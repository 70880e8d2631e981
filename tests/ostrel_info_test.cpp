// ostrel info on a small drive and on damaged copies of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log_summary.h"
#include "ostrel_tool.h"

namespace {

using nlohmann::json;
using ostrel::test::run_ostrel;

// Shared fixture for the tests that run the tool. The undamaged drive is held both as events and
// as serialised bytes, so a test can corrupt either form and write the result as a log of its own.
struct Drive {
    ostrel::test::TempDir dir;
    std::vector<ostrel::Event> events = ostrel::test::small_drive_events();
    // Must stay declared after events: members are initialised in declaration order, and this one
    // serialises that vector.
    std::vector<uint8_t> bytes = ostrel::serialise_log(events);
    std::string write(const std::string &name, const std::vector<uint8_t> &b) const { return dir.write(name, b); }
    std::string path() const { return dir.write("drive.log", bytes); }
};

// Runs the tool and parses its standard output, requiring exit status 0 and an empty error stream.
// The checks are EXPECT because gtest's ASSERT macros need a void function, so after a failed run
// the parse still happens and throws if the output is not JSON.
json info_json(const std::vector<std::string> &args) {
    const auto result = run_ostrel(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return json::parse(result.out);
}

TEST(OstrelInfo, JsonDescribesEveryChannel) {
    const Drive drive;
    const std::string path = drive.path();
    const json info = info_json({"info", path, "--json"});
    EXPECT_EQ(info["path"], path);
    EXPECT_EQ(info["size_bytes"], 303594);
    EXPECT_EQ(info["events"], 541);
    // Timestamps are JSON strings, unlike the counts, so comparing them with a number would fail.
    EXPECT_EQ(info["start"], "1700000000000000");
    EXPECT_EQ(info["end"], "1700000001990000");
    EXPECT_EQ(info["start_iso"], "2023-11-14T22:13:20.000000Z");
    EXPECT_EQ(info["end_iso"], "2023-11-14T22:13:21.990000Z");
    EXPECT_DOUBLE_EQ(info["duration_s"], 1.99);
    EXPECT_EQ(info["skipped_bytes"], 0);
    EXPECT_EQ(info["damaged_headers"], 0);
    EXPECT_EQ(info["event_number_gaps"], 0);
    EXPECT_EQ(info["backwards_times"], 0);
    EXPECT_EQ(info["truncated_tail"], false);

    // Rows are matched to the output by index, so their order matters. The events add up to 541
    // and the bytes to 303594, the whole file. Rates count intervals, not events: POSE has 199
    // intervals over 1.99 s, giving 100 Hz. NOTES has a single event and so no interval, which is
    // reported as 0 for rates and gap.
    const struct {
        const char *name;
        const char *type;
        int events;
        int bytes;
        const char *last;
        double hz;
        double max_gap_s;
    } expected[] = {
        {"CAMERA", "image", 20, 1920, "1700000001900000", 10, 0.1},
        {"GPS_TO_LOCAL", "gps_to_local", 20, 3520, "1700000001900000", 10, 0.1},
        {"LASER", "laser", 100, 10500, "1700000001980000", 50, 0.02},
        {"NOTES", "unknown", 1, 54, "1700000000500000", 0, 0},
        {"POSE", "pose", 200, 35200, "1700000001990000", 100, 0.01},
        {"VELODYNE", "velodyne", 200, 252400, "1700000001990000", 100, 0.01},
    };
    const json &channels = info["channels"];
    // Stops here on a wrong count, since indexing a const JSON array past its end is undefined.
    ASSERT_EQ(channels.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const json &c = channels[i];
        const auto &e = expected[i];
        EXPECT_EQ(c["name"], e.name);
        EXPECT_EQ(c["type"], e.type) << e.name;
        EXPECT_EQ(c["events"], e.events) << e.name;
        EXPECT_EQ(c["bytes"], e.bytes) << e.name;
        EXPECT_DOUBLE_EQ(c["share"], e.bytes / 303594.0) << e.name;
        // The one-event channel starts and ends at 0.5 s; the others start with the drive.
        EXPECT_EQ(c["first"], e.events == 1 ? "1700000000500000" : "1700000000000000") << e.name;
        EXPECT_EQ(c["last"], e.last) << e.name;
        EXPECT_NEAR(c["mean_hz"], e.hz, 1e-9) << e.name;
        EXPECT_NEAR(c["median_hz"], e.hz, 1e-9) << e.name;
        EXPECT_DOUBLE_EQ(c["max_gap_s"], e.max_gap_s) << e.name;
    }
}

TEST(OstrelInfo, MedianIntervalIsExactForFewValuesAndBoundedForMany) {
    ostrel::IntervalCounts regular;
    for (int64_t interval : {13333, 13334, 13333, 13333, 13334}) regular.add(interval);
    // Sorted, the third of the five values is 13333; a rounded-up mean of 13333.4 would not pass.
    EXPECT_EQ(regular.median(), 13333);
    EXPECT_EQ(ostrel::IntervalCounts().median(), 0);
    // Ten thousand distinct intervals coarsen the counts; the median stays
    // within the step they were rounded to.
    ostrel::IntervalCounts jittered;
    // 7919 shares no factor with 10,000, so each value from 100,000 to 109,999 is added exactly
    // once, in scattered order. The true median is 104,999.5.
    for (int64_t i = 0; i < 10'000; ++i) jittered.add(100'000 + (i * 7919) % 10'000);
    EXPECT_NEAR(static_cast<double>(jittered.median()), 105'000.0, 4.0);
}

TEST(OstrelInfo, FastReadsOnlyTheEnds) {
    const Drive drive;
    const std::string path = drive.path();
    const json info = info_json({"info", path, "--json", "--fast"});
    // The whole object is compared, so an event count, channel list or damage counter appearing in
    // fast mode would fail the test.
    const json expected = {{"path", path},
                           {"size_bytes", 303594},
                           {"time_unit", "us"},
                           {"start", "1700000000000000"},
                           {"end", "1700000001990000"},
                           {"start_iso", "2023-11-14T22:13:20.000000Z"},
                           {"end_iso", "2023-11-14T22:13:21.990000Z"},
                           {"duration_s", 1.99}};
    EXPECT_EQ(info, expected);
    // A unit changes the reading of the same integers.
    const json in_ms = info_json({"info", path, "--json", "--fast", "--time-unit", "ms"});
    EXPECT_EQ(in_ms["start_iso"], "55840-11-08T22:13:20.000Z");
    // The difference of 1,990,000 is now read as milliseconds, hence 1990 s rather than 1.99 s.
    EXPECT_DOUBLE_EQ(in_ms["duration_s"], 1990.0);
}

TEST(OstrelInfo, TextShowsTheSummaryAndOneRowPerChannel) {
    const Drive drive;
    const auto result = run_ostrel({"info", drive.path()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("start      2023-11-14T22:13:20.000000Z (1700000000000000)\n"), std::string::npos);
    EXPECT_NE(result.out.find("duration   1.990 s\n"), std::string::npos);
    EXPECT_NE(result.out.find("events     541\n"), std::string::npos);
    EXPECT_NE(result.out.find("tail       complete\n"), std::string::npos);
    // The share is 35200 / 303594, or 11.59 %, rounded to one decimal. Column widths are part of
    // the match.
    EXPECT_NE(result.out.find("POSE                 pose               200        35200  11.6%   100.000   100.000     0.010\n"),
              std::string::npos)
        << result.out;
}

TEST(OstrelInfo, CountsTheDamageOfCopies) {
    const Drive drive;
    // Used as the byte position at which each event's record starts, so offsets[540] is the start
    // of the last one.
    const auto offsets = ostrel::test::record_offsets(drive.events);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int events;
        int skipped;
        int gaps;
        int backwards;
        bool truncated;
        const char *end;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = drive.bytes;
        // Inserted exactly on a record boundary, so no event is lost: four bytes are skipped and
        // numbering shows no gap.
        b.insert(b.begin() + static_cast<long>(offsets[7]), {'j', 'u', 'n', 'k'});
        cases.push_back({"garbage between events", b, 541, 4, 0, 0, false, "1700000001990000"});
    }
    // Three bytes are not even a sync word: they count as skipped.
    for (size_t cut : {offsets[540] + 3, offsets[540] + 4, offsets[540] + 27, offsets[540] + 40,
                       drive.bytes.size() - 1}) {
        std::vector<uint8_t> b(drive.bytes.begin(), drive.bytes.begin() + static_cast<long>(cut));
        const bool sync_complete = cut >= offsets[540] + 4;
        // Losing the last event leaves no gap, because no later number reveals it. The end time
        // also stays, as POSE and VELODYNE both finish at that time.
        cases.push_back({"truncated", b, 540, sync_complete ? 0 : 3, 0, 0, sync_complete, "1700000001990000"});
    }
    {
        std::vector<ostrel::Event> events = drive.events;
        events.erase(events.begin() + 100);
        // The vector has already shrunk by one, so this removes original event 201. The two losses
        // are not adjacent and count as two gaps.
        events.erase(events.begin() + 200);
        // Moves one event 50 ms back, which puts it before its predecessor. The following event
        // goes forward again, so just one backwards step is counted.
        events[300].time -= 50'000;
        cases.push_back({"missing events, a late one", ostrel::serialise_log(events), 539, 0, 2, 1, false,
                         "1700000001990000"});
    }
    for (const Case &c : cases) {
        const std::string path = drive.write("copy.log", c.bytes);
        // Damage is reported, not treated as failure: info_json still expects status 0 and no
        // error text for each copy.
        const json info = info_json({"info", path, "--json"});
        EXPECT_EQ(info["events"], c.events) << c.name;
        EXPECT_EQ(info["skipped_bytes"], c.skipped) << c.name;
        EXPECT_EQ(info["event_number_gaps"], c.gaps) << c.name;
        EXPECT_EQ(info["backwards_times"], c.backwards) << c.name;
        EXPECT_EQ(info["truncated_tail"], c.truncated) << c.name;
        EXPECT_EQ(info["end"], c.end) << c.name;
    }
}

}  // namespace
