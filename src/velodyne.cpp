// NDEBUG must not remove the precompute guard.
#undef NDEBUG

#include "velodyne.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "math_util_internal.h"
#include "velodyne_internal.h"

namespace {

constexpr int kLasers = 64;
constexpr int kPacketBytes = 1206;
constexpr int kBlockBytes = 100;
constexpr int kReturnsPerBlock = 32;
constexpr int kStatusOffset = 1200;
constexpr uint16_t kUpperBlock = 0xEEFF;  // lasers 32 to 63
constexpr uint16_t kLowerBlock = 0xDDFF;  // lasers 0 to 31
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kRadiansPerPosition = 0.00017453293;
constexpr double kMetresPerDistance = 0.002;
constexpr double kNearestKept = 0.5;

// byte / 255.0 for every byte: a division per return would cost more than
// the rest of the bulk decoder's work on it.
constexpr auto kIntensity = [] {
    std::array<double, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = i / 255.0;
    return table;
}();

// Two doubles, and two ints, that arithmetic treats lane by lane.
using Lanes = double __attribute__((vector_size(16)));
using IdLanes = int __attribute__((vector_size(8)));

void store_lanes(double *out, Lanes v) { std::memcpy(out, &v, sizeof v); }

uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The laser base of a block identifier, or -1 after reporting an unknown one.
int block_base(uint16_t id) {
    if (id == kUpperBlock) return 32;
    if (id == kLowerBlock) return 0;
    std::printf("Unknown velodyne magic %4x\n", id);
    return -1;
}

double block_azimuth_of(const uint8_t *block) {
    return kTwoPi - load_le16(block + 2) * kRadiansPerPosition;
}

bool check_length(int length) {
    if (length == kPacketBytes) return true;
    std::printf("velodyne: bad len %i\n", length);
    return false;
}

// Moves past a used-up block and reads the header of the next one: 0, or
// what velodyne_decoder_next returns for an exhausted packet (-1) or an
// unknown block (-2).
int enter_block(velodyne_decoder *decoder) {
    if (decoder->laser_in_block == kReturnsPerBlock) {
        decoder->remaining -= kBlockBytes;
        decoder->cursor += kBlockBytes;
        decoder->laser_in_block = 0;
    }
    if (decoder->remaining < kBlockBytes) return -1;
    const int base = block_base(load_le16(decoder->cursor));
    if (base < 0) return -2;
    decoder->laser_base = base;
    double azimuth = block_azimuth_of(decoder->cursor);
    // Position 0 reads as the start of the turn, not its end.
    if (azimuth == kTwoPi) azimuth = 0;
    decoder->block_azimuth = azimuth;
    sincos(azimuth, &decoder->sin_block_azimuth, &decoder->cos_block_azimuth);
    return 0;
}

}  // namespace

thread_local const velodyne_calib_t *__v = nullptr;

