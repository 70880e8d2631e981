// What the benchmarks that write files share: a disk settled before each
// timed write, and the points written as binary PLY as the tool writes them.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

// Writes `bytes` to `path` in 1 MiB pieces and syncs them to disk, as the
// tool does before it puts a file in place: what an output of that size
// costs alone, nearly all of it in the kernel.
inline void write_synced(const std::string &path, uint64_t bytes) {
    static const std::vector<char> piece(1 << 20, 'p');
    FILE *f = std::fopen(path.c_str(), "wb");
    for (uint64_t written = 0; written < bytes; written += piece.size())
        std::fwrite(piece.data(), 1, std::min<uint64_t>(piece.size(), bytes - written), f);
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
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
