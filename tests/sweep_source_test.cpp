/*
 * Checks that pulling sweeps one at a time from a SweepSource gives the same times and packed
 * bytes as a LidarSession replay pushing them into a sink. A Spin writes a synthetic log and a
 * config into its own temporary directory, and its methods then open a fresh session per call, so
 * no reading position carries over between the runs compared. The windowed tests cut the log into
 * adjoining pieces and expect the joined result to equal the unwindowed one. Times are in
 * microsecond ticks counted from kT0.
 */
#include "sweep_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure.h"
#include "lidar_logs.h"
#include "log_writer.h"
#include "test_support.h"

namespace {

using ostrel::test::kT0;

constexpr const char *kConfig =
    "calibration {\n"
    "  relative_to = body;\n"
    "  velodyne { position = [0.25, -0.5, 1.5]; rpy = [0, 0, 30]; }\n"
    "}\n";

// The defaulted equality compares the start time and every packed byte, so comparing two vectors
// of these also checks order and count.
struct Seen {
    int64_t time;
    std::vector<char> records;
    bool operator==(const Seen &) const = default;
};

// Every sweep a sink hears of in one replay of the session, packed.
class Collect : public ostrel::PointSink {
public:
    // Opens an entry that the following records() calls append to, so a sweep must be announced
    // before its records arrive.
    void sweep(uint64_t, double, int64_t time) override { sweeps.push_back({time, {}}); }
    void points(std::span<const ostrel::LidarPoint>) override {}
    bool wants_records() const override { return true; }
    void records(std::span<const ostrel::LidarPoint>, std::span<const char> packed) override {
        sweeps.back().records.insert(sweeps.back().records.end(), packed.begin(), packed.end());
    }
    std::vector<Seen> sweeps;
};

struct Spin {
    ostrel::test::TempDir dir;
    ostrel::LidarOptions options;

    explicit Spin(const std::vector<ostrel::Event> &events, unsigned threads = 1) {
        options.log = dir.write("spin.log", ostrel::serialise_log(events));
        options.config = dir.write("spin.cfg", kConfig);
        options.jobs = threads;
    }
    std::vector<Seen> replayed() const {
        ostrel::LidarSession session(options, ostrel::Frame::local);
        Collect sink;
        session.replay(sink);
        return sink.sweeps;
    }
    // Without a window the source is built by the constructor that takes only the session, which
    // the last test shows to treat a log without lidar differently from a windowed one.
    std::vector<Seen> pulled(std::optional<ostrel::TimeWindow> starting = std::nullopt) const {
        ostrel::LidarSession session(options, ostrel::Frame::local);
        std::unique_ptr<ostrel::SweepSource> source =
            starting ? std::make_unique<ostrel::SweepSource>(session, *starting)
                     : std::make_unique<ostrel::SweepSource>(session);
        std::vector<Seen> out;
        while (auto sweep = source->next()) out.push_back({sweep->time, std::move(sweep->records)});
        return out;
    }
    // The sweeps of consecutive windows of `step` ticks from the log's start.
    std::vector<Seen> split(int64_t step, int64_t until) const {
        std::vector<Seen> out;
        for (int64_t start = kT0; start < until; start += step) {
            ostrel::TimeWindow window;
            // The first window has no start and the last no end, so the outer edges exclude
            // nothing. With a step of 370'000 over 2'000'000 ticks the last window starts at
            // 1'850'000 and stays open.
            if (start > kT0) window.start = start;
            if (start + step < until) window.end = start + step;
            for (Seen &seen : pulled(window)) out.push_back(std::move(seen));
        }
        return out;
    }
};

TEST(SweepSource, GivesTheSweepsAReplayHandsOn) {
    for (unsigned threads : {1u, 4u}) {
        const Spin spin(ostrel::test::spinning_log(1.2), threads);
        const std::vector<Seen> replayed = spin.replayed();
        ASSERT_GE(replayed.size(), 12u);
        EXPECT_EQ(spin.pulled(), replayed) << threads << " threads";
    }
}

TEST(SweepSource, ConsecutiveWindowsGiveEverySweepOnceAndWhole) {
    const Spin spin(ostrel::test::spinning_log(2), 2);
    const std::vector<Seen> whole = spin.pulled();
    const int64_t end = kT0 + 2'000'000;
    // Windows longer and shorter than a sweep, with edges inside sweeps.
    for (int64_t step : {500'000, 370'000, 99'999, 30'000}) EXPECT_EQ(spin.split(step, end), whole) << step;
}

TEST(SweepSource, WithoutPointsTheSweepsStartWhereTheyDoWithThem) {
    const Spin spin(ostrel::test::spinning_log(1.5), 2);
    const std::vector<Seen> whole = spin.pulled();
    ostrel::LidarSession session(spin.options, ostrel::Frame::local);
    // The final false asks for sweeps without points: their records stay empty while their times
    // must still match.
    ostrel::SweepSource starts(session, ostrel::TimeWindow{kT0 + 400'000, kT0 + 1'200'000}, false);
    std::vector<int64_t> times;
    while (auto sweep = starts.next()) {
        EXPECT_TRUE(sweep->records.empty());
        times.push_back(sweep->time);
    }
    std::vector<int64_t> expected;
    for (const Seen &seen : whole)
        if (seen.time >= kT0 + 400'000 && seen.time < kT0 + 1'200'000) expected.push_back(seen.time);
    EXPECT_EQ(times, expected);
    // 800'000 ticks hold eight sweeps; the fixed count keeps two empty lists from passing as
    // equal.
    EXPECT_EQ(expected.size(), 8u);
}

TEST(SweepSource, AWindowAfterALongLidarGapStillKnowsItsFirstSweepIsWhole) {
    // No packet for 1.65 s, longer than the second the replay starts before
    // a window, and the turn goes on after it without a wrap: the window at
    // 2 s must look further back to see that its first packet continues a
    // sweep begun before the gap.
    ostrel::test::SmallLog log;
    ostrel::test::add_spin(log, 3, [](int) { return 5000; });
    std::erase_if(log.events, [](const ostrel::Event &e) {
        return e.channel == "LIDAR" && e.time > kT0 + 1'000'000 && e.time < kT0 + 2'655'000;
    });
    const Spin spin(log.sorted());
    const std::vector<Seen> whole = spin.pulled();
    EXPECT_EQ(spin.split(1'000'000, kT0 + 3'000'000), whole);
    // Several of these windows, such as 1.25 s to 1.5 s, lie wholly inside the gap and have no
    // packet of their own.
    EXPECT_EQ(spin.split(250'000, kT0 + 3'000'000), whole);
}

TEST(SweepSource, ALogWithoutLidarFailsAsTheToolDoesButAWindowIsOnlyEmpty) {
    ostrel::test::SmallLog log;
    for (int k = 0; k < 100; ++k) log.pose(ostrel::test::pose_of(kT0 + k * 10000, 0.1 * k, 0));
    const Spin spin(log.sorted());
    ostrel::LidarSession session(spin.options, ostrel::Frame::local);
    // Built outside the try block, so the failure is expected from the first next() and not from
    // construction.
    ostrel::SweepSource all(session);
    try {
        all.next();
        FAIL() << "no failure";
    } catch (const ostrel::Failure &e) {
        EXPECT_EQ(std::string(e.what()), "no lidar packets in " + spin.options.log);
    }
    EXPECT_TRUE(spin.pulled(ostrel::TimeWindow{kT0 + 100, std::nullopt}).empty());
}

}  // namespace