velodyne_laser_calib velodyne_uncalibrated[64] = {
    {-0.129905, -0.396851, -0.04, 0.5, 0.0},   // 0
    {-0.073727, -0.387918, 0.04, 0.5, 0.0},    // 1
    {0.083776, -0.200956, -0.04, 0.4, 0.0},    // 2
    {0.1309, -0.192023, 0.04, 0.53, 0.0},      // 3
    {-0.006981, -0.378993, -0.04, 0.36, 0.0},  // 4
    {0.038397, -0.370074, 0.04, 0.42, 0.0},    // 5
    {-0.038109, -0.432672, -0.04, 0.54, 0.0},  // 6
    {0.017781, -0.423702, 0.04, 0.47, 0.0},    // 7
    {0.109956, -0.361162, -0.04, 0.46, 0.0},   // 8
    {0.165806, -0.352254, 0.04, 0.52, 0.0},    // 9
    {0.075049, -0.414742, -0.04, 0.45, 0.0},   // 10
    {0.136136, -0.405792, 0.04, 0.57, 0.0},    // 11
    {-0.127409, -0.289992, -0.04, 0.47, 0.0},  // 12
    {-0.073727, -0.281102, 0.04, 0.49, 0.0},   // 13
    {-0.150427, -0.343352, -0.04, 0.5, 0.0},   // 14
    {-0.094119, -0.334453, 0.04, 0.5, 0.0},    // 15
    {-0.008727, -0.27221, -0.04, 0.32, 0.0},   // 16
    {0.041888, -0.263317, 0.04, 0.4, 0.0},     // 17
    {-0.02618, -0.325557, -0.04, 0.42, 0.0},   // 18
    {0.017781, -0.316664, 0.04, 0.38, 0.0},    // 19
    {0.10472, -0.254421, -0.04, 0.42, 0.0},    // 20
    {0.152716, -0.245523, 0.04, 0.43, 0.0},    // 21
    {0.09163, -0.307772, -0.04, 0.55, 0.0},    // 22
    {0.136136, -0.298882, 0.04, 0.6, 0.0},     // 23
    {-0.122173, -0.183082, -0.04, 0.33, 0.0},  // 24
    {-0.075922, -0.174132, 0.04, 0.38, 0.0},   // 25
    {-0.150098, -0.23662, -0.04, 0.51, 0.0},   // 26
    {-0.098611, -0.227713, 0.04, 0.52, 0.0},   // 27
    {-0.011345, -0.165172, -0.04, 0.38, 0.0},  // 28
    {0.038109, -0.156202, 0.04, 0.54, 0.0},    // 29
    {-0.033161, -0.2188, -0.04, 0.53, 0.0},    // 30
    {0.015708, -0.209881, 0.04, 0.5, 0.0},     // 31
    {-0.07854, -0.124933, -0.04, 0.38, 0.0},   // 32
    {-0.049126, -0.118993, 0.04, 0.5, 0.0},    // 33
    {0.058469, 0.005547, -0.04, 0.24, 0.0},    // 34
    {0.086468, 0.011486, 0.04, 0.46, 0.0},     // 35
    {-0.001745, -0.113056, -0.04, 0.3, 0.0},   // 36
    {0.028798, -0.107121, 0.04, 0.42, 0.0},    // 37
    {-0.017453, -0.148716, -0.04, 0.42, 0.0},  // 38
    {0.01309, -0.142766, 0.04, 0.43, 0.0},     // 39
    {0.074176, -0.101188, -0.04, 0.44, 0.0},   // 40
    {0.099484, -0.095256, 0.04, 0.5, 0.0},     // 41
    {0.056723, -0.136819, -0.04, 0.43, 0.0},   // 42
    {0.090757, -0.130875, 0.04, 0.53, 0.0},    // 43
    {-0.078889, -0.05376, -0.04, 0.34, 0.0},   // 44
    {-0.049126, -0.047833, 0.04, 0.4, 0.0},    // 45
    {-0.094248, -0.089326, -0.04, 0.35, 0.0},  // 46
    {-0.060214, -0.083396, 0.04, 0.42, 0.0},   // 47
    {-0.004363, -0.041906, -0.04, 0.38, 0.0},  // 48
    {0.025403, -0.035978, 0.04, 0.44, 0.0},    // 49
    {-0.017453, -0.077468, -0.04, 0.32, 0.0},  // 50
    {0.011854, -0.07154, 0.04, 0.4, 0.0},      // 51
    {0.071558, -0.03005, -0.04, 0.3, 0.0},     // 52
    {0.100356, -0.024121, 0.04, 0.32, 0.0},    // 53
    {0.055851, -0.065613, -0.04, 0.43, 0.0},   // 54
    {0.090757, -0.059687, 0.04, 0.45, 0.0},    // 55
    {-0.07854, 0.017428, -0.04, 0.35, 0.0},    // 56
    {-0.05236, 0.023372, 0.04, 0.075, 0.0},    // 57
    {-0.092502, -0.01819, -0.04, 0.4, 0.0},    // 58
    {-0.062694, -0.012259, 0.04, 0.48, 0.0},   // 59
    {-0.001745, 0.02932, -0.04, 0.35, 0.0},    // 60
    {0.025403, 0.03527, 0.04, 0.39, 0.0},      // 61
    {-0.017453, -0.006325, -0.04, 0.36, 0.0},  // 62
    {0.011854, -0.00039, 0.04, 0.42, 0.0},     // 63
};

int laser_phi_compare(const int32_t *a, const int32_t *b) {
    return __v->lasers[*a].elevation < __v->lasers[*b].elevation ? -1 : 1;
}

