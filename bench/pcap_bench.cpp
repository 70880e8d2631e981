// Importing a lidar capture: the 20-second synthetic drive's packets as a
// pcap capture (about 89 MB), read from a warm page cache with libpcap and
// written as a log, beside the floor of reading the same file with fread
// in 1 MiB pieces. The import is timed writing to /dev/null, which leaves
// the parsing and encoding, and to a file synced to disk as the tool
// leaves it, with the cost of writing as many bytes alone beside it.
//
// The drive and its capture are made once in OSTREL_BENCH_DATA (default:
// bench-data under the working directory) and reused.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_output.h"
#include "output_file.h"
#include "pcap_capture.h"

namespace {

using ostrel::bench::data_dir;
using ostrel::bench::drive;
using ostrel::bench::settle_disk;
using ostrel::bench::write_synced;

constexpr int kSeconds = 20;

// The drive's lidar packets as `ostrel export` writes them.
const std::string &capture_path() {
    static const std::string path = [] {
        const std::string p = data_dir() + "/points-drive-" + std::to_string(kSeconds) + "s.pcap";
        struct stat st;
        if (stat(p.c_str(), &st) != 0) {
            ostrel::LogFile log(drive(kSeconds));
            const ostrel::LogBounds bounds = ostrel::find_bounds(log);
            ostrel::ChannelFilter channels;
            ostrel::ChannelChoice lidar("");
            ostrel::OutputFile out(p);
            ostrel::export_lidar_capture(log, bounds, channels, {}, ostrel::TimeUnit::us, lidar, out, nullptr);
            out.commit();
        }
        return p;
    }();
    return path;
}

int64_t capture_bytes() { return static_cast<int64_t>(std::filesystem::file_size(capture_path())); }

// Reads the whole capture once, so that every run finds it in the page cache.
void warm() {
    FILE *f = std::fopen(capture_path().c_str(), "rb");
    std::vector<char> piece(1 << 20);
    while (std::fread(piece.data(), 1, piece.size(), f) == piece.size()) {
    }
    std::fclose(f);
}

void BM_FreadCapture(benchmark::State &state) {
    warm();
    std::vector<char> piece(1 << 20);
    for (auto _ : state) {
        FILE *f = std::fopen(capture_path().c_str(), "rb");
        size_t n;
        while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0) benchmark::DoNotOptimize(piece.data());
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * capture_bytes());
}
BENCHMARK(BM_FreadCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

uint64_t import_to(const std::string &log) {
    ostrel::LogWriter writer(log);
    const ostrel::CaptureImportCounts counts = ostrel::import_lidar_capture(capture_path(), writer, {});
    writer.commit();
    return counts.packets;
}

void BM_ImportCaptureDiscarded(benchmark::State &state) {
    warm();
    uint64_t packets = 0;
    for (auto _ : state) packets = import_to("/dev/null");
    state.SetBytesProcessed(state.iterations() * capture_bytes());
    state.counters["packets"] = static_cast<double>(packets);
}
BENCHMARK(BM_ImportCaptureDiscarded)->Unit(benchmark::kMillisecond)->UseRealTime();

// Events of the log, read back with the library.
uint64_t events_in(const std::string &path) {
    ostrel::LogFile log(path);
    uint64_t events = 0;
    while (log.next()) ++events;
    return events;
}

void BM_ImportCaptureToFile(benchmark::State &state) {
    warm();
    const std::string log = data_dir() + "/pcap-bench-import.log";
    uint64_t packets = 0;
    for (auto _ : state) {
        settle_disk(state, log);
        packets = import_to(log);
    }
    if (events_in(log) != packets) state.SkipWithError("the log does not read back with every packet");
    std::filesystem::remove(log);
    state.SetBytesProcessed(state.iterations() * capture_bytes());
    state.counters["packets"] = static_cast<double>(packets);
}
BENCHMARK(BM_ImportCaptureToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Writing the capture's size in 1 MiB pieces to the same directory and
// syncing it, as the import must before it puts its log in place.
void BM_WriteFileOfTheCaptureSize(benchmark::State &state) {
    const auto bytes = static_cast<uint64_t>(capture_bytes());
    const std::string out = data_dir() + "/pcap-bench-write.bin";
    for (auto _ : state) {
        settle_disk(state, out);
        write_synced(out, bytes);
    }
    std::filesystem::remove(out);
    state.SetBytesProcessed(state.iterations() * capture_bytes());
}
BENCHMARK(BM_WriteFileOfTheCaptureSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
