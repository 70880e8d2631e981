// Bytes as raw lidar packets for both decoders: the input as it stands
// (any length), and its first 1206 bytes padded to a full packet. Bytes
// past 1206 rewrite calibration values (NaN and infinities included)
// before the calibration is precomputed.
//
// Properties: the iterator stops within 384 samples with -1 or a repeated
// -2 and writes no sample on failure; the bulk decoder keeps at most 384
// returns, only ever adds to the dropped counters, and kept plus dropped
// never exceed 384.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "velodyne.h"

namespace {

constexpr int kPacketBytes = 1206;
constexpr int kMaxReturns = 384;

void check_iterator(const velodyne_calib_t *calib, const uint8_t *data, int length) {
    velodyne_decoder decoder;
    const int init = velodyne_decoder_init(calib, &decoder, data, length);
    FUZZ_CHECK(init == 0 || (init == -1 && length != kPacketBytes));
    int samples = 0;
    for (;;) {
        velodyne_sample sample;
        std::memset(&sample, 0xAB, sizeof sample);
        const velodyne_sample untouched = sample;
        const int r = velodyne_decoder_next(calib, &decoder, &sample);
        if (r == 0) {
            ++samples;
            FUZZ_CHECK(samples <= kMaxReturns);
            FUZZ_CHECK(sample.physical >= 0 && sample.physical < 64);
            continue;
        }
        FUZZ_CHECK(std::memcmp(&sample, &untouched, sizeof sample) == 0);
        FUZZ_CHECK(r == -1 || r == -2);
        // Both endings repeat on every later call.
        FUZZ_CHECK(velodyne_decoder_next(calib, &decoder, &sample) == r);
        break;
    }
    FUZZ_CHECK(velodyne_decoder_estimate_samples(calib, data, length) >= samples);
}

void check_bulk(const velodyne_calib_t *calib, const uint8_t *data, int length) {
    std::vector<double> ranges(kMaxReturns), intensities(kMaxReturns), azimuths(kMaxReturns),
        elevations(kMaxReturns);
    std::vector<int> ids(kMaxReturns);
    int dropped[64];
    for (int &d : dropped) d = 1;
    double block_azimuth = -1;
    int count = -7;
    const int r = velodyne_decode(calib, data, length, &block_azimuth, ranges.data(), intensities.data(),
                                  azimuths.data(), elevations.data(), ids.data(), &count, dropped);
    int dropped_total = 0;
    for (const int d : dropped) {
        FUZZ_CHECK(d >= 1);
        dropped_total += d - 1;
    }
    if (r != 0) {
        FUZZ_CHECK(length != kPacketBytes && count == -7 && dropped_total == 0);
        return;
    }
    FUZZ_CHECK(count >= 0 && count <= kMaxReturns);
    FUZZ_CHECK(count + dropped_total <= kMaxReturns);
    for (int i = 0; i < count; ++i) FUZZ_CHECK(ids[static_cast<size_t>(i)] >= 0 && ids[static_cast<size_t>(i)] < 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    velodyne_calib_t *calib = velodyne_calib_create();
    FUZZ_CHECK(calib != nullptr);
    // Each 10 bytes past the packet: laser, field, and a double for it.
    for (size_t at = kPacketBytes; at + 10 <= size; at += 10) {
        double value;
        std::memcpy(&value, bytes + at + 2, sizeof value);
        static constexpr double velodyne_laser_calib::*fields[] = {
            &velodyne_laser_calib::azimuth_offset, &velodyne_laser_calib::elevation,
            &velodyne_laser_calib::lateral_offset, &velodyne_laser_calib::range_offset,
            &velodyne_laser_calib::range_gain};
        calib->lasers[bytes[at] % 64].*fields[bytes[at + 1] % 5] = value;
    }
    FUZZ_CHECK(velodyne_calib_precompute(calib) == 0);

    const int length = size > 1 << 20 ? 1 << 20 : static_cast<int>(size);
    const std::vector<uint8_t> exact(bytes, bytes + length);
    check_iterator(calib, exact.data(), length);
    check_bulk(calib, exact.data(), length);

    std::vector<uint8_t> packet(kPacketBytes, 0);
    if (size > 0) std::memcpy(packet.data(), bytes, std::min<size_t>(size, kPacketBytes));
    check_iterator(calib, packet.data(), kPacketBytes);
    check_bulk(calib, packet.data(), kPacketBytes);
    std::free(calib);
    return 0;
}