velodyne_calib_t *velodyne_calib_create() {
    auto *calib = static_cast<velodyne_calib_t *>(std::calloc(1, sizeof(velodyne_calib_t)));
    if (calib == nullptr) return nullptr;
    std::memcpy(calib->lasers, velodyne_uncalibrated, sizeof calib->lasers);
    velodyne_calib_precompute(calib);
    return calib;
}

int velodyne_calib_precompute(velodyne_calib_t *calib) {
    assert(!__v);
    __v = calib;
    int32_t *order = calib->logical_to_physical;
    for (int i = 0; i < kLasers; ++i) order[i] = i;
    // Insertion sort: it stays in bounds whatever the comparison answers,
    // and moving only past strictly higher lasers keeps equal ones stable.
    for (int i = 1; i < kLasers; ++i) {
        const int32_t key = order[i];
        int j = i;
        for (; j > 0 && laser_phi_compare(&key, &order[j - 1]) < 0; --j) order[j] = order[j - 1];
        order[j] = key;
    }
    for (int i = 0; i < kLasers; ++i) calib->physical_to_logical[order[i]] = i;
    for (int i = 0; i < kLasers; ++i) {
        calib->elevation_sincos[i][0] = std::sin(calib->lasers[i].elevation);
        calib->elevation_sincos[i][1] = std::cos(calib->lasers[i].elevation);
    }
    __v = nullptr;
    return 0;
}

void velodyne_calib_dump(const velodyne_calib_t *calib) {
    std::printf("struct velodyne_laser_calib velodyne_NAME_ME_HERE[] = {\n");
    for (int i = 0; i < kLasers; ++i) {
        const velodyne_laser_calib &l = calib->lasers[i];
        std::printf("   { %11.7f, %11.7f, %8.4f, %8.4f, %10.6f }, // laser %2d\n", l.azimuth_offset,
                    l.elevation, l.lateral_offset, l.range_offset, l.range_gain, i);
    }
    std::printf("};\n\n");
}

int velodyne_decoder_estimate_samples(const velodyne_calib_t *, const uint8_t *, int length) {
    return length / 3 + 1;
}

int velodyne_decoder_init(const velodyne_calib_t *, velodyne_decoder *decoder, const uint8_t *data,
                          int length) {
    decoder->cursor = data;
    decoder->remaining = length;
    decoder->laser_in_block = 0;
    if (!check_length(length)) {
        decoder->remaining = 0;
        return -1;
    }
    const uint8_t *status = data + kStatusOffset;
    if (status[2] == 'v') {
        decoder->status_value = status[0] + 256 * status[1];
        std::memcpy(decoder->status_text, status + 2, 4);
        decoder->status_text[4] = '\0';
    } else {
        decoder->status_value = -1;
        decoder->status_text[0] = '\0';
    }
    return 0;
}

namespace {

// Return j of the current block into *sample.
[[gnu::always_inline]] inline int produce(const velodyne_calib_t *__restrict calib,
                                          velodyne_decoder *__restrict decoder,
                                          velodyne_sample *__restrict sample, int j) {
    const int physical = decoder->laser_base + j;
    const velodyne_laser_calib &laser = calib->lasers[physical];
    const uint8_t *return_bytes = decoder->cursor + 4 + 3 * j;
    decoder->laser_in_block = j + 1;

    const double raw_range = load_le16(return_bytes) * kMetresPerDistance;
    const double range = (raw_range + laser.range_offset) * (1 + laser.range_gain);
    const double block_azimuth = decoder->block_azimuth;
    const double azimuth = mod2pi_ref(kPi, laser.azimuth_offset + block_azimuth);
    const double *elevation_sincos = calib->elevation_sincos[physical];
    // Everything that does not need the azimuth's sine and cosine is stored
    // before they are computed, so that little has to survive the call.
    sample->raw_range = raw_range;
    sample->range = range;
    sample->block_azimuth = block_azimuth;
    sample->azimuth = azimuth;
    sample->elevation = laser.elevation;
    sample->intensity = kIntensity[return_bytes[2]];
    sample->physical = physical;
    sample->logical = velodyne_physical_to_logical(calib, physical);
    sample->xyz[2] = range * elevation_sincos[0];
    const double cos_elevation = elevation_sincos[1];
    const double lateral_x = decoder->cos_block_azimuth * laser.lateral_offset;
    const double lateral_y = decoder->sin_block_azimuth * laser.lateral_offset;

    // sincos gives the same bits as separate sin and cos calls.
    double sin_azimuth;
    double cos_azimuth;
    sincos(azimuth, &sin_azimuth, &cos_azimuth);
    sample->xyz[0] = range * cos_azimuth * cos_elevation - lateral_x;
    sample->xyz[1] = range * sin_azimuth * cos_elevation - lateral_y;
    return 0;
}

// The first return of a block, after reading its header. Kept out of
// line, as it runs once per 32 returns: the path of the other 31 then
// needs no registers kept across a call but the sample's.
[[gnu::noinline]] int next_in_new_block(const velodyne_calib_t *calib, velodyne_decoder *decoder,
                                        velodyne_sample *sample) {
    const int status = enter_block(decoder);
    if (status != 0) return status;
    return produce(calib, decoder, sample, 0);
}

}  // namespace

