// The player's answers, asked of Player::get directly and held against what
// the tool's own commands (points, cat, info) print for the same log: a
// synthesised drive for frames, images, messages and the background scan,
// and small logs made here for damage, thinning and quiet channels.
#include <gtest/gtest.h>
#include <png.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "lidar_logs.h"
#include "ostrel_tool.h"
#include "player.h"
#include "point_files.h"

namespace {

using Json = nlohmann::json;
using ostrel::Player;
using ostrel::PlayerQuery;
using ostrel::PlayerResponse;
using ostrel::test::kT0;
using ostrel::test::run_ostrel;
using ostrel::test::TempDir;

// Log times are integer ticks of a microsecond; the summary test holds the player to the same
// rate, 1,000,000 ticks a second.
constexpr int64_t kSecond = 1'000'000;

// The lidar alone, as the small lidar logs need it.
constexpr const char *kLidarConfig =
    "calibration {\n"
    "  relative_to = body;\n"
    "  velodyne { position = [0.25, -0.5, 1.5]; rpy = [0, 0, 30]; }\n"
    "}\n";

// A command that fails is recorded as a test failure, but whatever it printed is still returned.
// Callers that parse the text as JSON may then throw, so the first failure reported is the one to
// read.
std::string tool_output(const std::vector<std::string> &args) {
    const auto result = run_ostrel(args);
    EXPECT_EQ(result.status, 0) << args.at(0) << ": " << result.err;
    return result.out;
}

// One JSON value is parsed from each line. The newline at the end of the text yields no extra
// entry, and empty text gives an empty vector, but a blank line in between would make parse throw.
std::vector<Json> ndjson(const std::string &text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// `cat --format ndjson` of one channel between two times (end excluded).
std::vector<Json> cat_channel(const std::string &log, const std::string &channel, int64_t from, int64_t to) {
    // The channel goes into a pattern, so the anchors keep a name from also matching longer names
    // that contain it. The name is not escaped: pass plain names only. As the end is excluded,
    // callers wanting an event at t itself pass t + 1.
    return ndjson(tool_output({"cat", log, "--format", "ndjson", "-c", "^" + channel + "$", "--start",
                               std::to_string(from), "--end", std::to_string(to)}));
}

// Times travel as JSON strings. One sent as a JSON number makes get throw, so each use of this
// also checks the form.
int64_t ticks(const Json &text) { return std::stoll(text.get<std::string>()); }

// A frame's JSON head and the points behind it.
struct Frame {
    // Stays null if parsing stopped before the head was read; check error before using it.
    Json head;
    std::vector<std::array<float, 5>> points;  // x, y, z, intensity, ring
    std::string error;                         // why the body is malformed, or empty
};

// Checks the layout from front to back and stops at the first fault: four bytes of little-endian
// length, a JSON head of that length, then points of 20 bytes each. With a length of 200, the head
// fills bytes 4 to 203 and the points begin at byte 204. Callers must find error empty before they
// trust head or points.
Frame parse_frame(const std::string &body) {
    Frame frame;
    if (body.size() < 4) {
        frame.error = "no length";
        return frame;
    }
    uint32_t length = 0;
    // Going through uint8_t matters where char is signed: the byte c8 would otherwise widen with
    // its upper bits set and spoil the higher bytes. The bytes c8 01 00 00 give 200 + 256 = 456.
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(body[i])) << (8 * i);
    // The length is widened before the 4 is added, so that a huge one can't wrap round in 32 bits
    // and pass. This check also keeps the subtraction for the points below from going under zero.
    if (length % 4 != 0 || 4 + static_cast<size_t>(length) > body.size()) {
        frame.error = "length " + std::to_string(length) + " of " + std::to_string(body.size()) + " bytes";
        return frame;
    }
    const std::string text = body.substr(4, length);
    const size_t last = text.find_last_not_of(' ');
    // The head may end in at most three spaces, just enough to reach a multiple of four. The test
    // for npos comes first because an empty or blank head has no last character to index.
    if (last == std::string::npos || text.size() - last - 1 > 3 || text[last] != '}') {
        frame.error = "head not padded to four bytes: " + text.substr(0, 200);
        return frame;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which becomes an error
    // text here rather than an exception out of the test.
    frame.head = Json::parse(text, nullptr, false);
    if (frame.head.is_discarded()) {
        frame.error = "head is not JSON: " + text.substr(0, 200);
        return frame;
    }
    const size_t rest = body.size() - 4 - length;
    // Five floats of four bytes make 20. No bytes at all is valid too, and gives a frame with no
    // points.
    if (rest % 20 != 0) {
        frame.error = std::to_string(rest) + " bytes of points";
        return frame;
    }
    frame.points.resize(rest / 20);
    // The bits are copied unchanged, so that check_frame can compare points bit for bit.
    std::memcpy(frame.points.data(), body.data() + 4 + length, rest);  // little-endian host
    return frame;
}

// Brings the tool's file into the shape of a frame's points: the same five values in the same
// order, narrowed to float. Laser and time are dropped, as frames don't carry them. An unreadable
// file is recorded as a failure, and the caller still gets a vector back.
std::vector<std::array<float, 5>> ply_points(const std::string &path) {
    std::vector<std::array<float, 5>> points;
    const auto file = ostrel::test::read_ply(path, [&](const ostrel::test::FilePoint &p) {
        points.push_back({static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
                          static_cast<float>(p.intensity), static_cast<float>(p.ring)});
    });
    EXPECT_TRUE(file.ok) << path << ": " << file.error;
    return points;
}

// Unit quaternions (w, x, y, z) along the shorter arc.
std::array<double, 4> slerp(std::array<double, 4> a, std::array<double, 4> b, double f) {
    double dot = 0;
    for (int i = 0; i < 4; ++i) dot += a[i] * b[i];
    // q and -q are the same rotation. Turning b round when the two point apart takes the shorter
    // arc, and leaves the result with a sign near a's, which check_pose then demands of the player
    // as well.
    if (dot < 0) {
        dot = -dot;
        for (double &c : b) c = -c;
    }
    // Plain linear weights stay in use when the two are almost equal, where the sine of the angle
    // nears zero and the division would lose all precision.
    double wa = 1 - f, wb = f;
    if (dot < 1 - 1e-12) {
        const double angle = std::acos(std::min(1.0, dot));
        wa = std::sin((1 - f) * angle) / std::sin(angle);
        wb = std::sin(f * angle) / std::sin(angle);
    }
    std::array<double, 4> q;
    double n = 0;
    for (int i = 0; i < 4; ++i) {
        q[i] = wa * a[i] + wb * b[i];
        n += q[i] * q[i];
    }
    // Linear weights leave the sum slightly shorter than one, so the length is brought back to one
    // for either kind of weight.
    for (double &c : q) c /= std::sqrt(n);
    return q;
}

// A wrong number of values is recorded as a failure, and the loop stops at the shorter of the two
// lengths, so that missing values stay zero and nothing is read past the end.
template <size_t N>
std::array<double, N> array_of(const Json &values) {
    std::array<double, N> out{};
    EXPECT_EQ(values.size(), N);
    for (size_t i = 0; i < N && i < values.size(); ++i) out[i] = values[i].get<double>();
    return out;
}

// What the tool's commands say about one log, to hold the frames against.
struct Reference {
    std::string log, cfg;
    // Must be set before read_sweeps, which adds the offsets in the file names to it.
    int64_t start = 0;
    std::map<int64_t, std::string> sweeps;  // start time: its `points --per-sweep` file
    std::vector<Json> poses;                // cat --format ndjson of the pose channel
    // Left empty for logs without a camera; check_frame then wants an empty list of images.
    std::vector<int64_t> camera_times;

    // Fills sweeps from the files that points --per-sweep left in dir. An assertion that fails
    // here leaves only this method, so the caller goes on with the sweeps read so far.
    void read_sweeps(const std::string &dir) {
        // sweep_000012_1.200016s.ply: the start in seconds from the log's
        // start, to the microsecond, read as digits to stay exact.
        for (const std::string &name : ostrel::test::names_in(dir)) {
            const size_t at = name.rfind('_') + 1, dot = name.find('.', at), s = name.find("s.ply", dot);
            ASSERT_NE(s, std::string::npos) << name;
            // The whole seconds and the fraction are read as two integers: 1.200016 gives 1 *
            // 1,000,000 + 200,016 = 1,200,016 ticks. This holds only while the fraction has
            // exactly six digits; a name with 0.5 would come out as 5 ticks.
            const int64_t micros =
                std::stoll(name.substr(at, dot - at)) * kSecond + std::stoll(name.substr(dot + 1, s - dot - 1));
            sweeps[start + micros] = dir + "/" + name;
        }
        ASSERT_FALSE(sweeps.empty());
    }

    // Everything in the frame at `t` against the tool's answers.
    void check_frame(Player &player, int64_t t) const {
        SCOPED_TRACE("frame at " + std::to_string(t));
        // Asks for the frame as a client would, then compares its parts in turn: sweep, pose,
        // images. Status and layout are asserted first, since nothing after them makes sense on an
        // error body.
        const PlayerResponse response = player.get("/api/frame", {{"t", std::to_string(t)}});
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(response.content_type, "application/octet-stream");
        const Frame frame = parse_frame(response.body);
        ASSERT_EQ(frame.error, "");
        EXPECT_EQ(frame.head["time"], std::to_string(t));

        // The sweep under way: the last to start at or before t.
        auto sweep = sweeps.upper_bound(t);
        // upper_bound finds the first sweep to start after t. If that is the very first one, there
        // is none to step back to, and decrementing begin would be undefined.
        ASSERT_NE(sweep, sweeps.begin()) << "no sweep starts before " << t;
        // With sweeps starting at 100,000 and 200,016, a t of 200,016 steps back to the second and
        // 200,015 to the first, so a sweep owns its own first tick.
        --sweep;
        const Json &head = frame.head["sweep"];
        ASSERT_TRUE(head.is_object()) << frame.head;
        EXPECT_EQ(head["time"], std::to_string(sweep->first));
        // The tolerance is a thousandth of a tick, so that being one tick off fails.
        EXPECT_NEAR(head["seconds"].get<double>(), static_cast<double>(sweep->first - start) / kSecond, 1e-9);
        const auto expected = ply_points(sweep->second);
        EXPECT_EQ(head["count"], expected.size());
        ASSERT_EQ(frame.points.size(), expected.size());
        // Points must match in order and bit for bit, so that even 0 and -0 count as different.
        // The counter goes up only on a mismatch, and just the first three are printed in full;
        // the total is checked after the loop.
        size_t differing = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (std::memcmp(frame.points[i].data(), expected[i].data(), sizeof expected[i]) != 0 && differing++ < 3)
                ADD_FAILURE() << "point " << i << " differs from " << sweep->second;
        EXPECT_EQ(differing, 0u);

        check_pose(frame.head["pose"], t);

        ASSERT_TRUE(frame.head["images"].is_array());
        if (camera_times.empty()) {
            EXPECT_EQ(frame.head["images"], Json::array());
        } else {
            // The strict comparison keeps the image listed first when two are equally near: for
            // images at 1.2 s and 1.3 s, a t of 1.25 s expects the one at 1.2 s.
            int64_t nearest = camera_times.front();
            for (int64_t c : camera_times)
                if (std::llabs(c - t) < std::llabs(nearest - t)) nearest = c;
            // The whole array is compared, so an extra camera or an extra field fails too.
            EXPECT_EQ(frame.head["images"], Json::array({{{"camera", "camera"}, {"time", std::to_string(nearest)}}}));
        }
    }

    // Works out the pose at t by linear interpolation of the position and slerp of the
    // orientation, or expects null where there is nothing to interpolate between.
    void check_pose(const Json &pose, int64_t t) const {
        // The poses either side of t.
        const Json *before = nullptr, *after = nullptr;
        // Relies on the poses being in time order: before ends as the last one at or before t,
        // after as the first one later than t.
        for (const Json &p : poses) {
            if (ticks(p["time"]) <= t) before = &p;
            if (ticks(p["time"]) > t && after == nullptr) after = &p;
        }
        // Null is expected before the first pose, after the last one and in a log without poses. A
        // t exactly on the last pose still has an answer, although no pose follows it.
        if (before == nullptr || (after == nullptr && ticks((*before)["time"]) != t)) {
            EXPECT_TRUE(pose.is_null()) << "no poses around " << t << ", but " << pose;
            return;
        }
        ASSERT_TRUE(pose.is_object()) << "poses around " << t;
        EXPECT_EQ(pose["time"], std::to_string(t));
        const Json &a = (*before)["message"];
        // On the last pose b falls back to a and tb to ta, so that f is 0 and nothing is divided
        // by zero. Otherwise f is the share of the gap gone by: 4,567 ticks into a gap of 10,000
        // gives 0.4567.
        const Json &b = after != nullptr ? (*after)["message"] : a;
        const int64_t ta = ticks((*before)["time"]), tb = after != nullptr ? ticks((*after)["time"]) : ta;
        const double f = tb == ta ? 0 : static_cast<double>(t - ta) / static_cast<double>(tb - ta);
        const auto pa = array_of<3>(a["position"]), pb = array_of<3>(b["position"]);
        const auto position = array_of<3>(pose["position"]);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(position[i], pa[i] + f * (pb[i] - pa[i]), 1e-9) << "position " << i;
        // The signs are compared as well, so -q in place of q fails although it is the same
        // rotation.
        const auto q = slerp(array_of<4>(a["orientation"]), array_of<4>(b["orientation"]), f);
        const auto orientation = array_of<4>(pose["orientation"]);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(orientation[i], q[i], 1e-9) << "orientation " << i;
    }
};

// One synthesised drive and the tool's view of it, made once for the suite.
struct Drive : Reference {
    TempDir dir;
    // The tick of the last event, itself part of the log; hence the end + 1 where an excluded end
    // is passed.
    int64_t end = 0;
    // The output of info with a full read and with --fast, which the summary is held against after
    // and during the scan.
    Json info, fast_info;
    std::vector<std::pair<int64_t, std::string>> events;  // time and channel of each, in file order
    // Declared after dir so that it is destroyed first, while the directory object holding its log
    // still exists. Its scan may be running when a test begins, so tests that need the whole log
    // call wait_for_scan themselves.
    std::unique_ptr<Player> player;

    // The steps depend on each other: synth writes the log and the config, info gives the start
    // and end that bound the poses, and the player is opened last on finished files. The sweeps
    // are not read here; the test that compares frames fills them in.
    Drive() {
        log = dir.file("drive.log");
        cfg = dir.file("drive.cfg");
        tool_output({"synth", "-o", log, "--config-out", cfg, "--seconds", "2"});
        info = Json::parse(tool_output({"info", log, "--json"}));
        fast_info = Json::parse(tool_output({"info", log, "--fast", "--json"}));
        start = ticks(info["start"]);
        end = ticks(info["end"]);
        poses = cat_channel(log, "POSE", start, end + 1);
        // Text lines: number, ISO time, raw time, channel, ...
        std::istringstream lines(tool_output({"cat", log}));
        // Only the first four words of each line are used and the rest is ignored. The raw time is
        // taken, as it is the exact tick.
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string number, iso, time, channel;
            words >> number >> iso >> time >> channel;
            events.emplace_back(std::stoll(time), channel);
            if (channel == "CAMERA") camera_times.push_back(std::stoll(time));
        }
        ostrel::LidarOptions options;
        options.log = log;
        options.config = cfg;
        player = std::make_unique<Player>(options);
    }
};

// The tests share one Drive, built before the first of them and deleted after the last, so that
// the log is synthesised once. They may run alone or in any order, so none should count on what
// another did to the shared player.
class PlayerDrive : public testing::Test {
protected:
    static void SetUpTestSuite() { drive_ = new Drive; }
    static void TearDownTestSuite() {
        delete drive_;
        drive_ = nullptr;
    }
    static Drive *drive_;
};
Drive *PlayerDrive::drive_ = nullptr;

// Errors are JSON too, so tests of refusals use this with their own status. A body that isn't JSON
// makes parse throw, which ends the test.
Json get_json(Player &player, const std::string &path, const PlayerQuery &query = {}, int status = 200) {
    const PlayerResponse response = player.get(path, query);
    EXPECT_EQ(response.status, status) << path << ": " << response.body;
    EXPECT_EQ(response.content_type, "application/json") << path;
    return Json::parse(response.body);
}

TEST_F(PlayerDrive, FramesHoldTheSweepUnderWayThePoseAndTheNearestImages) {
    Drive &d = *drive_;
    // The tool places the sweeps from the same log and config as the player, which gives an
    // independent answer for every frame.
    tool_output({"points", d.log, "--config", d.cfg, "--per-sweep", d.dir.file("sweeps")});
    d.read_sweeps(d.dir.file("sweeps"));
    // Also makes sure that the step to the eighth sweep below stays within the map.
    ASSERT_GE(d.sweeps.size(), 15u);
    const int64_t sweep_start = std::next(d.sweeps.begin(), 7)->first;
    // Keeps sweep_start - 1 inside the log; at the log's own start it would be refused instead of
    // showing the sweep before.
    ASSERT_GT(sweep_start, d.start);
    // The log's first and last ticks, a sweep's first tick and the one
    // before it, a time between poses, and one on a pose and an image.
    for (const int64_t t : {d.start, d.start + 1'234'567, sweep_start, sweep_start - 1, d.start + 1'500'000, d.end})
        d.check_frame(*d.player, t);
}

TEST_F(PlayerDrive, SummaryIsTheFastInfoUntilTheScanEndsThenTheFullOne) {
    const Drive &d = *drive_;
    ostrel::LidarOptions options;
    options.log = d.log;
    options.config = d.cfg;
    // A player of its own, since the shared one may have finished its scan in an earlier test and
    // would then have no early state to show.
    Player player(options);
    const Json early = get_json(player, "/api/summary");
    // The scan runs in the background, so a short log may be done before the first request. Either
    // outcome is accepted, each with its own expectation, and the test doesn't depend on timing.
    const bool done_early = early["scan"]["done"];
    if (!done_early) {
        EXPECT_EQ(early["info"], d.fast_info);
        EXPECT_GE(early["scan"]["progress"].get<double>(), 0);
        EXPECT_LT(early["scan"]["progress"].get<double>(), 1);
    } else {
        EXPECT_EQ(early["info"], d.info);
    }
    // Holds in both cases: the full info may add keys to the fast one, but never changes the value
    // of a key that both have.
    for (const auto &[key, value] : d.fast_info.items()) EXPECT_EQ(early["info"][key], value) << key;
    player.wait_for_scan();
    const Json late = get_json(player, "/api/summary");
    EXPECT_EQ(late["info"], d.info);
    EXPECT_EQ(late["scan"], Json::parse(R"({"done":true,"progress":1.0})"));
    for (const Json &summary : {early, late}) {
        EXPECT_EQ(summary["start"], d.info["start"]);
        EXPECT_EQ(summary["end"], d.info["end"]);
        EXPECT_EQ(summary["ticks_per_second"], 1'000'000);
        EXPECT_EQ(summary["cameras"], Json::parse(R"(["camera"])"));
    }
    EXPECT_EQ(late["lidar_channel"], "VELODYNE");
}

TEST_F(PlayerDrive, TimelineBinsEveryEventOfEveryChannel) {
    Drive &d = *drive_;
    // Counts are complete only once the scan has ended; before that the comparison with the whole
    // log would depend on timing.
    d.player->wait_for_scan();
    const Json timeline = get_json(*d.player, "/api/timeline");
    EXPECT_EQ(timeline["done"], true);
    ASSERT_EQ(timeline["bins"], Player::kBins);
    EXPECT_EQ(timeline["start"], d.info["start"]);
    EXPECT_EQ(timeline["end"], d.info["end"]);
    EXPECT_EQ(timeline["damage"], Json::array());

    // The bins split start..end evenly; the last holds the end.
    std::map<std::string, std::vector<uint32_t>> expected;
    std::vector<std::string> first_seen;
    for (const auto &[time, channel] : d.events) {
        auto &counts = expected[channel];
        // An empty vector marks a channel not met before. It gets its bins here and its place in
        // first_seen, the order the timeline must list channels in.
        if (counts.empty()) {
            counts.resize(Player::kBins);
            first_seen.push_back(channel);
        }
        // Multiplying before dividing keeps the fraction. With 100 bins over 2,000,000 ticks, an
        // event at 1,999,999 lands in bin 99, while one at the end itself comes to 100 and is
        // clamped to 99 below.
        const int64_t bin = (time - d.start) * Player::kBins / (d.end - d.start);
        ++counts[static_cast<size_t>(std::min<int64_t>(bin, Player::kBins - 1))];
    }
    // Looked up by name, so that the order in which info lists its channels doesn't matter.
    std::map<std::string, Json> info_channels;
    for (const Json &c : d.info["channels"]) info_channels[c["name"]] = c;
    ASSERT_EQ(timeline["channels"].size(), first_seen.size());
    for (size_t i = 0; i < first_seen.size(); ++i) {
        const Json &c = timeline["channels"][i];
        const std::string name = first_seen[i];
        EXPECT_EQ(c["name"], name);
        EXPECT_EQ(c["type"], info_channels[name]["type"]) << name;
        const auto counts = c["counts"].get<std::vector<uint32_t>>();
        EXPECT_EQ(counts, expected[name]) << name;
        // A second check that doesn't rest on the binning above: no event lost or counted twice,
        // by info's own count.
        uint64_t sum = 0;
        for (uint32_t n : counts) sum += n;
        EXPECT_EQ(sum, info_channels[name]["events"].get<uint64_t>()) << name;
    }
}

TEST_F(PlayerDrive, TrajectoryIsThePosesInTimeOrder) {
    Drive &d = *drive_;
    d.player->wait_for_scan();
    const Json trajectory = get_json(*d.player, "/api/trajectory");
    EXPECT_EQ(trajectory["done"], true);
    // Poses 10 ms apart are far sparser than the trajectory's limit: all
    // of them are kept.
    ASSERT_EQ(trajectory["points"].size(), d.poses.size());
    for (size_t i = 0; i < d.poses.size(); ++i) {
        const Json &point = trajectory["points"][i];
        const Json &pose = d.poses[i];
        // Each point is [seconds from the log's start, x, y, z].
        ASSERT_EQ(point.size(), 4u);
        EXPECT_NEAR(point[0].get<double>(), static_cast<double>(ticks(pose["time"]) - d.start) / kSecond, 1e-9) << i;
        // Positions are compared exactly, as they should be the recorded values and not
        // interpolated ones.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(point[k + 1], pose["message"]["position"][k]) << i;
    }
}

TEST_F(PlayerDrive, MessageIsTheChannelsLatestEventAtOrBeforeTheTime) {
    const Drive &d = *drive_;
    const struct {
        const char *channel;
        int64_t t;
    } cases[] = {
        {"POSE", d.start},                  // the log's first event
        {"POSE", d.start + 1'234'567},      // between two
        {"CAMERA", d.start + 1'500'000},    // on an image
        {"CAMERA", d.start + 1'499'999},    // just before it: the one before
        {"LASER", d.end},                   // past the last
        {"GPS_TO_LOCAL", d.start + 999'999},
        {"VELODYNE", d.start + 1'234'567},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " at " + std::to_string(c.t));
        // Looks back one second and includes t itself, so the last line is the latest event at or
        // before t. A case only works for a channel with an event in that second; the assertion
        // below catches one that has none.
        const std::vector<Json> lines = cat_channel(d.log, c.channel, c.t - kSecond, c.t + 1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(get_json(*d.player, "/api/message", {{"channel", c.channel}, {"t", std::to_string(c.t)}}),
                  lines.back());
    }
    // A channel the log doesn't have gets the same status and wording as one that has no event
    // yet, which the test of the quiet channel asks for.
    const std::string t = std::to_string(d.start + 10);
    EXPECT_EQ(get_json(*d.player, "/api/message", {{"channel", "NOPE"}, {"t", t}}, 404),
              Json({{"error", "no event of NOPE at or before " + t}}));
}

// RGB pixels of a PNG, with its size from IHDR read by hand.
struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Reads the size by hand and again through libpng, so that the two can be compared. When decoding
// fails the failure is recorded and the pixels may be empty or blank; callers check the size of
// rgb before indexing it.
Png decode_png(const std::string &bytes) {
    Png png;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_GE(bytes.size(), 33u);
    // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk: length, type, 13 bytes of
    // data and checksum. Anything shorter would be read past its end below.
    if (bytes.size() < 33) return png;
    EXPECT_EQ(std::memcmp(bytes.data(), kSignature, 8), 0) << "PNG signature";
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    // PNG stores its integers with the highest byte first, the reverse of the frame's length: 00
    // 00 01 40 is 320.
    const auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
        return v;
    };
    EXPECT_EQ(be32(8), 13u);
    png.width = be32(16);
    png.height = be32(20);
    // libpng wants the structure zeroed and its version set before the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        ADD_FAILURE() << "libpng: " << image.message;
        return png;
    }
    // Has to come between the two reading calls: the buffer's size follows from the format, and a
    // grey picture is expanded to three equal bytes a pixel.
    image.format = PNG_FORMAT_RGB;
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) == 0)
        ADD_FAILURE() << "libpng: " << image.message;
    EXPECT_EQ(image.width, png.width);
    EXPECT_EQ(image.height, png.height);
    return png;
}

