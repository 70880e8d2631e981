// ostrel cat: decoded fields of the five types, hex for the rest, and
// the same selection of events as the options describe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

#include "ostrel_tool.h"

namespace {

using nlohmann::json;
using ostrel::test::kDriveStart;
using ostrel::test::run_ostrel;

// Empty text gives no lines at all, which the cases that select nothing and the limit of 0 depend
// on.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Drive {
    // The members are initialised in this order, and path needs both dir and events, so it must
    // stay last. The log lives in the temporary directory, so path is of use only as long as the
    // Drive exists.
    ostrel::test::TempDir dir;
    std::vector<ostrel::Event> events = ostrel::test::small_drive_events();
    std::string path = dir.write("drive.log", ostrel::serialise_log(events));
};

TEST(OstrelCat, TextDecodesEachTypeAndShortensArrays) {
    const Drive drive;
    // The offset counts from the start of the log, so +0.5s is time 1700000000500000, where one
    // event of each kind follows the other.
    const auto result = run_ostrel({"cat", drive.path, "--limit", "6", "--start", "+0.5s"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string t = "2023-11-14T22:13:20.500000Z 1700000000500000 ";
    // Text output cuts data after 16 bytes and arrays after 4 values, then gives the full length
    // in brackets. An array of three or four values is shown whole.
    const std::vector<std::string> expected = {
        "135 " + t + "POSE pose stamp=1700000000500000 position=[2.5,0,0] velocity=[5,0,0] orientation=[1,0,0,0] "
                     "angular_rate=[0,0,0] acceleration=[0,0,0]",
        "136 " + t + "VELODYNE velodyne stamp=1700000000500000 data=ffdd50468813009213089c1310a61318...(1206 bytes)",
        "137 " + t + "LASER laser stamp=1700000000500000 ranges=[1,2,3.5,4,...(5)] intensities=[10,20,30,40,...(5)] "
                     "first_angle=-1.5 angle_step=0.75",
        "138 " + t + "GPS_TO_LOCAL gps_to_local stamp=1700000000500000 local_position=[2.5,0,0] "
                     "gps_fix=[37.5,-122.25,0,0] gps_covariance=[0.25,0,0,0,...(16)]",
        "139 " + t + "CAMERA image stamp=1700000000500000 size=8x4 stride=8 pixel_format=1497715271(GREY) "
                     "data=323a424a525a626a727a828a929aa2aa...(32 bytes)",
        "140 " + t + "NOTES unknown data=74797265207072657373757265206368...(21 bytes)",
    };
    EXPECT_EQ(split_lines(result.out), expected);
}

TEST(OstrelCat, NdjsonHoldsEveryValue) {
    const Drive drive;
    const auto result = run_ostrel({"cat", drive.path, "--format", "ndjson", "--start", "+0.5s", "--limit", "6"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 6u);
    std::vector<json> events;
    for (const std::string &line : lines) events.push_back(json::parse(line));
    // Event numbers and times are JSON strings, as a reader that holds numbers as doubles cannot
    // keep every 64-bit integer exact. The byte count is a plain number.
    EXPECT_EQ(events[0]["event"], "135");
    EXPECT_EQ(events[0]["time"], "1700000000500000");
    EXPECT_EQ(events[0]["iso"], "2023-11-14T22:13:20.500000Z");
    EXPECT_EQ(events[0]["channel"], "POSE");
    EXPECT_EQ(events[0]["type"], "pose");
    EXPECT_EQ(events[0]["bytes"], 144);
    EXPECT_EQ(events[0]["message"]["timestamp"], "1700000000500000");
    EXPECT_EQ(events[0]["message"]["position"], json({2.5, 0.0, 0.0}));
    const auto &packet = events[1]["message"];
    EXPECT_EQ(packet["data_length"], 1206);
    const std::vector<uint8_t> bytes = ostrel::test::lidar_packet(50);
    // The text form stops after 16 bytes of the packet, while here all 1206 must come back from
    // the hex.
    EXPECT_EQ(ostrel::test::hex_bytes(packet["data"].get<std::string>()), bytes);
    EXPECT_EQ(events[2]["message"]["ranges"], json({1.0, 2.0, 3.5, 4.0, 50.0}));
    EXPECT_EQ(events[2]["message"]["intensities"], json({10.0, 20.0, 30.0, 40.0, 50.0}));
    // The 16 values that text output shows as one flat list are nested here as rows of four, and
    // this is the last row.
    EXPECT_EQ(events[3]["message"]["gps_covariance"][3], json({0.0, 0.0, 0.0, 0.25}));
    // The pixel format 1497715271 is 0x59455247, whose bytes from the lowest up are the letters G,
    // R, E, Y.
    EXPECT_EQ(events[4]["message"]["fourcc"], "GREY");
    EXPECT_EQ(events[4]["message"]["data"].get<std::string>().size(), 64u);
    EXPECT_EQ(events[5]["type"], "unknown");
    EXPECT_EQ(events[5]["payload"], "7479726520707265737375726520636865636b6564");
    // An event of unknown type carries its raw payload in place of a decoded message.
    EXPECT_FALSE(events[5].contains("message"));
}

TEST(OstrelCat, CsvQuotesTheTextFields) {
    const Drive drive;
    const auto result = run_ostrel({"cat", drive.path, "--format", "csv", "-c", "^LASER$", "--limit", "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The fields column contains commas, so without its quotes a reader would split it. The event
    // number 2 is the event's place in the log, not a count of the rows printed.
    EXPECT_EQ(result.out,
              "event,time,iso,channel,type,bytes,fields\n"
              "2,1700000000000000,2023-11-14T22:13:20.000000Z,\"LASER\",laser,72,\"stamp=1700000000000000 "
              "ranges=[1,2,3.5,4,...(5)] intensities=[10,20,30,40,...(5)] first_angle=-1.5 angle_step=0.75\"\n");
}

TEST(OstrelCat, SelectsChannelsAndWindows) {
    const Drive drive;
    // Each case pairs options with a predicate that states the same selection in plain code,
    // applied to the events the log was made from. Several -c patterns select the channels that
    // match at least one of them, while a match with one -x pattern is enough to drop a channel.
    const struct {
        std::vector<std::string> options;
        std::function<bool(const ostrel::Event &)> selected;
    } cases[] = {
        {{}, [](const ostrel::Event &) { return true; }},
        {{"-c", "^POSE$"}, [](const ostrel::Event &e) { return e.channel == "POSE"; }},
        {{"-c", "POSE", "-c", "GPS"},
         [](const ostrel::Event &e) { return e.channel == "POSE" || e.channel == "GPS_TO_LOCAL"; }},
        {{"-x", "VELODYNE", "-x", "^L"},
         [](const ostrel::Event &e) { return e.channel != "VELODYNE" && e.channel != "LASER"; }},
        {{"--start", "+1s", "--end", "+1.25s"},
         [](const ostrel::Event &e) { return e.time >= kDriveStart + 1'000'000 && e.time < kDriveStart + 1'250'000; }},
        {{"--start", "end-100ms", "-c", "CAMERA|NOTES"},
         [](const ostrel::Event &e) { return e.time >= kDriveStart + 1'890'000 && e.channel == "CAMERA"; }},
        {{"--end", "2023-11-14T22:13:20.5Z", "-c", "NOTES|GPS"},
         [](const ostrel::Event &e) { return e.time < kDriveStart + 500'000 && e.channel == "GPS_TO_LOCAL"; }},
        {{"--start", "1700000000495000", "--end", "1700000000505001", "-x", "VELODYNE"},
         [](const ostrel::Event &e) {
             // The start is inclusive and the end exclusive, so an end of 505001 still lets
             // through an event at 505000, and one at 505001 would be left out.
             return e.time >= kDriveStart + 495'000 && e.time < kDriveStart + 505'001 && e.channel != "VELODYNE";
         }},
        {{"--start", "+5s"}, [](const ostrel::Event &) { return false; }},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"cat", drive.path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto result = run_ostrel(args);
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> numbers;
        // A text line begins with the event number, so the part before the first space identifies
        // the event.
        for (const std::string &line : split_lines(result.out)) numbers.push_back(line.substr(0, line.find(' ')));
        std::vector<std::string> expected;
        for (const ostrel::Event &e : drive.events)
            if (c.selected(e)) expected.push_back(std::to_string(e.number));
        EXPECT_EQ(numbers, expected) << testing::PrintToString(c.options);
    }
}

TEST(OstrelCat, LimitStopsAfterThatManyEvents) {
    const Drive drive;
    // A limit of 0 means no events, not an unlimited number.
    for (int limit : {0, 1, 7}) {
        const auto result = run_ostrel({"cat", drive.path, "-c", "POSE", "--limit", std::to_string(limit)});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(split_lines(result.out).size(), static_cast<size_t>(limit));
    }
}

TEST(OstrelCat, APayloadThatDoesNotDecodeIsShownAsHex) {
    ostrel::test::TempDir dir;
    std::vector<ostrel::Event> events = ostrel::test::small_drive_events();
    std::vector<uint8_t> &laser = events[2].payload;
    // The count is big-endian and follows 8 bytes of type hash and 8 of timestamp, so byte 16 is
    // its highest. Setting it to 0x7f asks for more than two billion ranges from a payload of 72
    // bytes.
    laser[16] = 0x7f;  // range count far beyond the payload
    const std::string path = dir.write("bad.log", ostrel::serialise_log(events));
    const auto text = run_ostrel({"cat", path, "-c", "LASER", "--limit", "1"});
    EXPECT_EQ(text.out, "2 2023-11-14T22:13:20.000000Z 1700000000000000 LASER laser does not decode "
                        "data=e3d17423180b5e8d00060a24181e4000...(72 bytes)\n");
    const auto nd = run_ostrel({"cat", path, "-c", "LASER", "--limit", "1", "--format", "ndjson"});
    const json event = json::parse(nd.out);
    // The failure is reported inside the event's own JSON object, and the payload is given in
    // full: 72 bytes make 144 hex digits.
    EXPECT_EQ(event["error"], "does not decode as laser");
    EXPECT_EQ(event["payload"].get<std::string>().size(), 144u);
}

}  // namespace
