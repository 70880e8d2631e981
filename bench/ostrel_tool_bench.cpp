// The tool's log commands on a large drive-like log, each beside the
// library read that bounds it: info's full scan against reading every
// event with the library, info --fast, and a cut of a 10-second window.
//
// The log is generated once into OSTREL_BENCH_DATA (default: bench-data
// under the working directory) and reused; OSTREL_BENCH_LOG_MIB sets its
// size (default 1024). Each benchmark reports the process's peak resident
// memory, which must not grow with the log.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog.h"
#include "log_reader.h"
#include "log_summary.h"
#include "log_writer.h"
#include "selection.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"

namespace {

constexpr int64_t kStart = 1'700'000'000'000'000;

std::string data_dir() {
    const char *dir = std::getenv("OSTREL_BENCH_DATA");
    std::string d = dir != nullptr ? dir : "bench-data";
    std::filesystem::create_directories(d);
    return d;
}

int64_t log_bytes() {
    const char *mib = std::getenv("OSTREL_BENCH_LOG_MIB");
    return (mib != nullptr ? std::atoll(mib) : 1024) << 20;
}

template <typename T>
std::vector<uint8_t> encoded(const T &record, int (*size)(const T *), int (*encode)(void *, int, int, const T *)) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size(&record)));
    encode(bytes.data(), 0, static_cast<int>(bytes.size()), &record);
    return bytes;
}

// A drive's mix at its rates, in microseconds: a lidar packet every
// 283 us, a pose every 10 ms, a laser scan every 13 ms and a 320x240
// image every 100 ms; about 5.2 MB a second.
const std::string &drive_log() {
    static const std::string path = [] {
        const int64_t target = log_bytes();
        const std::string p = data_dir() + "/tool-drive-" + std::to_string(target >> 20) + "mib.log";
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && st.st_size >= target) return p;
        std::vector<uint8_t> packet(1206, 0x5a);
        const tvktypes_velodyne_t lidar{0, 1206, packet.data()};
        const std::vector<uint8_t> lidar_bytes = encoded(lidar, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode);
        tvktypes_pose_t pose{};
        pose.orientation[0] = 1;
        const std::vector<uint8_t> pose_bytes = encoded(pose, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode);
        std::vector<float> ranges(181, 12.5f);
        const tvktypes_laser_t scan{0, 181, ranges.data(), 181, ranges.data(), -1.57f, 0.0175f};
        const std::vector<uint8_t> laser_bytes = encoded(scan, tvktypes_laser_t_encoded_size, tvktypes_laser_t_encode);
        std::vector<uint8_t> pixels(320 * 240, 0x80);
        const tvktypes_image_t image{0, 320, 240, 320, 0x59455247, 320 * 240, pixels.data()};
        const std::vector<uint8_t> image_bytes = encoded(image, tvktypes_image_t_encoded_size, tvktypes_image_t_encode);
        ostrel::LogWriter writer(p);
        int64_t written = 0;
        int64_t number = 0;
        for (int64_t us = 0; written < target; us += 1) {
            const int64_t t = kStart + us;
            auto put = [&](const char *channel, const std::vector<uint8_t> &payload) {
                writer.write(number++, t, channel, payload);
                written += 28 + static_cast<int64_t>(std::string_view(channel).size() + payload.size());
            };
            if (us * 3 % 850 < 3) put("VELODYNE", lidar_bytes);
            if (us % 10'000 == 0) put("POSE", pose_bytes);
            if (us * 3 % 40'000 < 3) put("LASER", laser_bytes);
            if (us % 100'000 == 0) put("CAMERA", image_bytes);
        }
        writer.close();
        return p;
    }();
    return path;
}

void report(benchmark::State &state, int64_t bytes) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The bound info is held to: every event read by the library, nothing else.
void BM_LibraryReadsEveryEvent(benchmark::State &state) {
    const std::string &path = drive_log();
    for (auto _ : state) {
        tvk_eventlog_t *log = tvk_eventlog_create(path.c_str(), "r");
        int64_t events = 0;
        while (tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(log)) {
            ++events;
            tvk_eventlog_free_event(e);
        }
        tvk_eventlog_destroy(log);
        benchmark::DoNotOptimize(events);
    }
    report(state, file_size(path));
}
BENCHMARK(BM_LibraryReadsEveryEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

// What `ostrel info` does.
void BM_InfoScansEveryEvent(benchmark::State &state) {
    const std::string &path = drive_log();
    for (auto _ : state) {
        ostrel::LogFile log(path);
        const ostrel::LogSummary summary = ostrel::summarize_log(log, nullptr);
        benchmark::DoNotOptimize(summary.events);
    }
    report(state, file_size(path));
}
BENCHMARK(BM_InfoScansEveryEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

// What `ostrel info --fast` does: the first and last events only.
void BM_InfoFastReadsTheEnds(benchmark::State &state) {
    const std::string &path = drive_log();
    for (auto _ : state) {
        ostrel::LogFile log(path);
        benchmark::DoNotOptimize(ostrel::find_bounds(log).last_time);
    }
    report(state, 0);
}
BENCHMARK(BM_InfoFastReadsTheEnds)->Unit(benchmark::kMillisecond)->UseRealTime();

// What `ostrel cut --start +60s --end +70s` does.
void BM_CutOfTenSeconds(benchmark::State &state) {
    const std::string &path = drive_log();
    const std::string out = data_dir() + "/tool-cut.log";
    for (auto _ : state) {
        ostrel::LogFile log(path);
        const ostrel::LogBounds bounds = ostrel::find_bounds(log);
        ostrel::ChannelFilter channels;
        const ostrel::TimeWindow window{bounds.first_time + 60'000'000, bounds.first_time + 70'000'000};
        ostrel::LogWriter writer(out);
        ostrel::scan_selected(log, bounds, channels, window, ostrel::TimeUnit::us, "cut",
                              [&](const ostrel::ScanItem &item) {
                                  const tvk_eventlog_event_t &e = *item.event;
                                  writer.write(e.event_number, e.timestamp, ostrel::channel_of(e), ostrel::payload_of(e));
                                  return true;
                              });
        writer.close();
    }
    report(state, file_size(out));
    std::filesystem::remove(out);
}
BENCHMARK(BM_CutOfTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
