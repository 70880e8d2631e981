// Per-return cost of the two packet decoders, beside the sine and cosine
// that the iterator cannot avoid.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "velodyne.h"

namespace {

constexpr int kReturns = 384;

// A packet as a spinning sensor sends it: alternating blocks, advancing
// positions, random distances and intensities.
std::vector<uint8_t> make_packet() {
    std::vector<uint8_t> p(1206, 0);
    std::mt19937 gen(99);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int b = 0; b < 12; ++b) {
        uint8_t *block = p.data() + 100 * b;
        const int id = b % 2 ? 0xEEFF : 0xDDFF;
        const int position = 17000 + 20 * (b / 2);
        block[0] = id & 0xFF;
        block[1] = id >> 8;
        block[2] = position & 0xFF;
        block[3] = position >> 8;
        for (int i = 4; i < 100; ++i) block[i] = static_cast<uint8_t>(byte(gen));
    }
    return p;
}

struct Fixture {
    velodyne_calib_t *calib = velodyne_calib_create();
    std::vector<uint8_t> packet = make_packet();
    ~Fixture() { std::free(calib); }
};

// Time per return, printed with an SI prefix (n for nanoseconds).
void per_return(benchmark::State &state) {
    state.counters["per_return"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kReturns,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IteratorWalk(benchmark::State &state) {
    Fixture f;
    velodyne_decoder decoder;
    velodyne_sample sample;
    for (auto _ : state) {
        velodyne_decoder_init(f.calib, &decoder, f.packet.data(),
                              static_cast<int>(f.packet.size()));
        while (velodyne_decoder_next(f.calib, &decoder, &sample) == 0)
            benchmark::DoNotOptimize(sample);
    }
    per_return(state);
}
BENCHMARK(BM_IteratorWalk);

// The angles that a walk over the packet produces, one per return.
std::vector<double> walk_angles(const Fixture &f) {
    std::vector<double> angles;
    velodyne_decoder decoder;
    velodyne_sample sample;
    velodyne_decoder_init(f.calib, &decoder, f.packet.data(), static_cast<int>(f.packet.size()));
    while (velodyne_decoder_next(f.calib, &decoder, &sample) == 0) angles.push_back(sample.azimuth);
    return angles;
}

// The baseline: the sine and cosine of each angle the walk above produces,
// as a compiler emits them for std::sin(a) + std::cos(a) of one angle: one
// sincos call, the least any walk must pay for its trigonometry.
void BM_SinPlusCosSameAngles(benchmark::State &state) {
    Fixture f;
    const std::vector<double> angles = walk_angles(f);
    for (auto _ : state) {
        for (double a : angles) benchmark::DoNotOptimize(std::sin(a) + std::cos(a));
    }
    per_return(state);
}
BENCHMARK(BM_SinPlusCosSameAngles);

void BM_BulkDecode(benchmark::State &state) {
    Fixture f;
    double block_azimuth;
    std::vector<double> ranges(kReturns), intensities(kReturns), azimuths(kReturns),
        elevations(kReturns);
    std::vector<int> ids(kReturns), dropped(64);
    int count;
    for (auto _ : state) {
        velodyne_decode(f.calib, f.packet.data(), static_cast<int>(f.packet.size()), &block_azimuth,
                        ranges.data(), intensities.data(), azimuths.data(), elevations.data(),
                        ids.data(), &count, dropped.data());
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
    per_return(state);
}
BENCHMARK(BM_BulkDecode);

}  // namespace

BENCHMARK_MAIN();