TEST_F(PlayerDrive, ImageIsTheNearestCameraImageAndTheOverlayDrawsOnIt) {
    const Drive &d = *drive_;
    const int64_t t = d.start + 1'234'567;
    const std::string when = std::to_string(t);
    const PlayerResponse plain = d.player->get("/api/image", {{"camera", "camera"}, {"t", when}});
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.content_type, "image/png");
    const Png picture = decode_png(plain.body);
    EXPECT_EQ(picture.width, 320u);
    EXPECT_EQ(picture.height, 240u);

    // The grey image recorded nearest the time, each byte as R, G and B.
    const std::vector<Json> images = cat_channel(d.log, "CAMERA", d.start + 1'200'000, d.start + 1'200'001);
    ASSERT_EQ(images.size(), 1u);
    const std::string grey = images[0]["message"]["data"];
    // Two hex digits for each byte of a 320 by 240 image make 153,600 characters. Checked first,
    // because the loop below cuts digits and pixels by index.
    ASSERT_EQ(grey.size(), 2u * 320 * 240);
    ASSERT_EQ(picture.rgb.size(), 3u * 320 * 240);
    size_t differing = 0;
    for (size_t i = 0; i < 320 * 240; ++i) {
        // The digits 7f become 127, which must then stand in the red, green and blue of that
        // pixel.
        const auto value = static_cast<uint8_t>(std::stoi(grey.substr(2 * i, 2), nullptr, 16));
        for (size_t k = 0; k < 3; ++k) differing += picture.rgb[3 * i + k] != value;
    }
    EXPECT_EQ(differing, 0u);

    const PlayerResponse unmarked = d.player->get("/api/image", {{"camera", "camera"}, {"t", when}, {"overlay", "0"}});
    EXPECT_EQ(unmarked.status, 200);
    // overlay=0 has to give the very same bytes as leaving the parameter out, not just the same
    // pixels.
    EXPECT_EQ(unmarked.body, plain.body);
    const PlayerResponse marked = d.player->get("/api/image", {{"camera", "camera"}, {"t", when}, {"overlay", "1"}});
    ASSERT_EQ(marked.status, 200) << marked.body;
    EXPECT_EQ(marked.content_type, "image/png");
    const Png overlay = decode_png(marked.body);
    EXPECT_EQ(overlay.width, 320u);
    EXPECT_EQ(overlay.height, 240u);
    ASSERT_EQ(overlay.rgb.size(), picture.rgb.size());
    // Counts pixels, not bytes: a pixel counts once however many of its three colours changed. The
    // limit of 1000 is little more than one in a hundred of the 76,800 pixels, so it tolerates
    // changes in the scene.
    size_t drawn = 0;
    for (size_t i = 0; i < picture.rgb.size(); i += 3)
        drawn += std::memcmp(&picture.rgb[i], &overlay.rgb[i], 3) != 0;
    // The returns of walls and ground cover a good share of the picture.
    EXPECT_GT(drawn, 1000u);
}

