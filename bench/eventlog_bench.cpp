// Reading and seeking event logs, against plain fread of the same file.
//
// The logs are generated once into OSTREL_BENCH_DATA (default: bench-data
// under the working directory) and reused. OSTREL_BENCH_LOG_MIB sets the
// size of the large log (default 1024).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "eventlog.h"
#include "log_writer.h"

namespace {

// Writes logs of equal-sized events, then times reading them whole with fread and with the event
// reader, and seeking in the large one by timestamp. Each log is made on first use, ahead of the
// timed loop of the benchmark that asks for it, and its path, event count and size are then shared
// by the later ones. The seeks depend on how make_log() spaces timestamps: RandomEventTimes
// recomputes them by the same formula instead of reading them from the file.
struct GeneratedLog {
    std::string path;
    int64_t events = 0;
    int64_t bytes = 0;
};

std::string data_dir() {
    const char *dir = std::getenv("OSTREL_BENCH_DATA");
    std::string d = dir != nullptr ? dir : "bench-data";
    std::filesystem::create_directories(d);
    return d;
}

// The setting is in MiB and the shift turns it into bytes: 1024 becomes 1,073,741,824.
int64_t large_log_bytes() {
    const char *mib = std::getenv("OSTREL_BENCH_LOG_MIB");
    return (mib != nullptr ? std::atoll(mib) : 1024) << 20;
}

// Events with `payload` bytes each at 1 ms steps, up to `total` bytes.
GeneratedLog make_log(const std::string &name, size_t payload, int64_t total) {
    GeneratedLog log;
    log.path = data_dir() + "/" + name;
    // The 8 is the length of the channel name "CHANNEL1". A name of another length must change it
    // too, or the size test below would not match the file written.
    const int64_t per_event = ostrel::kEventHeaderBytes + 8 + static_cast<int64_t>(payload);
    // Rounds down to whole events, so the log ends on an event boundary and never exceeds `total`.
    log.events = total / per_event;
    log.bytes = log.events * per_event;
    struct stat st {};
    // An existing file is reused only when its size is exactly right, so a cut-off log or a new
    // size setting causes a rewrite. Contents are not compared: after changing the payload pattern
    // or the timestamps, delete the old file.
    if (stat(log.path.c_str(), &st) == 0 && st.st_size == log.bytes) return log;
    ostrel::LogWriter writer(log.path);
    std::vector<uint8_t> bytes(payload);
    for (int64_t i = 0; i < log.events; ++i) {
        // Sets one byte in every 64 and leaves the rest zero, 19 bytes of a 1200-byte payload. The
        // value keeps the low eight bits of the sum, so i = 200 and j = 64 store 264 - 256 = 8.
        for (size_t j = 0; j < payload; j += 64) bytes[j] = static_cast<uint8_t>(i + j);
        writer.write(i, 1'700'000'000'000'000 + i * 1000, "CHANNEL1", bytes);
    }
    if (!writer.close()) std::fprintf(stderr, "cannot write %s\n", log.path.c_str());
    return log;
}

const GeneratedLog &large_events() {
    static const GeneratedLog log = make_log("events-1200.log", 1200, large_log_bytes());
    return log;
}

// Always 256 MiB, whatever the size setting; with 150-byte payloads the cost per event weighs more
// than the cost per byte.
const GeneratedLog &small_events() {
    static const GeneratedLog log = make_log("events-150.log", 150, 256 << 20);
    return log;
}

// Opening and closing are timed here as in read_all_events(), so the two differ only in how the
// bytes are read.
void fread_baseline(benchmark::State &state, const GeneratedLog &log) {
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        FILE *f = std::fopen(log.path.c_str(), "rb");
        size_t total = 0;
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) total += n;
        std::fclose(f);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * log.bytes);
}

void read_all_events(benchmark::State &state, const GeneratedLog &log) {
    for (auto _ : state) {
        tvk_eventlog_t *handle = tvk_eventlog_create(log.path.c_str(), "r");
        int64_t events = 0;
        while (tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(handle)) {
            ++events;
            tvk_eventlog_free_event(e);
        }
        tvk_eventlog_destroy(handle);
        // A null event ends the loop above whatever the cause, so the count is what tells a full
        // read from one that stopped early.
        if (events != log.events) state.SkipWithError("wrong event count");
    }
    state.SetBytesProcessed(state.iterations() * log.bytes);
    // kIsRate divides the total over all iterations by the elapsed time.
    state.counters["events_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * log.events), benchmark::Counter::kIsRate);
}

void BM_FreadLarge(benchmark::State &state) { fread_baseline(state, large_events()); }
void BM_ReadEventsLarge(benchmark::State &state) { read_all_events(state, large_events()); }
void BM_FreadSmall(benchmark::State &state) { fread_baseline(state, small_events()); }
void BM_ReadEventsSmall(benchmark::State &state) { read_all_events(state, small_events()); }

// The times of the log's events in a fixed random order, for seeks.
class RandomEventTimes {
public:
    // The distribution includes both ends, hence the - 1: the last valid index is one below the
    // count.
    explicit RandomEventTimes(const GeneratedLog &log) : pick_(0, log.events - 1) {}
    // Must match the timestamps make_log() writes. Index 3 gives the start plus 3000 us, exactly
    // the time of event 3, so every target exists in the log.
    int64_t next() { return 1'700'000'000'000'000 + pick_(random_) * 1000; }

private:
    // Each seek benchmark builds its own generator from this seed, so both go through the same
    // sequence of targets.
    std::mt19937_64 random_{7};
    std::uniform_int_distribution<int64_t> pick_;
};

void BM_SeekLarge(benchmark::State &state) {
    const GeneratedLog &log = large_events();
    // Opened once outside the loop, so only seeks are timed, each starting from where the previous
    // one left the handle.
    tvk_eventlog_t *handle = tvk_eventlog_create(log.path.c_str(), "r");
    RandomEventTimes times(log);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tvk_eventlog_seek_to_timestamp(handle, times.next()));
    }
    tvk_eventlog_destroy(handle);
}

// What a caller waits for: the seek and the first event after it.
void BM_SeekAndReadLarge(benchmark::State &state) {
    const GeneratedLog &log = large_events();
    tvk_eventlog_t *handle = tvk_eventlog_create(log.path.c_str(), "r");
    RandomEventTimes times(log);
    for (auto _ : state) {
        const int64_t target = times.next();
        if (tvk_eventlog_seek_to_timestamp(handle, target) != 0) state.SkipWithError("seek failed");
        tvk_eventlog_event_t *event = tvk_eventlog_read_next_event(handle);
        // Exact equality is the right test because targets are event times and no two events share
        // one, being 1000 us apart.
        if (event == nullptr || event->timestamp != target) state.SkipWithError("not the event sought");
        tvk_eventlog_free_event(event);
    }
    tvk_eventlog_destroy(handle);
}

// Real time also counts waits for the disk, which CPU time would miss.
BENCHMARK(BM_FreadLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEventsLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreadSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEventsSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeekLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SeekAndReadLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