// The three records never overlap; saying so spares reloads after stores.
int velodyne_decoder_next(const velodyne_calib_t *__restrict calib,
                          velodyne_decoder *__restrict decoder, velodyne_sample *__restrict sample) {
    const int j = decoder->laser_in_block;
    if ((j & ~kReturnsPerBlock) == 0) return next_in_new_block(calib, decoder, sample);  // 0 or 32
    return produce(calib, decoder, sample, j);
}

// Aligned so that the hot loops' placement, to which a few-cycle loop is
// sensitive, does not shift with the size of the code linked before them.
[[gnu::aligned(64)]] int velodyne_decode(const velodyne_calib_t *calib, const uint8_t *data, int length,
                    double *block_azimuth, double *ranges, double *intensities, double *azimuths,
                    double *elevations, int *ids, int *count, int *dropped) {
    if (!check_length(length)) return -1;
    int n = 0;
    for (int offset = 0; length - offset >= kBlockBytes; offset += kBlockBytes) {
        const uint8_t *block = data + offset;
        const int base = block_base(load_le16(block));
        if (base < 0) continue;
        const double azimuth = block_azimuth_of(block);
        *block_azimuth = azimuth;
        const velodyne_laser_calib *lasers = calib->lasers + base;
        const uint8_t *bytes = block + 4;
        // Returns go in pairs. When both are kept, as nearly all are, each
        // output takes one two-lane store instead of two; every lane is
        // computed as the single-return formula is, to the same bits.
        IdLanes pair_ids = {base, base + 1};
        for (int j = 0; j < kReturnsPerBlock; j += 2, pair_ids += 2) {
            const velodyne_laser_calib &a = lasers[j];
            const velodyne_laser_calib &b = lasers[j + 1];
            const Lanes distance = {static_cast<double>(load_le16(bytes + 3 * j)),
                                    static_cast<double>(load_le16(bytes + 3 * j + 3))};
            const Lanes range = (1 + Lanes{a.range_gain, b.range_gain}) * (distance * kMetresPerDistance) -
                                Lanes{a.range_offset, b.range_offset};
            if (!(range[0] < kNearestKept) && !(range[1] < kNearestKept)) {
                store_lanes(ranges + n, range);
                store_lanes(intensities + n,
                            Lanes{kIntensity[bytes[3 * j + 2]], kIntensity[bytes[3 * j + 5]]});
                store_lanes(azimuths + n, Lanes{a.azimuth_offset, b.azimuth_offset} + azimuth);
                store_lanes(elevations + n, Lanes{a.elevation, b.elevation});
                std::memcpy(ids + n, &pair_ids, sizeof pair_ids);
                n += 2;
                continue;
            }
            for (int k = j; k < j + 2; ++k) {
                ranges[n] = range[k - j];
                if (range[k - j] < kNearestKept) {
                    ++dropped[base + k];
                    continue;
                }
                intensities[n] = kIntensity[bytes[3 * k + 2]];
                azimuths[n] = lasers[k].azimuth_offset + azimuth;
                elevations[n] = lasers[k].elevation;
                ids[n] = base + k;
                ++n;
            }
        }
    }
    *count = n;
    return 0;
}