TEST_F(PlayerDrive, RequestsItCannotAnswerGetTheirStatusAndReason) {
    const Drive &d = *drive_;
    const std::string start = std::to_string(d.start), end = std::to_string(d.end);
    // The ticks just outside either end are refused with this text, while the ends themselves are
    // valid times, as the frame test shows.
    const std::string bounds = " is outside the log (" + start + " to " + end + ")";
    const std::string before = std::to_string(d.start - 1), after = std::to_string(d.end + 1);
    // Begins with the quote that closes the value, so each case puts the opening quote and the
    // value in front of it. A number too large for 64 bits counts as not an integer, while -5 is
    // read as one and fails on the bounds.
    const std::string not_integer = "' is not an integer time in the log's ticks";
    const struct {
        const char *path;
        PlayerQuery query;
        int status;
        std::string error;
    } cases[] = {
        {"/api/frame", {}, 400, "t: a time in the log's ticks is needed"},
        {"/api/frame", {{"t", "soon"}}, 400, "t: 'soon" + not_integer},
        {"/api/frame", {{"t", start + "x"}}, 400, "t: '" + start + "x" + not_integer},
        {"/api/frame", {{"t", ""}}, 400, "t: '" + not_integer},
        {"/api/frame", {{"t", " " + start}}, 400, "t: ' " + start + not_integer},
        {"/api/frame", {{"t", "1.5"}}, 400, "t: '1.5" + not_integer},
        {"/api/frame", {{"t", "99999999999999999999"}}, 400, "t: '99999999999999999999" + not_integer},
        {"/api/frame", {{"t", before}}, 400, "t: " + before + bounds},
        {"/api/frame", {{"t", after}}, 400, "t: " + after + bounds},
        {"/api/frame", {{"t", "-5"}}, 400, "t: -5" + bounds},
        {"/api/image", {{"t", start}}, 400, "camera: a camera's name is needed"},
        {"/api/image", {{"camera", "camera"}}, 400, "t: a time in the log's ticks is needed"},
        {"/api/image", {{"camera", "camera"}, {"t", after}}, 400, "t: " + after + bounds},
        {"/api/image", {{"camera", "rear"}, {"t", start}}, 404, "no camera rear"},
        {"/api/image", {{"camera", "camera"}, {"t", start}, {"overlay", "2"}}, 400, "overlay: 0 or 1"},
        {"/api/image", {{"camera", "camera"}, {"t", start}, {"overlay", "yes"}}, 400, "overlay: 0 or 1"},
        {"/api/image", {{"camera", "camera"}, {"t", start}, {"overlay", ""}}, 400, "overlay: 0 or 1"},
        {"/api/message", {{"t", start}}, 400, "channel: a channel's name is needed"},
        {"/api/message", {{"channel", "POSE"}, {"t", "x"}}, 400, "t: 'x" + not_integer},
        {"/api/message", {{"channel", "POSE"}, {"t", before}}, 400, "t: " + before + bounds},
        {"/api/nothing", {}, 404, "no such path: /api/nothing"},
        {"/api/frame/", {{"t", start}}, 404, "no such path: /api/frame/"},
        {"/../etc/passwd", {}, 404, "no such path: /../etc/passwd"},
        {"/api", {}, 404, "no such path: /api"},
    };
    for (const auto &c : cases) {
        // Puts the path and its parameters into the trace, so that a failure names the request and
        // not just a row of the table.
        std::string what = c.path;
        for (const auto &[name, value] : c.query) what += " " + name + "=" + value;
        SCOPED_TRACE(what);
        // Compares the whole object, so an error may carry nothing besides its reason.
        EXPECT_EQ(get_json(*d.player, c.path, c.query, c.status), Json({{"error", c.error}}));
    }
}

