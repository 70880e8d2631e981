// MCAP export of the 20-second synthetic drive beside its baseline, the
// same drive's points written as binary PLY, both as the tool runs them
// (a session over the drive and its configuration, the output synced when
// the run ends) on the same number of placing threads. The ratio of the
// two is what the export's compression, encoding and indexing add.
#include <benchmark/benchmark.h>


#include <filesystem>
#include <string>

#include "bench_data.h"
#include "bench_output.h"
#include "lidar_session.h"
#include "mcap_export.h"
#include "ordered_pool.h"

namespace {

using ostrel::bench::config_path;
using ostrel::bench::data_dir;
using ostrel::bench::drive;
using ostrel::bench::PlySink;
using ostrel::bench::settle_disk;

constexpr int kSeconds = 20;

ostrel::LidarOptions lidar_options(unsigned threads) {
    ostrel::LidarOptions options;
    options.log = drive(kSeconds);
    options.config = config_path();
    options.jobs = threads;  // 0: every core, as the tool runs by default
    return options;
}

void BM_PointsToPly(benchmark::State &state) {
    const std::string path = data_dir() + "/export-baseline.ply";
    const ostrel::LidarOptions options = lidar_options(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        settle_disk(state, path);
        ostrel::LidarSession session(options, ostrel::Frame::local);
        PlySink sink(path);
        session.replay(sink);
        sink.close();
    }
    std::filesystem::remove(path);
}

void BM_ExportMcap(benchmark::State &state) {
    const std::string path = data_dir() + "/export.mcap";
    ostrel::McapExportOptions options{lidar_options(static_cast<unsigned>(state.range(0))), {}, path};
    options.zstd_level = static_cast<int>(state.range(1));
    uint64_t bytes = 0;
    for (auto _ : state) {
        settle_disk(state, path);
        ostrel::LidarSession session(options.lidar, ostrel::Frame::local);
        ostrel::export_mcap(session, options, nullptr);
        bytes = std::filesystem::file_size(path);
    }
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    std::filesystem::remove(path);
}

// Threads: 1, 2, 4, 8 and 0 for every one this process may use; the
// export at the default level and at level 1.
void thread_counts(benchmark::internal::Benchmark *b) {
    for (int threads : {1, 2, 4, 8, 0}) b->Args({threads});
}
void thread_counts_and_levels(benchmark::internal::Benchmark *b) {
    for (int threads : {1, 2, 4, 8, 0})
        for (int level : {ostrel::McapExportOptions{}.zstd_level, 1}) b->Args({threads, level});
}

BENCHMARK(BM_PointsToPly)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExportMcap)->Apply(thread_counts_and_levels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
