// The points pipeline (read, decode with the library's sample iterator,
// place with interpolated poses, write binary PLY) on synthetic drives of
// 20 and 60 seconds, beside its baselines: the same pipeline on one thread
// with the points discarded, and writing a file of the PLY's size to the
// same directory; and the library's own floor, reading the events and
// walking every packet with the iterator, nothing else.
//
// The drives are synthesised once into OSTREL_BENCH_DATA (default:
// bench-data under the working directory) and reused. Each benchmark
// reports the real-time factor (seconds of drive per second of work) and
// the process's peak resident memory, which must be the same after the
// 60-second drive as after the 20-second one.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_output.h"
#include "lidar_replay.h"
#include "ordered_pool.h"
#include "synth_drive.h"
#include "tvktypes_velodyne_t.h"

namespace {

using ostrel::bench::config_path;
using ostrel::bench::data_dir;
using ostrel::bench::drive;
using ostrel::bench::PlySink;
using ostrel::bench::settle_disk;
using ostrel::bench::write_synced;

void report(benchmark::State &state, int seconds, uint64_t points) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["points"] = static_cast<double>(points);
}

class DiscardingSink : public ostrel::PointSink {
public:
    void points(std::span<const ostrel::LidarPoint> points) override {
        benchmark::DoNotOptimize(points.data());
        count_ += points.size();
    }
    uint64_t close() const { return count_; }

private:
    uint64_t count_ = 0;
};

// The synthetic drive of a benchmark's length, and what replaying it needs.
struct Drive {
    explicit Drive(int seconds)
        : log_path(drive(seconds)), config(ostrel::load_config(config_path())), placement(config.get(), "velodyne"),
          calib(ostrel::make_calibration()) {}

    // One run of the pipeline over the drive into `sink` on `threads`
    // placing threads (0 for all); the points it took.
    template <typename Sink>
    uint64_t replay(Sink &sink, unsigned threads) const {
        ostrel::LogFile log(log_path);
        const ostrel::LogBounds bounds = ostrel::find_bounds(log);
        ostrel::ReplayOptions options;
        options.log_start = bounds.first_time;
        options.threads = threads > 0 ? threads : ostrel::available_threads();
        ostrel::LidarReplay replay(placement, *calib, options, sink);
        ostrel::ReplayInput input{ostrel::ChannelChoice(""), ostrel::ChannelChoice("")};
        ostrel::replay_log(log, bounds, input, replay, options);
        return sink.close();
    }

    std::string log_path;
    ostrel::ConfigPtr config;
    ostrel::SensorPlacement placement;
    ostrel::CalibrationPtr calib;
};

std::string ply_path() { return data_dir() + "/points-drive.ply"; }

// The pipeline as the tool runs it: every thread, binary PLY to a file
// that is on disk (flushed and synced) when the run ends.
void BM_PointsToPly(benchmark::State &state) {
    const int seconds = static_cast<int>(state.range(0));
    const Drive drive(seconds);
    uint64_t points = 0;
    for (auto _ : state) {
        settle_disk(state, ply_path());
        PlySink sink(ply_path());
        points = drive.replay(sink, 0);
    }
    std::filesystem::remove(ply_path());
    report(state, seconds, points);
}
BENCHMARK(BM_PointsToPly)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The pipeline without its output, on 1 to 8 placing threads: what
// reading, decoding and placing cost, and how they scale.
void BM_PointsDiscarded(benchmark::State &state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const Drive drive(seconds);
    uint64_t points = 0;
    for (auto _ : state) {
        DiscardingSink sink;
        points = drive.replay(sink, threads);
    }
    report(state, seconds, points);
}
BENCHMARK(BM_PointsDiscarded)
    ->ArgsProduct({{60}, {1, 2, 4, 8}})
    ->ArgNames({"seconds", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Bytes of the drive's PLY, found once by writing it.
uint64_t ply_bytes(int seconds) {
    static std::map<int, uint64_t> bytes;
    if (!bytes.count(seconds)) {
        const Drive drive(seconds);
        PlySink sink(ply_path());
        drive.replay(sink, 0);
        bytes[seconds] = std::filesystem::file_size(ply_path());
        std::filesystem::remove(ply_path());
    }
    return bytes[seconds];
}

// Writing as many bytes as the drive's PLY to the same directory in 1 MiB
// pieces, then syncing them to disk as the tool does before it puts its
// file in place: what the output alone costs, nearly all of it in the
// kernel.
void BM_WriteFileOfThePlySize(benchmark::State &state) {
    const uint64_t bytes = ply_bytes(static_cast<int>(state.range(0)));
    const std::string out = data_dir() + "/points-drive.bin";
    for (auto _ : state) {
        settle_disk(state, out);
        write_synced(out, bytes);
    }
    std::filesystem::remove(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteFileOfThePlySize)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// What the library alone costs: every event read, every packet decoded and
// walked with the sample iterator.
void BM_LibraryIteratorFloor(benchmark::State &state) {
    const int seconds = static_cast<int>(state.range(0));
    const std::string log_path = drive(seconds);
    const ostrel::CalibrationPtr calib = ostrel::make_calibration();
    uint64_t samples = 0;
    for (auto _ : state) {
        samples = 0;
        ostrel::LogFile log(log_path);
        while (ostrel::EventPtr event = log.next()) {
            tvktypes_velodyne_t packet{};
            if (tvktypes_velodyne_t_decode(event->data, 0, event->data_length, &packet) > 0) {
                velodyne_decoder decoder;
                velodyne_sample sample;
                velodyne_decoder_init(calib.get(), &decoder, packet.data, packet.data_length);
                while (velodyne_decoder_next(calib.get(), &decoder, &sample) == 0) ++samples;
                benchmark::DoNotOptimize(sample);
            }
            tvktypes_velodyne_t_decode_cleanup(&packet);
        }
    }
    report(state, seconds, samples);
}
BENCHMARK(BM_LibraryIteratorFloor)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
