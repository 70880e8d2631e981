// Encoding and decoding each message type, beside copying the same bytes:
// a memcpy for encodes and for decodes of fixed-size records, and a
// malloc + memcpy + free for decodes that allocate their arrays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"

namespace {

// One message type's functions and a record as a drive would carry it.
template <typename T>
struct Message {
    // The pointers have the signatures of the generated C functions, so one benchmark template
    // serves every message type.
    int (*size)(const T *);
    int (*encode)(void *, int, int, const T *);
    int (*decode)(const void *, int, int, T *);
    int (*cleanup)(T *);
    // May hold pointers to arrays it does not own. Copying a Message copies only those pointers,
    // so the arrays must outlive every copy.
    T record;
};

// Static, as are the two buffers below, because the records returned by the functions further down
// point into them.
std::vector<uint8_t> &packet_bytes() {
    static std::vector<uint8_t> bytes(1206, 0x5a);
    return bytes;
}
std::vector<float> &scan_ranges() {
    static std::vector<float> ranges(181, 12.5f);
    return ranges;
}
std::vector<uint8_t> &image_pixels() {
    static std::vector<uint8_t> pixels(320 * 240, 0x80);
    return pixels;
}

Message<tvktypes_pose_t> pose() {
    // The empty braces zero every field that is not set below.
    tvktypes_pose_t p{};
    p.timestamp = 1'700'000'000'000'000;
    p.orientation[0] = 1;
    p.position[0] = 12.5;
    return {tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode, tvktypes_pose_t_decode,
            tvktypes_pose_t_decode_cleanup, p};
}

Message<tvktypes_gps_to_local_t> gps_to_local() {
    tvktypes_gps_to_local_t g{};
    g.gps_fix[0] = 48.1;
    g.gps_covariance[0][0] = 0.25f;
    return {tvktypes_gps_to_local_t_encoded_size, tvktypes_gps_to_local_t_encode,
            tvktypes_gps_to_local_t_decode, tvktypes_gps_to_local_t_decode_cleanup, g};
}

Message<tvktypes_laser_t> laser() {
    std::vector<float> &r = scan_ranges();
    // The same 181 floats serve as both arrays, so the encoded scan carries them twice, 1448 bytes
    // of samples. Both counts must stay equal to the size of scan_ranges().
    const tvktypes_laser_t scan{0, 181, r.data(), 181, r.data(), -1.57f, 0.0175f};
    return {tvktypes_laser_t_encoded_size, tvktypes_laser_t_encode, tvktypes_laser_t_decode,
            tvktypes_laser_t_decode_cleanup, scan};
}

Message<tvktypes_image_t> image() {
    std::vector<uint8_t> &px = image_pixels();
    // The length, 320 * 240 = 76,800, must match image_pixels(), since the encoder reads that many
    // bytes through the pointer.
    const tvktypes_image_t picture{0, 320, 240, 320, 0x59455247, 320 * 240, px.data()};
    return {tvktypes_image_t_encoded_size, tvktypes_image_t_encode, tvktypes_image_t_decode,
            tvktypes_image_t_decode_cleanup, picture};
}

Message<tvktypes_velodyne_t> velodyne() {
    return {tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode,
            tvktypes_velodyne_t_decode, tvktypes_velodyne_t_decode_cleanup,
            {0, 1206, packet_bytes().data()}};
}

// Asks for the size first, then encodes at offset 0 into a buffer of just that length. The result
// owns its bytes and no longer depends on the record.
template <typename T>
std::vector<uint8_t> encoded(const Message<T> &m) {
    std::vector<uint8_t> bytes(static_cast<size_t>(m.size(&m.record)));
    m.encode(bytes.data(), 0, static_cast<int>(bytes.size()), &m.record);
    return bytes;
}

// All four benchmarks of a message count its encoded size, so their byte rates compare directly.
void bytes_processed(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// `make` runs once before the loop and the output buffer already has its full size, so neither
// setup nor allocation is timed.
template <typename T>
void BM_Encode(benchmark::State &state, Message<T> (*make)()) {
    const Message<T> m = make();
    std::vector<uint8_t> out(encoded(m).size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.encode(out.data(), 0, static_cast<int>(out.size()), &m.record));
        // Makes the compiler treat the buffer as read, so the writes of each iteration really
        // happen.
        benchmark::ClobberMemory();
    }
    bytes_processed(state, out.size());
}

template <typename T>
void BM_Decode(benchmark::State &state, Message<T> (*make)()) {
    const Message<T> m = make();
    const std::vector<uint8_t> in = encoded(m);
    for (auto _ : state) {
        // A fresh, zeroed record for each decode, so no pointer from the previous iteration is
        // carried over.
        T record{};
        benchmark::DoNotOptimize(m.decode(in.data(), 0, static_cast<int>(in.size()), &record));
        benchmark::DoNotOptimize(record);
        // Inside the timed loop on purpose of comparison: it releases the arrays decode allocated,
        // which BM_MallocMemcpy matches with its free. Without it, memory would grow with every
        // iteration.
        m.cleanup(&record);
    }
    bytes_processed(state, in.size());
}

// The floor for encoding and for decoding fixed-size records: both buffers exist before the loop,
// so only the copy is timed.
template <typename T>
void BM_Memcpy(benchmark::State &state, Message<T> (*make)()) {
    const std::vector<uint8_t> in = encoded(make());
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::ClobberMemory();
    }
    bytes_processed(state, in.size());
}

template <typename T>
void BM_MallocMemcpy(benchmark::State &state, Message<T> (*make)()) {
    const std::vector<uint8_t> in = encoded(make());
    for (auto _ : state) {
        void *copy = std::malloc(in.size());
        // Lets the pointer escape; otherwise the compiler may remove the malloc and free as a pair
        // without effect.
        benchmark::DoNotOptimize(copy);
        std::memcpy(copy, in.data(), in.size());
        benchmark::ClobberMemory();
        std::free(copy);
    }
    bytes_processed(state, in.size());
}

// `name` is used twice, as the label in the report and as the function that builds the message, so
// pose gives BM_Encode/pose calling pose(). The type T is deduced from that function's return
// type. Each baseline is registered just before the benchmark it bounds, which puts them side by
// side in the output.
#define MESSAGE_BENCHMARKS(name)                                  \
    BENCHMARK_CAPTURE(BM_Memcpy, name, name);                     \
    BENCHMARK_CAPTURE(BM_Encode, name, name);                     \
    BENCHMARK_CAPTURE(BM_MallocMemcpy, name, name);               \
    BENCHMARK_CAPTURE(BM_Decode, name, name)

// A new message type needs a function returning its Message and one line here, which adds four
// benchmarks.
MESSAGE_BENCHMARKS(pose);
MESSAGE_BENCHMARKS(gps_to_local);
MESSAGE_BENCHMARKS(laser);
MESSAGE_BENCHMARKS(image);
MESSAGE_BENCHMARKS(velodyne);

}  // namespace

BENCHMARK_MAIN();
