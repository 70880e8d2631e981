// What the benchmarks that write files share: a disk settled before each
// timed write, and the points written as binary PLY as the tool writes them.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "lidar_replay.h"

namespace ostrel::bench {

// No earlier output to delete, and no dirty pages of an earlier run for
// the kernel to write back meanwhile.
inline void settle_disk(benchmark::State &state, const std::string &path) {
    state.PauseTiming();
    std::filesystem::remove(path);
    sync();
    state.ResumeTiming();
}

class PlySink : public PointSink {
public:
    explicit PlySink(const std::string &path) : writer_(path, PointFormat::ply) {}
    void points(std::span<const LidarPoint> points) override { writer_.add(points); }
    bool wants_records() const override { return true; }
    void records(std::span<const LidarPoint>, std::span<const char> packed) override { writer_.add_records(packed); }
    // The points written.
    uint64_t close() {
        writer_.close();
        return writer_.count();
    }

private:
    PointWriter writer_;
};

}  // namespace ostrel::bench