// Spinning-lidar logs and the tool's view of them, written into `dir`.
struct SmallReference : Reference {
    TempDir dir;
    Json info;
    // The sweeps as `points` places them in `frame`.
    explicit SmallReference(const std::vector<uint8_t> &bytes, const std::string &frame = "local") {
        log = dir.write("spin.log", bytes);
        cfg = dir.write("vehicle.cfg", std::string_view(kLidarConfig));
        info = Json::parse(tool_output({"info", log, "--json"}));
        // Set ahead of read_sweeps, which needs it to turn offsets into ticks.
        start = ticks(info["start"]);
        tool_output({"points", log, "--config", cfg, "--frame", frame, "--per-sweep", dir.file("sweeps")});
        read_sweeps(dir.file("sweeps"));
        // Comes back empty for a log without poses, and check_pose then expects null at every
        // time.
        poses = cat_channel(log, "POSE", start, ticks(info["end"]) + 1);
    }
    // Each call opens a new player with a scan and state of its own, so that a test can compare
    // two of them on one log.
    std::unique_ptr<Player> player() const {
        ostrel::LidarOptions options;
        options.log = log;
        options.config = cfg;
        return std::make_unique<Player>(options);
    }
};

TEST(Player, FramesAfterADamagedStretchStillHaveTheirSweeps) {
    const std::vector<ostrel::Event> events = ostrel::test::spinning_log(1);
    const size_t half = events.size() / 2;
    std::vector<uint8_t> bytes = ostrel::serialise_log(std::span(events).first(half));
    // A header whose payload length is impossible, then the rest intact.
    ostrel::append_raw_header(bytes, 999, events[half].time, 5, -7);
    // The second half is serialised on its own and put behind the bad header, so a reader has to
    // find its way back to intact events.
    const std::vector<uint8_t> rest = ostrel::serialise_log(std::span(events).subspan(half));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    const SmallReference ref(bytes);
    ASSERT_EQ(ref.info["damaged_headers"], 1);
    ASSERT_EQ(ref.sweeps.size(), 10u);

    const std::unique_ptr<Player> player = ref.player();
    // The first event after the damage. Frames are asked there, just after and 150,000 ticks
    // later, before the test waits for the scan, so they must be right without it.
    const int64_t damage = events[half].time;
    for (const int64_t t : {damage, damage + 1, damage + 150'000, ticks(ref.info["end"])}) ref.check_frame(*player, t);

    player->wait_for_scan();
    const Json summary = get_json(*player, "/api/summary");
    EXPECT_EQ(summary["info"], ref.info);
    EXPECT_EQ(summary["lidar_channel"], "LIDAR");
    EXPECT_EQ(summary["frame"], "local");
    EXPECT_EQ(summary["cameras"], Json::array());
    // The stretch is told at the last intact event before it, and spans
    // every byte the summary counts as skipped.
    const Json timeline = get_json(*player, "/api/timeline");
    const Json &stretches = timeline["damage"];
    ASSERT_FALSE(stretches.empty());
    EXPECT_EQ(stretches[0]["kind"], "bad_length");
    // One bad header may be reported as several stretches, so their bytes are summed before they
    // are held against the skipped count. Each must carry the time of the same last intact event.
    int64_t skipped = 0;
    for (const Json &stretch : stretches) {
        EXPECT_EQ(stretch["time"], std::to_string(events[half - 1].time)) << stretch;
        skipped += stretch["bytes"].get<int64_t>();
    }
    EXPECT_EQ(skipped, ref.info["skipped_bytes"].get<int64_t>());
    // Shows that the bins hold the events from both sides of the damage.
    uint64_t counted = 0;
    for (const Json &c : timeline["channels"])
        for (const Json &n : c["counts"]) counted += n.get<uint64_t>();
    EXPECT_EQ(counted, ref.info["events"].get<uint64_t>());
}

TEST(Player, ALogWithoutPosesHasItsSweepsInTheBodyFrame) {
    // A lidar capture imported alone: packets and nothing else.
    std::vector<ostrel::Event> events = ostrel::test::spinning_log(1);
    // Without poses there is no way into the local frame, so the tool is asked for body and the
    // player has to arrive at the same by itself.
    std::erase_if(events, [](const ostrel::Event &e) { return e.channel == "POSE"; });
    const SmallReference ref(ostrel::serialise_log(events), "body");
    ASSERT_EQ(ref.sweeps.size(), 10u);
    const std::unique_ptr<Player> player = ref.player();
    // Asked before the wait for the scan and again after it: the frame must not change once the
    // whole log has been read.
    EXPECT_EQ(get_json(*player, "/api/summary")["frame"], "body");
    for (const int64_t t : {kT0 + 1, kT0 + 450'000, ticks(ref.info["end"])}) ref.check_frame(*player, t);
    player->wait_for_scan();
    EXPECT_EQ(get_json(*player, "/api/summary")["frame"], "body");
    ref.check_frame(*player, kT0 + 650'000);
}

TEST(Player, FramesAskedFromManyThreadsAreTheOnesAskedOneByOne) {
    const SmallReference ref(ostrel::serialise_log(ostrel::test::spinning_log(2)));
    std::vector<int64_t> times;
    // Eight times 240 ms apart, from the first tick after the start to 1.680001 s, all within the
    // two seconds of the log.
    for (int i = 0; i < 8; ++i) times.push_back(kT0 + 1 + i * 240'000);
    const std::unique_ptr<Player> serial = ref.player();
    std::vector<std::string> expected;
    for (int64_t t : times) expected.push_back(serial->get("/api/frame", {{"t", std::to_string(t)}}).body);
    // Ties one of the serial answers to the tool's, so that the threads aren't merely compared
    // with a player that is wrong in the same way.
    ref.check_frame(*serial, times[5]);

    // A fresh player, so that the threads place the sweeps themselves.
    const std::unique_ptr<Player> shared = ref.player();
    // Sized before the threads start, and each thread writes only to its own row. No lock is
    // needed, and no vector grows while others use it.
    std::vector<std::vector<std::string>> answers(3, std::vector<std::string>(times.size()));
    std::vector<std::thread> threads;
    for (size_t k = 0; k < answers.size(); ++k)
        threads.emplace_back([&, k] {
            for (size_t i = 0; i < times.size(); ++i) {
                // As 3 and 8 share no factor, each thread asks for every time once, out of order:
                // the first goes 0, 3, 6, 1, 4, 7, 2, 5, the second begins at 5 and the third at
                // 2. If the number of times became a multiple of 3, some would be skipped.
                const size_t j = (i * 3 + k * 5) % times.size();
                answers[k][j] = shared->get("/api/frame", {{"t", std::to_string(times[j])}}).body;
            }
        });
    // The answers may be read only after every thread has been joined.
    for (std::thread &thread : threads) thread.join();
    for (size_t k = 0; k < answers.size(); ++k)
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(answers[k][i], expected[i]) << "thread " << k << ", t " << times[i];
}

TEST(Player, TrajectoryOfManyPosesIsThinnedEvenly) {
    // Ten seconds of poses 1 ms apart, with a few turns of the lidar.
    ostrel::test::SmallLog small;
    std::map<int64_t, double> x_at;  // of each pose, by its time from the start
    for (int k = 0; k <= 10'000; ++k) {
        small.pose(ostrel::test::pose_of(kT0 + k * 1000, 0.001 * k, 0.0001 * k));
        x_at[k * 1000] = 0.001 * k;
    }
    // The extra tick keeps packets off the poses' ticks and leaves the first pose as the start of
    // the log, which the expected first point of all zeros needs. The angle wraps every 40
    // packets, so 80 make two turns.
    for (int j = 0; j < 80; ++j) small.packet(kT0 + j * 2500 + 1, ostrel::test::packet_at(j * 900 % 36000, 5000));
    const TempDir dir;
    ostrel::LidarOptions options;
    options.log = dir.write("poses.log", ostrel::serialise_log(small.sorted()));
    options.config = dir.write("vehicle.cfg", std::string_view(kLidarConfig));
    Player player(options);
    player.wait_for_scan();
    const Json trajectory = get_json(player, "/api/trajectory");
    EXPECT_EQ(trajectory["done"], true);
    const Json &points = trajectory["points"];
    // The two limits together rule out both too many points and thinning far harder than needed.
    ASSERT_LE(points.size(), static_cast<size_t>(Player::kTrajectoryPoints));
    ASSERT_GT(points.size(), static_cast<size_t>(Player::kTrajectoryPoints / 2));
    const double spacing = 10.0 / Player::kTrajectoryPoints;
    EXPECT_EQ(points[0], Json::parse("[0.0,0.0,0.0,0.0]"));
    for (size_t i = 0; i < points.size(); ++i) {
        const double seconds = points[i][0];
        // Rounded, not cut off: a time such as 0.003 s may be held a little below its value and
        // would otherwise turn into 2,999 ticks.
        const auto micros = static_cast<int64_t>(std::llround(seconds * kSecond));
        // A kept point must sit on a recorded pose. The assertion also keeps the lookup on the
        // next line from adding an entry of zero.
        ASSERT_EQ(x_at.count(micros), 1u) << "point " << i << " is on no pose: " << points[i];
        EXPECT_NEAR(points[i][1].get<double>(), x_at[micros], 1e-12) << i;
        if (i == 0) continue;
        // The next pose at least the spacing after the last one kept.
        const double gap = seconds - points[i - 1][0].get<double>();
        // Poses come 1 ms apart, so the first one far enough away is less than 1 ms past the
        // spacing. With a spacing of 2.5 ms, the poses at 0, 3 and 6 ms would be kept, with gaps
        // of 3 ms.
        EXPECT_GE(gap, spacing - 1e-9) << i;
        EXPECT_LT(gap, spacing + 0.001 + 1e-9) << i;
    }
}

TEST(Player, AQuietChannelsLastMessageIsFoundHoweverLongAgo) {
    ostrel::test::SmallLog small;
    ostrel::test::add_spin(small, 0.2, [](int) { return 5000; });
    const std::string note = "tyre pressure checked";
    small.add(kT0 + 5, "NOTES", std::vector<uint8_t>(note.begin(), note.end()));
    // Poses from 0.3 s to 100 s after the start make the log long while NOTES stays silent, and
    // put its end at the last time asked for below.
    for (int k = 3; k <= 1000; ++k) small.pose(ostrel::test::pose_of(kT0 + k * 100'000, 0.1 * k, 0));
    const TempDir dir;
    ostrel::LidarOptions options;
    options.log = dir.write("quiet.log", ostrel::serialise_log(small.sorted()));
    options.config = dir.write("vehicle.cfg", std::string_view(kLidarConfig));
    Player player(options);
    const std::vector<Json> notes = ndjson(tool_output({"cat", options.log, "--format", "ndjson", "-c", "NOTES"}));
    ASSERT_EQ(notes.size(), 1u);
    // Within a few seconds, beyond a minute and at the end of the log.
    for (const int64_t t : {kT0 + 5, kT0 + 3 * kSecond, kT0 + 70 * kSecond, kT0 + 100 * kSecond}) {
        SCOPED_TRACE(t);
        // The same single event must come back each time, with its own time and not the one asked
        // for.
        EXPECT_EQ(get_json(player, "/api/message", {{"channel", "NOTES"}, {"t", std::to_string(t)}}), notes[0]);
    }
    // Nothing of the channel yet.
    EXPECT_EQ(get_json(player, "/api/message", {{"channel", "NOTES"}, {"t", std::to_string(kT0 + 4)}}, 404),
              Json({{"error", "no event of NOTES at or before " + std::to_string(kT0 + 4)}}));
}

}  // namespace
