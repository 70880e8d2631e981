// ostrel doctor: each kind of damage reported at its byte offset, the
// summary, the JSON form and the exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "ostrel_tool.h"

namespace {

using nlohmann::json;
using ostrel::Event;
using ostrel::test::run_ostrel;

struct Finding {
    // The offset counts bytes in the damaged file, so bytes inserted earlier shift it from the
    // record's place in the clean log.
    size_t offset;
    std::string severity;
    std::string kind;
    bool operator==(const Finding &) const = default;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// Finding. Without it a failed comparison would not show findings in this readable form.
void PrintTo(const Finding &f, std::ostream *os) { *os << f.offset << " " << f.severity << " " << f.kind; }

struct Damage {
    const char *name;
    // A damage either changes the events before they are serialised or edits the bytes afterwards.
    // The offsets passed in are those of the clean records, so an edit that moves bytes has to
    // come after the edits that rely on them.
    std::function<std::vector<uint8_t>(std::vector<Event> &, const std::vector<size_t> &offsets)> make;
    // The findings stand in the order the report must give them, since the test compares whole
    // vectors.
    std::vector<Finding> findings;
    // This count includes events that are damaged in their framing: one with an impossible length
    // or a cut end still counts here, but not as intact.
    int events;
    // Intact refers to the record's framing. A payload that cannot be decoded leaves its event
    // intact, as the laser case shows with 541 of 541.
    int intact;
    // Lost bytes are those that belong to no intact event: inserted garbage, a record skipped for
    // its bad length, or the remains of a cut one.
    int bytes_lost;
};

// Only the payload is made anew, with the event's own time as the message's timestamp. The message
// merely points into packet, which lives until the encoding is done. A packet of the wrong size
// thus still arrives in a well-formed message, and the fault lies in the lidar data alone.
std::vector<uint8_t> reencode_velodyne(Event &e, std::vector<uint8_t> packet) {
    const tvktypes_velodyne_t lidar{e.time, static_cast<int32_t>(packet.size()), packet.data()};
    return ostrel::test::encode_message(lidar, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode);
}

// Events of the small drive: 1 a lidar packet, 2 a laser scan, 20 a pose,
// 30 a GPS-to-local record at 0.1 s, 540 the last lidar packet (1262
// bytes).
std::vector<Damage> damages() {
    const std::vector<Event> clean = ostrel::test::small_drive_events();
    const auto offsets = ostrel::test::record_offsets(clean);
    // The size of the pose record in bytes. When its data length is impossible the reader cannot
    // tell where it ends and looks for the next event, so the whole record counts as lost, whether
    // the length is negative or far too large.
    const int record20 = 176;
    return {
        {"clean", [](auto &events, auto &) { return ostrel::serialise_log(events); }, {}, 541, 541, 0},
        {"garbage between events",
         [](auto &events, auto &o) {
             auto b = ostrel::serialise_log(events);
             b.insert(b.begin() + static_cast<long>(o[7]), {1, 2, 3, 4, 5});
             return b;
         },
         {{offsets[7], "error", "skipped_bytes"}}, 541, 541, 5},
        {"garbage before the first event",
         [](auto &events, auto &) {
             auto b = ostrel::serialise_log(events);
             b.insert(b.begin(), {0xED, 0xA1, 0xDA});
             return b;
         },
         {{0, "error", "skipped_bytes"}}, 541, 541, 3},
        {"cut inside the last payload",
         [](auto &events, auto &o) {
             auto b = ostrel::serialise_log(events);
             // Forty of the last record's 1262 bytes stay, and those 40 are what the report counts
             // as lost.
             b.resize(o[540] + 40);
             return b;
         },
         {{offsets[540], "error", "truncated_event"}}, 541, 540, 40},
        {"cut inside the last header",
         [](auto &events, auto &o) {
             auto b = ostrel::serialise_log(events);
             b.resize(o[540] + 10);
             return b;
         },
         {{offsets[540], "error", "truncated_event"}}, 541, 540, 10},
        {"negative data length",
         [](auto &events, auto &o) { return ostrel::test::with_data_length(ostrel::serialise_log(events), o[20], -5); },
         {{offsets[20], "error", "bad_length"}, {offsets[20], "error", "skipped_bytes"}}, 541, 540, record20},
        {"data length past the end of the file",
         [](auto &events, auto &o) { return ostrel::test::with_data_length(ostrel::serialise_log(events), o[20], 1 << 30); },
         {{offsets[20], "error", "bad_length"}, {offsets[20], "error", "skipped_bytes"}}, 541, 540, record20},
        {"laser count beyond its payload",
         [](auto &events, auto &) {
             // Byte 16 lies in the count of ranges, after eight bytes of type fingerprint and
             // eight of timestamp. The record's own length stays right, so the reader goes on to
             // the next event without loss.
             events[2].payload[16] = 0x7f;
             return ostrel::serialise_log(events);
         },
         {{offsets[2], "error", "undecodable_payload"}}, 541, 541, 0},
        {"bytes after a pose",
         [](auto &events, auto &) {
             // The event is serialised with its longer payload, so its framing agrees with its
             // contents. Only the pose decoder finds three bytes left over, which is a warning and
             // not an error.
             events[20].payload.insert(events[20].payload.end(), {9, 9, 9});
             return ostrel::serialise_log(events);
         },
         {{offsets[20], "warning", "trailing_bytes"}}, 541, 541, 0},
        {"short lidar packet",
         [](auto &events, auto &) {
             auto packet = ostrel::test::lidar_packet(0);
             // One byte less makes 1205, a length the lidar decoder refuses, while the message
             // around it still decodes.
             packet.pop_back();
             events[1].payload = reencode_velodyne(events[1], packet);
             return ostrel::serialise_log(events);
         },
         {{offsets[1], "error", "lidar_length"}}, 541, 541, 0},
        {"unknown lidar block",
         [](auto &events, auto &) {
             auto packet = ostrel::test::lidar_packet(0);
             // Blocks of 100 bytes follow one another, so byte 300 begins the fourth. Its two
             // marker bytes, low byte first, now read 0x1234.
             packet[300] = 0x34;
             packet[301] = 0x12;
             events[1].payload = reencode_velodyne(events[1], packet);
             return ostrel::serialise_log(events);
         },
         {{offsets[1], "error", "lidar_block"}}, 541, 541, 0},
        {"event number repeated",
         [](auto &events, auto &) {
             events[10].number = 9;
             return ostrel::serialise_log(events);
         },
         {{offsets[10], "warning", "event_number"}}, 541, 541, 0},
        {"time going backwards",
         [](auto &events, auto &) {
             // Event 30 moves from 0.1 s to the drive's very start, while event 29 before it stays
             // at 0.1 s.
             events[30].time -= 100'000;
             return ostrel::serialise_log(events);
         },
         {{offsets[30], "warning", "backwards_time"}}, 541, 541, 0},
        {"everything at once",
         [](auto &events, auto &o) {
             // The order matters. The time is changed before serialising, the length and the cut
             // use clean offsets, and the two bytes go in last. They move what follows by 2, which
             // the expected offsets add from event 20 on. Two events are damaged in their framing,
             // so 539 stay intact, and 2 + 176 + 100 = 278 bytes are lost.
             events[30].time -= 100'000;
             auto b = ostrel::test::with_data_length(ostrel::serialise_log(events), o[20], -1);
             b.resize(o[540] + 100);
             b.insert(b.begin() + static_cast<long>(o[7]), {1, 2});
             return b;
         },
         {{offsets[7], "error", "skipped_bytes"},
          {offsets[20] + 2, "error", "bad_length"},
          {offsets[20] + 2, "error", "skipped_bytes"},
          {offsets[30] + 2, "warning", "backwards_time"},
          {offsets[540] + 2, "error", "truncated_event"}},
         541, 539, 2 + record20 + 100},
    };
}

TEST(OstrelDoctor, ReportsEachDamageAtItsOffset) {
    ostrel::test::TempDir dir;
    for (const Damage &d : damages()) {
        // The damages change the events in place, so each case starts from a fresh drive.
        std::vector<Event> events = ostrel::test::small_drive_events();
        const auto offsets = ostrel::test::record_offsets(events);
        const std::string path = dir.write("copy.log", d.make(events, offsets));
        const auto result = run_ostrel({"doctor", path, "--json"});
        // A warning alone is enough for status 3; only a log without findings gives 0.
        EXPECT_EQ(result.status, d.findings.empty() ? 0 : 3) << d.name;
        EXPECT_EQ(result.err, "") << d.name;
        const json report = json::parse(result.out);
        std::vector<Finding> findings;
        for (const json &f : report["findings"])
            findings.push_back({f["offset"].get<size_t>(), f["severity"], f["kind"]});
        EXPECT_EQ(findings, d.findings) << d.name;
        EXPECT_EQ(report["events"], d.events) << d.name;
        EXPECT_EQ(report["intact_events"], d.intact) << d.name;
        EXPECT_EQ(report["bytes_lost"], d.bytes_lost) << d.name;
    }
}

TEST(OstrelDoctor, TextGivesOneLinePerFindingAndASummary) {
    ostrel::test::TempDir dir;
    std::vector<Event> events = ostrel::test::small_drive_events();
    const auto offsets = ostrel::test::record_offsets(events);
    events[30].time -= 100'000;
    // Nothing is inserted here, so the clean offsets also hold for the damaged file. The lost
    // bytes are the 176 of event 20 and the 100 left of event 540. The three errors are the bad
    // length, the skipped bytes and the cut event, and the one warning is the time.
    auto bytes = ostrel::test::with_data_length(ostrel::serialise_log(events), offsets[20], -1);
    bytes.resize(offsets[540] + 100);
    const std::string path = dir.write("copy.log", bytes);
    const auto result = run_ostrel({"doctor", path});
    EXPECT_EQ(result.status, 3);
    const std::string o20 = std::to_string(offsets[20]);
    EXPECT_EQ(result.out,
              o20 + ": error: bad_length: event header with impossible lengths (channel length 4, data length -1)\n" +
                  o20 + ": error: skipped_bytes: 176 bytes outside any event are skipped\n" +
                  std::to_string(offsets[30]) +
                  ": warning: backwards_time: time 2023-11-14T22:13:20.000000Z (1700000000000000) on GPS_TO_LOCAL is "
                  "earlier than the previous event's 2023-11-14T22:13:20.100000Z (1700000000100000)\n" +
                  std::to_string(offsets[540]) + ": error: truncated_event: last event is cut off: 100 of 1262 bytes present\n" +
                  "doctor: 541 events, 539 intact, 276 bytes lost, 3 errors, 1 warnings\n");
}

TEST(OstrelDoctor, StrictTurnsWarningsIntoErrorsAndFails) {
    ostrel::test::TempDir dir;
    // The two statuses are those of the same log without and with --strict. The second case has
    // only a warning and the third only an error, yet both go from 3 to 1.
    const struct {
        std::function<void(std::vector<Event> &)> damage;
        int status;
        int strict_status;
    } cases[] = {
        {[](std::vector<Event> &) {}, 0, 0},
        {[](std::vector<Event> &e) { e[30].time -= 100'000; }, 3, 1},
        {[](std::vector<Event> &e) { e[2].payload[16] = 0x7f; }, 3, 1},
    };
    for (const auto &c : cases) {
        std::vector<Event> events = ostrel::test::small_drive_events();
        c.damage(events);
        const std::string path = dir.write("copy.log", ostrel::serialise_log(events));
        EXPECT_EQ(run_ostrel({"doctor", path}).status, c.status);
        const auto strict = run_ostrel({"doctor", path, "--strict", "--json"});
        EXPECT_EQ(strict.status, c.strict_status);
        const json report = json::parse(strict.out);
        // A warning is reported as an error under --strict, not dropped: its severity changes and
        // the count of warnings falls to zero. For the undamaged log the list is empty and only
        // the count is checked.
        for (const json &f : report["findings"]) EXPECT_EQ(f["severity"], "error");
        EXPECT_EQ(report["warnings"], 0);
    }
}

}  // namespace
