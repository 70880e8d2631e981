// The C++ header's replay loop beside the same loop on the C API, in the
// same run: every event of the 20-second synthetic drive read, every lidar
// packet decoded and walked with the sample iterator. The header should
// cost nothing of its own: at most 1.02 times the C loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench_data.h"
#include "eventlog.h"
#include "tvktypes_velodyne_t.h"
#include "velodyne.h"
// After the bench helpers, which name the C Config inside namespace ostrel.
#include <ostrel_player/ostrel.hpp>

namespace {

void report(benchmark::State &state, uint64_t events, uint64_t samples) {
    state.counters["events"] = static_cast<double>(events);
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["samples_per_s"] =
        benchmark::Counter(static_cast<double>(samples * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReplayLoopHeader(benchmark::State &state) {
    const std::string path = ostrel::bench::drive(20);
    const ostrel::Calibration calibration;
    uint64_t events = 0;
    uint64_t samples = 0;
    for (auto _ : state) {
        events = 0;
        samples = 0;
        ostrel::Log log(path);
        for (const auto &event : log.events()) {
            ++events;
            if (const std::optional<ostrel::Velodyne> packet = ostrel::decode<ostrel::Velodyne>(event))
                for (const velodyne_sample &sample : ostrel::samples(calibration, *packet)) {
                    benchmark::DoNotOptimize(&sample);
                    ++samples;
                }
        }
    }
    report(state, events, samples);
}
BENCHMARK(BM_ReplayLoopHeader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayLoopC(benchmark::State &state) {
    const std::string path = ostrel::bench::drive(20);
    velodyne_calib_t *calib = velodyne_calib_create();
    uint64_t events = 0;
    uint64_t samples = 0;
    for (auto _ : state) {
        events = 0;
        samples = 0;
        tvk_eventlog_t *log = tvk_eventlog_create(path.c_str(), "r");
        while (tvk_eventlog_event_t *event = tvk_eventlog_read_next_event(log)) {
            ++events;
            tvktypes_velodyne_t packet{};
            if (tvktypes_velodyne_t_decode(event->data, 0, event->data_length, &packet) >= 0) {
                velodyne_decoder decoder;
                velodyne_sample sample;
                velodyne_decoder_init(calib, &decoder, packet.data, packet.data_length);
                while (velodyne_decoder_next(calib, &decoder, &sample) == 0) {
                    benchmark::DoNotOptimize(&sample);
                    ++samples;
                }
            }
            tvktypes_velodyne_t_decode_cleanup(&packet);
            tvk_eventlog_free_event(event);
        }
        tvk_eventlog_destroy(log);
    }
    std::free(calib);
    report(state, events, samples);
}
BENCHMARK(BM_ReplayLoopC)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
