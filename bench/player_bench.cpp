// The player's frames: the answer to /api/frame (find the sweep under way,
// read, decode and place it, find the pose and each camera's nearest image,
// encode it all) at random times of the 20-second drive, beside the
// cheapest way to the same sweep's points alone; and the first frame after
// the player starts on a log of many gigabytes made from that drive, with
// nothing indexed beforehand.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "bench_data.h"
#include "log_writer.h"
#include "message_type.h"
#include "player.h"

namespace {

using ostrel::bench::config_path;
using ostrel::bench::data_dir;
using ostrel::bench::drive;

ostrel::LidarOptions options_for(const std::string &log) {
    ostrel::LidarOptions options;
    options.log = log;
    options.config = config_path();
    return options;
}

// Times spread over the log, the same sequence in every run.
std::vector<int64_t> random_times(const ostrel::LogBounds &bounds, size_t n) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> pick(bounds.first_time, bounds.last_time);
    std::vector<int64_t> times(n);
    for (int64_t &t : times) t = pick(random);
    return times;
}

void report_memory(benchmark::State &state) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PlayerFrame(benchmark::State &state) {
    ostrel::Player player(options_for(drive(20)));
    player.wait_for_scan();
    ostrel::LidarSession session(options_for(drive(20)), ostrel::Frame::local);
    const std::vector<int64_t> times = random_times(session.bounds, 4096);
    size_t next = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const ostrel::PlayerResponse frame =
            player.get("/api/frame", {{"t", std::to_string(times[next++ % times.size()])}});
        if (frame.status != 200) state.SkipWithError("a frame failed");
        bytes = frame.body.size();
    }
    state.counters["frame_MB"] = static_cast<double>(bytes) / 1e6;
    report_memory(state);
}
BENCHMARK(BM_PlayerFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The sweep's points alone, its start known: one sweep source over it.
void BM_OneSweepAlone(benchmark::State &state) {
    ostrel::LidarOptions options = options_for(drive(20));
    options.jobs = 4;
    ostrel::LidarSession finder(options, ostrel::Frame::local);
    std::vector<int64_t> starts;
    ostrel::SweepSource all(finder, ostrel::TimeWindow{}, false);
    while (auto sweep = all.next()) starts.push_back(sweep->time);
    std::mt19937_64 random(7);
    size_t points = 0;
    for (auto _ : state) {
        const int64_t start = starts[random() % starts.size()];
        ostrel::LidarSession session(options, ostrel::Frame::local, finder.config, finder.calibration);
        ostrel::SweepSource source(session, ostrel::TimeWindow{start, start + 1});
        const auto sweep = source.next();
        points = sweep ? sweep->size() : 0;
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_OneSweepAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The 20-second drive again and again, its times and its payloads' own
// timestamps moved on by the drive's length each time, to `gib` GiB.
std::string long_log(int gib) {
    const std::string path = data_dir() + "/player-drive-" + std::to_string(gib) + "gib.log";
    if (std::filesystem::exists(path)) return path;
    const std::string source = drive(20);
    const int64_t step = 20'000'000;
    const uint64_t target = static_cast<uint64_t>(gib) << 30;
    // Written beside its place and renamed there when complete.
    ostrel::LogWriter writer(path);
    int64_t number = 0;
    uint64_t written = 0;
    for (int64_t copy = 0; written < target; ++copy) {
        ostrel::LogFile log(source);
        while (ostrel::EventPtr event = log.next()) {
            std::vector<uint8_t> payload(ostrel::payload_of(*event).begin(), ostrel::payload_of(*event).end());
            // Every known type's first member, after its fingerprint, is
            // its big-endian timestamp.
            if (ostrel::message_type_of(payload) != ostrel::MessageType::unknown && payload.size() >= 16) {
                uint64_t stamp = 0;
                for (int i = 0; i < 8; ++i) stamp = stamp << 8 | payload[8 + i];
                stamp += static_cast<uint64_t>(copy * step);
                for (int i = 7; i >= 0; --i, stamp >>= 8) payload[8 + i] = static_cast<uint8_t>(stamp);
            }
            writer.write(number++, event->timestamp + copy * step, ostrel::channel_of(*event), payload);
            written += static_cast<uint64_t>(ostrel::record_bytes(*event));
        }
    }
    writer.commit();
    return path;
}

// From nothing to the first frame: the player opens the log and the
// configuration and starts its background pass, then answers one frame.
void BM_FirstFrameAfterStartup(benchmark::State &state) {
    const std::string log = long_log(static_cast<int>(state.range(0)));
    ostrel::LidarSession session(options_for(log), ostrel::Frame::local);
    const std::vector<int64_t> times = random_times(session.bounds, 64);
    size_t next = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto player = std::make_unique<ostrel::Player>(options_for(log));
        const ostrel::PlayerResponse frame = player->get("/api/frame", {{"t", std::to_string(times[next++ % times.size()])}});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (frame.status != 200) state.SkipWithError("the frame failed");
        player.reset();
    }
    state.counters["log_GiB"] = static_cast<double>(std::filesystem::file_size(log)) / (1 << 30);
    report_memory(state);
}
BENCHMARK(BM_FirstFrameAfterStartup)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
