// ostrel recover: every intact record, nothing else, and counts of what
// was lost.
#include <gtest/gtest.h>

#include <functional>

#include "ostrel_tool.h"

namespace {

using ostrel::Event;
using ostrel::test::run_ostrel;

// Each case damages a serialised log, runs recover on it and compares the output byte for byte
// with a log rebuilt from the surviving events, so a wrongly dropped, altered or reordered record
// fails.
TEST(OstrelRecover, KeepsEveryIntactRecordAndCountsTheLoss) {
    ostrel::test::TempDir dir;
    const std::vector<Event> events = ostrel::test::small_drive_events();
    const auto offsets = ostrel::test::record_offsets(events);
    const std::vector<uint8_t> clean = ostrel::serialise_log(events);
    const struct {
        const char *name;
        // Called twice per case, for the input file and for its size, so it must build the same
        // bytes each time and leave the captured log unchanged.
        std::function<std::vector<uint8_t>()> damaged;
        std::vector<size_t> lost;  // events left out
        int damaged_events;
        // Counts bytes present in the damaged file but not kept, not bytes cut away: a header cut
        // after 5 bytes loses 5. A damaged length field costs its whole record, hence 28 + 4 + 144
        // for event 20.
        int bytes_lost;
    } cases[] = {
        {"clean", [&] { return clean; }, {}, 0, 0},
        {"garbage", [&] {
             auto b = clean;
             // The garbage goes exactly between events 99 and 100, so both stay whole and only the
             // 17 bytes are lost.
             b.insert(b.begin() + static_cast<long>(offsets[100]), 17, 0xEE);
             return b;
         }, {}, 0, 17},
        {"truncated last event", [&] { return std::vector<uint8_t>(clean.begin(), clean.end() - 9); }, {540}, 1, 1253},
        {"truncated header", [&] { return std::vector<uint8_t>(clean.begin(), clean.begin() + static_cast<long>(offsets[540] + 5)); },
         {540}, 1, 5},
        {"two damaged headers", [&] { return ostrel::test::with_data_length(ostrel::test::with_data_length(clean, offsets[20], -7), offsets[300], 1 << 29); },
         {20, 300}, 2, static_cast<int>(28 + 4 + 144 + offsets[301] - offsets[300])},
    };
    for (const auto &c : cases) {
        const std::string in = dir.write("damaged.log", c.damaged());
        const std::string out = dir.file("recovered.log");
        const auto result = run_ostrel({"recover", in, "-o", out});
        // Both conditions matter: the garbage case loses no event but must still exit with 3.
        EXPECT_EQ(result.status, c.lost.empty() && c.bytes_lost == 0 ? 0 : 3) << c.name << result.err;
        std::vector<uint8_t> expected;
        // Survivors keep their original event numbers, so a lost event leaves a gap.
        for (size_t i = 0; i < events.size(); ++i)
            if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
                ostrel::append_event(expected, events[i].number, events[i].time, events[i].channel, events[i].payload);
        EXPECT_EQ(ostrel::test::read_bytes(out), expected) << c.name;
        const size_t size = c.damaged().size();
        // The drive has 541 events, indexed 0 to 540; losing events 20 and 300 leaves 539.
        EXPECT_EQ(result.out, "recover: kept " + std::to_string(541 - c.lost.size()) + " events; lost " +
                                  std::to_string(c.damaged_events) + " damaged events and " +
                                  std::to_string(c.bytes_lost) + " of " + std::to_string(size) + " bytes; " + out +
                                  " reads back intact\n")
            << c.name;
        // What recover writes, doctor finds clean.
        EXPECT_EQ(run_ostrel({"doctor", out}).status, 0) << c.name;
    }
}

TEST(OstrelRecover, TruncationAnywhereInTheLastEventsKeepsThoseBefore) {
    ostrel::test::TempDir dir;
    std::vector<Event> events = ostrel::test::small_drive_events();
    // Twelve events make 10 and 11 the last two, which the cuts below fall in.
    events.resize(12);
    const auto offsets = ostrel::test::record_offsets(events);
    const std::vector<uint8_t> clean = ostrel::serialise_log(events);
    // Inside the sync word, the header, the channel, the payload, and on
    // the boundary between the two last events.
    for (size_t cut : {offsets[10] + 1, offsets[10] + 3, offsets[10] + 4, offsets[10] + 27, offsets[10] + 28,
                       offsets[10] + 33, offsets[10] + 100, offsets[11], offsets[11] + 1, offsets[11] + 500,
                       clean.size() - 1}) {
        const std::string in = dir.write("damaged.log", std::vector<uint8_t>(clean.begin(), clean.begin() + static_cast<long>(cut)));
        const std::string out = dir.file("recovered.log");
        const auto result = run_ostrel({"recover", in, "-o", out});
        // A cut at or past the start of event 11 keeps eleven events; an earlier one keeps ten.
        const size_t kept = cut >= offsets[11] ? offsets[11] : offsets[10];
        // Only the cut at offsets[11] ends on a record boundary; nothing there shows that an event
        // is gone, so the status is 0.
        EXPECT_EQ(result.status, cut == kept ? 0 : 3) << cut;
        EXPECT_EQ(ostrel::test::read_bytes(out), std::vector<uint8_t>(clean.begin(), clean.begin() + static_cast<long>(kept)))
            << cut;
    }
}

}  // namespace
