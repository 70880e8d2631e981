// The points pipeline (read, decode with the library's sample iterator,
// place with interpolated poses, write binary PLY) on synthetic drives of
// 20 and 60 seconds, beside the library's own floor: reading the events and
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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lidar_replay.h"
#include "synth_drive.h"
#include "tvktypes_velodyne_t.h"

namespace {

std::string data_dir() {
    const char *dir = std::getenv("OSTREL_BENCH_DATA");
    std::string d = dir != nullptr ? dir : "bench-data";
    std::filesystem::create_directories(d);
    return d;
}

const std::string &config_path() {
    static const std::string path = [] {
        const std::string p = data_dir() + "/points-drive.cfg";
        Config *config = ostrel::synth_config(ostrel::SynthCamera{});
        ostrel::write_config(config, p);
        config_free(config);
        return p;
    }();
    return path;
}

std::string drive(int seconds) {
    const std::string p = data_dir() + "/points-drive-" + std::to_string(seconds) + "s.log";
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
        ostrel::SynthOptions options;
        options.seconds = seconds;
        ostrel::write_synthetic_drive(options, p + ".part");
        std::filesystem::rename(p + ".part", p);
    }
    return p;
}

void report(benchmark::State &state, int seconds, uint64_t points) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["points"] = static_cast<double>(points);
}

class PlySink : public ostrel::PointSink {
public:
    explicit PlySink(const std::string &path) : writer_(path, ostrel::PointFormat::ply) {}
    void points(std::span<const ostrel::LidarPoint> points) override {
        writer_.add(points);
    }
    uint64_t close() {
        writer_.close();
        return writer_.count();
    }

private:
    ostrel::PointWriter writer_;
};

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

    // One run of the pipeline over the drive into `sink`; the points it took.
    template <typename Sink>
    uint64_t replay(Sink &sink) const {
        ostrel::LogFile log(log_path);
        const ostrel::LogBounds bounds = ostrel::find_bounds(log);
        ostrel::ReplayOptions options;
        options.log_start = bounds.first_time;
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

void BM_PointsToPly(benchmark::State &state) {
    const int seconds = static_cast<int>(state.range(0));
    const Drive drive(seconds);
    const std::string out = data_dir() + "/points-drive.ply";
    uint64_t points = 0;
    for (auto _ : state) {
        PlySink sink(out);
        points = drive.replay(sink);
    }
    std::filesystem::remove(out);
    report(state, seconds, points);
}
BENCHMARK(BM_PointsToPly)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The pipeline without its output: what reading, decoding and placing cost.
void BM_PointsDiscarded(benchmark::State &state) {
    const int seconds = static_cast<int>(state.range(0));
    const Drive drive(seconds);
    uint64_t points = 0;
    for (auto _ : state) {
        DiscardingSink sink;
        points = drive.replay(sink);
    }
    report(state, seconds, points);
}
BENCHMARK(BM_PointsDiscarded)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Writing a file of the PLY's size in 1 MiB pieces: what the output alone
// costs, nearly all of it in the kernel.
void BM_WriteFileOfThePlySize(benchmark::State &state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    const std::string out = data_dir() + "/points-drive.bin";
    std::vector<char> piece(1 << 20, 'p');
    for (auto _ : state) {
        FILE *f = std::fopen(out.c_str(), "wb");
        for (uint64_t written = 0; written < bytes; written += piece.size())
            std::fwrite(piece.data(), 1, piece.size(), f);
        std::fclose(f);
    }
    std::filesystem::remove(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// 2 GiB: about the PLY of the 60-second drive (75 million points of 28 bytes).
BENCHMARK(BM_WriteFileOfThePlySize)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
