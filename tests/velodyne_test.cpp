/*
 * Checks a table of 64 laser corrections and the two ways of decoding a 1206-byte packet with it:
 * an iterator that yields one sample per call, and a bulk decoder that fills arrays in one call.
 * Tests build a calibration with create(), rerun the precompute step when they need derived tables
 * to follow edited rows, assemble bytes in Packet, and compare results from walk() and Bulk with
 * worked numbers or restated formulas. The two paths do not agree by design of these expectations:
 * they apply the range offset with opposite signs, treat position 0 differently, and only the bulk
 * path drops near returns. The sort behind the laser order works through the shared pointer __v,
 * which has to be null whenever a precompute starts.
 */
#include "velodyne.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "math_util_internal.h"
#include "velodyne_internal.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// The calibration comes from a C interface and is released with std::free, so the default deleter
// of unique_ptr, which uses delete, would not match it.
struct FreeCalib {
    void operator()(velodyne_calib_t *c) const { std::free(c); }
};
using CalibPtr = std::unique_ptr<velodyne_calib_t, FreeCalib>;

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function. A
// null result is therefore recorded as a failure, but the caller still receives the pointer.
CalibPtr create() {
    CalibPtr calib(velodyne_calib_create());
    EXPECT_NE(calib, nullptr);
    return calib;
}

// The default lasers by rising elevation, as physical indices.
constexpr std::array<int32_t, 64> kDefaultOrder = {
    6,  7,  10, 11, 0,  1,  4,  5,  8,  9,  14, 15, 18, 19, 22, 23, 12, 13, 16, 17, 20, 21,
    26, 27, 30, 31, 2,  3,  24, 25, 28, 29, 38, 39, 42, 43, 32, 33, 36, 37, 40, 41, 46, 47,
    50, 51, 54, 55, 44, 45, 48, 49, 52, 53, 58, 59, 62, 63, 34, 35, 56, 57, 60, 61};

std::vector<int32_t> order_of(const velodyne_calib_t &c) {
    return {std::begin(c.logical_to_physical), std::end(c.logical_to_physical)};
}

// Sorting a copy and comparing it with 0 to 63 shows that each physical index occurs exactly once.
// Given that, the 64 round trips reach every entry of physical_to_logical, so both arrays are
// fully checked.
void expect_inverse_permutations(const velodyne_calib_t &c) {
    std::vector<int32_t> sorted = order_of(c);
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> identity(64);
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(c.physical_to_logical[c.logical_to_physical[i]], i);
}

template <typename F>
std::string stdout_of(F &&f) {
    // Text still buffered from earlier output would otherwise be written after the redirection and
    // end up in the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    // The code under test may leave its text in the stdio buffer. It has to be pushed out while
    // the redirection is still in place, or the captured string would miss it.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A raw packet assembled block by block.
class Packet {
public:
    // The size is 12 blocks of 100 bytes plus 6 status bytes. Even blocks get the id for lasers 0
    // to 31 and odd blocks the id for lasers 32 to 63, so a fresh packet is well formed, with
    // distance 0 in each return.
    Packet() : bytes_(1206, 0) {
        for (int b = 0; b < 12; ++b) block(b, b % 2 ? 0xEEFF : 0xDDFF, 1000 * b);
    }
    Packet &block(int b, uint16_t id, uint16_t position) {
        put16(100 * b, id);
        put16(100 * b + 2, position);
        return *this;
    }
    // A return takes three bytes after the 4-byte block header: distance, then intensity. For b =
    // 1 and j = 25 the distance starts at byte 179 and the intensity is byte 181. With j = 31 the
    // last byte is 99 of the block, so j must stay below 32 to keep out of the next block.
    Packet &ret(int b, int j, uint16_t distance, uint8_t intensity) {
        put16(100 * b + 4 + 3 * j, distance);
        bytes_[100 * b + 6 + 3 * j] = intensity;
        return *this;
    }
    Packet &status(const std::array<uint8_t, 6> &s) {
        std::copy(s.begin(), s.end(), bytes_.begin() + 1200);
        return *this;
    }
    // Every return of every block at `distance`.
    Packet &all_returns(uint16_t distance) {
        for (int b = 0; b < 12; ++b)
            for (int j = 0; j < 32; ++j) ret(b, j, distance, static_cast<uint8_t>(j));
        return *this;
    }
    const uint8_t *data() const { return bytes_.data(); }
    int size() const { return static_cast<int>(bytes_.size()); }

private:
    // Low byte first, so the id 0xEEFF is stored as FF EE.
    void put16(int at, uint16_t v) {
        bytes_[at] = static_cast<uint8_t>(v & 0xFF);
        bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    std::vector<uint8_t> bytes_;
};

// Output arrays of the bulk decoder, prefilled so that writes show.
struct Bulk {
    // The value -100 is one that no expected result has, so an entry that still holds it was not
    // written.
    double block_azimuth = -100;
    std::array<double, 384> ranges, intensities, azimuths, elevations;
    std::array<int, 384> ids;
    int count = -100;
    // Starts at zero instead of the -100 prefill because the decoder adds to these counters and
    // does not reset them.
    std::array<int, 64> dropped{};
    Bulk() {
        for (auto *a : {&ranges, &intensities, &azimuths, &elevations}) a->fill(-100);
        ids.fill(-100);
    }
    int decode(const velodyne_calib_t *c, const uint8_t *data, int length) {
        return velodyne_decode(c, data, length, &block_azimuth, ranges.data(), intensities.data(),
                               azimuths.data(), elevations.data(), ids.data(), &count,
                               dropped.data());
    }
};

// Every sample of a packet whose blocks are all recognised.
std::vector<velodyne_sample> walk(const velodyne_calib_t *c, const Packet &p) {
    // The loop ends on any nonzero result. The check after it tells the normal end, -1, from a
    // stop at an unknown block, -2, and 384 is 12 blocks of 32 returns.
    velodyne_decoder d;
    EXPECT_EQ(velodyne_decoder_init(c, &d, p.data(), p.size()), 0);
    std::vector<velodyne_sample> out;
    velodyne_sample s;
    int result;
    while ((result = velodyne_decoder_next(c, &d, &s)) == 0) out.push_back(s);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.size(), 384u);
    return out;
}

TEST(VelodyneCalib, CreateHoldsDefaultTableInElevationOrder) {
    CalibPtr c = create();
    EXPECT_EQ(std::memcmp(c->lasers, velodyne_uncalibrated, sizeof c->lasers), 0);
    EXPECT_EQ(c->lasers[57].azimuth_offset, -0.05236);
    EXPECT_EQ(c->lasers[57].range_offset, 0.075);
    EXPECT_EQ(c->lasers[6].elevation, -0.432672);
    EXPECT_THAT(order_of(*c), testing::ElementsAreArray(kDefaultOrder));
    expect_inverse_permutations(*c);
    // Logical indices count upwards from the lowest beam: laser 6 has the smallest elevation and
    // gets 0, laser 61 has the largest and gets 63.
    EXPECT_EQ(velodyne_physical_to_logical(c.get(), 6), 0);
    EXPECT_EQ(velodyne_physical_to_logical(c.get(), 61), 63);
    EXPECT_EQ(velodyne_physical_to_logical(c.get(), 34), 58);
    // The cached pairs are indexed by physical laser, sine first and cosine second. Exact equality
    // holds only if the cache is filled from the same double with the same functions.
    EXPECT_EQ(c->elevation_sincos[6][0], std::sin(-0.432672));
    EXPECT_EQ(c->elevation_sincos[6][1], std::cos(-0.432672));
    EXPECT_EQ(c->elevation_sincos[35][0], std::sin(0.011486));
    // laser_phi_compare finds the elevations through __v, so it is set for the length of a sort
    // and must be null again afterwards.
    EXPECT_EQ(__v, nullptr);
}

TEST(VelodyneCalib, PrecomputeFollowsChangedRows) {
    CalibPtr c = create();
    c->lasers[6].elevation = 1.0;
    // Editing a row alone changes neither the order nor the cached sines. Both stay as they were
    // until the next precompute.
    EXPECT_THAT(order_of(*c), testing::ElementsAreArray(kDefaultOrder));
    EXPECT_EQ(c->elevation_sincos[6][0], std::sin(-0.432672));

    EXPECT_EQ(velodyne_calib_precompute(c.get()), 0);
    EXPECT_EQ(__v, nullptr);
    // At elevation 1.0 laser 6 moves from the lowest place to the highest, and the other 63 each
    // move down by one: laser 7 goes from logical 1 to 0.
    std::vector<int32_t> expected(kDefaultOrder.begin() + 1, kDefaultOrder.end());
    expected.push_back(6);
    EXPECT_EQ(order_of(*c), expected);
    EXPECT_EQ(c->physical_to_logical[6], 63);
    EXPECT_EQ(c->physical_to_logical[7], 0);
    EXPECT_EQ(c->elevation_sincos[6][0], std::sin(1.0));

    // A second run starts from an order that is already sorted and must leave it as it is.
    EXPECT_EQ(velodyne_calib_precompute(c.get()), 0);
    EXPECT_EQ(order_of(*c), expected);
    EXPECT_EQ(__v, nullptr);
}

TEST(VelodyneCalib, EqualElevationsKeepPhysicalOrder) {
    CalibPtr c = create();
    // 62 lasers tie at 0.25, between one lower and one higher. The comparison answers 1 for a tie
    // whichever way round it is asked, so it does not settle their order by itself; this test
    // fixes it as ascending physical index.
    for (auto &l : c->lasers) l.elevation = 0.25;
    c->lasers[40].elevation = -1;
    c->lasers[3].elevation = 1;
    velodyne_calib_precompute(c.get());
    std::vector<int32_t> expected{40};
    for (int i = 0; i < 64; ++i)
        if (i != 40 && i != 3) expected.push_back(i);
    expected.push_back(3);
    EXPECT_EQ(order_of(*c), expected);
    expect_inverse_permutations(*c);
}

TEST(VelodyneCalib, NanElevationsStillGivePermutations) {
    CalibPtr c = create();
    // Makes 13 lasers NaN, namely 0, 5 and so on up to 60. A NaN gives the comparison no
    // consistent order, so only the permutation property is required, not a particular sequence.
    // The point is that no index gets lost or doubled.
    for (int i = 0; i < 64; i += 5) c->lasers[i].elevation = NAN;
    velodyne_calib_precompute(c.get());
    expect_inverse_permutations(*c);
    EXPECT_TRUE(std::isnan(c->elevation_sincos[0][0]));
    // With all elevations NaN, each comparison of the sort answers 1.
    for (auto &l : c->lasers) l.elevation = NAN;
    velodyne_calib_precompute(c.get());
    expect_inverse_permutations(*c);
}

TEST(VelodyneCalib, ComparisonNeverReportsEquality) {
    CalibPtr c = create();
    c->lasers[1].elevation = c->lasers[0].elevation;
    c->lasers[2].elevation = NAN;
    // The comparison takes only two index pointers, as a sort callback does, so the table has to
    // be supplied through __v before it is called directly.
    __v = c.get();
    // The result is -1 only if the first elevation is strictly lower: laser 6 at -0.432672 against
    // laser 0 at -0.396851. A tie (0 and 1), a NaN on either side (laser 2) and a laser against
    // itself all give 1.
    const struct {
        int32_t a, b;
        int expected;
    } cases[] = {{6, 0, -1}, {0, 6, 1}, {0, 1, 1}, {1, 0, 1}, {2, 0, 1}, {0, 2, 1}, {0, 0, 1}};
    for (const auto &k : cases)
        EXPECT_EQ(laser_phi_compare(&k.a, &k.b), k.expected) << k.a << " vs " << k.b;
    // Left set, this would make the next precompute on this thread abort.
    __v = nullptr;
}

TEST(VelodyneCalibDeathTest, PrecomputeWhileSortingAborts) {
    CalibPtr c = create();
    __v = c.get();
    // A pointer that is already set means a sort is under way, and the precompute stops the
    // process instead of overwriting it. The abort happens in a child process, so the parent's __v
    // is still set afterwards and is cleared by the next line.
    EXPECT_DEATH(velodyne_calib_precompute(c.get()), "!__v");
    __v = nullptr;
}

TEST(VelodyneCalib, PrecomputesOnTwoThreadsDoNotCollide) {
    // Each thread owns its calibration, so __v is what the runs could share. If one thread saw the
    // pointer set by the other, the check for null at the start of a precompute would abort the
    // process.
    auto run = [] {
        CalibPtr c(velodyne_calib_create());
        for (int i = 0; i < 2000; ++i) velodyne_calib_precompute(c.get());
        EXPECT_EQ(c->logical_to_physical[63], 61);
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
}

TEST(VelodyneCalib, DumpText) {
    CalibPtr c = create();
    // The columns are azimuth offset, elevation, lateral offset, range offset and range gain. The
    // values are chosen to show rounding: 123.45678 prints as 123.4568 with four decimals and
    // 0.0012346 as 0.001235 with six.
    c->lasers[5] = {1.5, -0.25, 123.45678, -0.5, 0.0012346};
    const std::string out = stdout_of([&] { velodyne_calib_dump(c.get()); });
    const std::string head = "struct velodyne_laser_calib velodyne_NAME_ME_HERE[] = {\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    // One opening line, 64 rows, the closing brace and an empty line make 67.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 67);
    EXPECT_THAT(out, testing::HasSubstr(
                         "\n   {  -0.1299050,  -0.3968510,  -0.0400,   0.5000,   0.000000 }, "
                         "// laser  0\n"));
    EXPECT_THAT(out, testing::HasSubstr(
                         "\n   {   1.5000000,  -0.2500000, 123.4568,  -0.5000,   0.001235 }, "
                         "// laser  5\n"));
    EXPECT_THAT(out, testing::HasSubstr(
                         "\n   {  -0.0523600,   0.0233720,   0.0400,   0.0750,   0.000000 }, "
                         "// laser 57\n"));
    EXPECT_THAT(out, testing::EndsWith("// laser 63\n};\n\n"));
}

TEST(VelodyneDecoder, EstimateSamples) {
    // The estimate is length / 3 + 1 with integer division: 1206 gives 403, above the 384 samples
    // a packet holds, and -4 gives -1 + 1 = 0 because division truncates towards zero. Both
    // pointers are null, so only the length can matter.
    const struct {
        int length, expected;
    } cases[] = {{1206, 403}, {0, 1}, {2, 1}, {3, 2}, {-4, 0}};
    for (const auto &k : cases)
        EXPECT_EQ(velodyne_decoder_estimate_samples(nullptr, nullptr, k.length), k.expected);
}

TEST(VelodyneDecoder, WorkedReturns) {
    CalibPtr c = create();
    // In the first case distance 10000 is 20 m, and laser 0 has a range offset of 0.5: the
    // iterator adds it for 20.5, the bulk decoder subtracts it for 19.5. The block azimuth is 2 pi
    // - 9000 * 0.00017453293 = 4.712389, and the laser's offset of -0.129905 brings it to
    // 4.582484. In the second case the offset of laser 32 would make the azimuth negative, so the
    // iterator wraps it to 6.204645.
    const struct {
        uint16_t id, position, distance;
        uint8_t intensity;
        int physical, logical;
        double raw_range, range, block_azimuth, azimuth, intensity_value;
        std::array<double, 3> xyz;
        double bulk_range, bulk_block_azimuth;
    } cases[] = {
        {0xDDFF, 9000, 10000, 128, 0, 4, 20.0, 20.5, 4.712388937179586, 4.582483937179586,
         128 / 255.0, {-2.449186026, -18.787490526, -7.923577903}, 19.5, 4.712388937179586},
        // Position 0: the iterator starts the turn at 0, the bulk decoder ends it at 2 pi.
        {0xEEFF, 0, 5000, 255, 32, 36, 10.0, 10.38, 0, 6.204645307179586, 1.0,
         {10.307349637176392, -0.8080598383949692, -1.2934336958448678}, 9.62, kTwoPi},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.physical);
        Packet p;
        // All blocks get the same position because the bulk decoder reports a single block
        // azimuth, that of the last recognised block, while the return under test sits in block 0.
        for (int b = 0; b < 12; ++b) p.block(b, k.id, k.position);
        p.ret(0, 0, k.distance, k.intensity);
        // The sample is copied, since the vector returned by walk() is gone at the end of this
        // statement.
        const velodyne_sample s = walk(c.get(), p).at(0);
        EXPECT_EQ(s.physical, k.physical);
        EXPECT_EQ(s.logical, k.logical);
        EXPECT_DOUBLE_EQ(s.raw_range, k.raw_range);
        EXPECT_DOUBLE_EQ(s.range, k.range);
        EXPECT_DOUBLE_EQ(s.block_azimuth, k.block_azimuth);
        EXPECT_NEAR(s.azimuth, k.azimuth, 1e-15);
        EXPECT_EQ(s.elevation, velodyne_uncalibrated[k.physical].elevation);
        EXPECT_EQ(s.intensity, k.intensity_value);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.xyz[i], k.xyz[i], 1e-9) << "axis " << i;

        // Every other return has distance 0 and is dropped.
        Bulk bulk;
        ASSERT_EQ(bulk.decode(c.get(), p.data(), p.size()), 0);
        EXPECT_EQ(bulk.count, 1);
        EXPECT_EQ(bulk.ids[0], k.physical);
        EXPECT_DOUBLE_EQ(bulk.ranges[0], k.bulk_range);
        EXPECT_EQ(bulk.block_azimuth, k.bulk_block_azimuth);
        EXPECT_NEAR(bulk.azimuths[0],
                    k.bulk_block_azimuth + velodyne_uncalibrated[k.physical].azimuth_offset, 1e-15);
        EXPECT_EQ(bulk.intensities[0], k.intensity_value);
        EXPECT_EQ(bulk.elevations[0], velodyne_uncalibrated[k.physical].elevation);
    }
}

TEST(VelodyneDecoder, WalksAll384ReturnsInOrder) {
    CalibPtr c = create();
    Packet p;
    for (int b = 0; b < 12; ++b) {
        // Here the bank does not alternate, so the laser number has to come from the block id and
        // not from whether the block is even. Positions run from 7 to 33007, which avoids the
        // special case at 0 and keeps the block azimuth positive.
        p.block(b, b < 4 ? 0xEEFF : 0xDDFF, static_cast<uint16_t>(3000 * b + 7));
        for (int j = 0; j < 32; ++j)
            p.ret(b, j, static_cast<uint16_t>(1000 + 100 * b + j), static_cast<uint8_t>(8 * j));
    }
    velodyne_decoder d;
    ASSERT_EQ(velodyne_decoder_init(c.get(), &d, p.data(), p.size()), 0);
    velodyne_sample s;
    for (int b = 0; b < 12; ++b) {
        const int base = b < 4 ? 32 : 0;
        const double block_azimuth = kTwoPi - (3000 * b + 7) * 0.00017453293;
        for (int j = 0; j < 32; ++j) {
            SCOPED_TRACE(testing::Message() << "block " << b << " return " << j);
            ASSERT_EQ(velodyne_decoder_next(c.get(), &d, &s), 0);
            EXPECT_EQ(s.physical, base + j);
            EXPECT_EQ(s.logical, c->physical_to_logical[base + j]);
            EXPECT_DOUBLE_EQ(s.raw_range, (1000 + 100 * b + j) * 0.002);
            EXPECT_EQ(s.intensity, 8 * j / 255.0);
            EXPECT_DOUBLE_EQ(s.block_azimuth, block_azimuth);
            EXPECT_GE(s.azimuth, 0);
            EXPECT_LE(s.azimuth, kTwoPi);
            // Undoing the lateral offset leaves a point at `range` from the sensor.
            const double lateral = velodyne_uncalibrated[base + j].lateral_offset;
            const double horizontal = std::hypot(s.xyz[0] + std::cos(block_azimuth) * lateral,
                                                 s.xyz[1] + std::sin(block_azimuth) * lateral);
            EXPECT_NEAR(std::hypot(horizontal, s.xyz[2]), s.range, 1e-9);
        }
    }
    // Reaching the end is a lasting state: further calls keep returning -1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(velodyne_decoder_next(c.get(), &d, &s), -1);
}

TEST(VelodyneDecoder, WrongLengthIsRefused) {
    CalibPtr c = create();
    Packet p;
    for (int length : {1205, 1207, 0}) {
        SCOPED_TRACE(length);
        velodyne_decoder d;
        // These marks show that a refused packet leaves the status fields alone. Only remaining is
        // set, to 0, which lets a later call to velodyne_decoder_next end at once.
        d.status_value = 77;
        std::strcpy(d.status_text, "keep");
        int result = 0;
        EXPECT_EQ(stdout_of([&] { result = velodyne_decoder_init(c.get(), &d, p.data(), length); }),
                  "velodyne: bad len " + std::to_string(length) + "\n");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(d.remaining, 0);
        EXPECT_EQ(d.status_value, 77);
        EXPECT_STREQ(d.status_text, "keep");
        velodyne_sample s;
        EXPECT_EQ(velodyne_decoder_next(c.get(), &d, &s), -1);

        Bulk bulk;
        EXPECT_EQ(stdout_of([&] { result = bulk.decode(c.get(), p.data(), length); }),
                  "velodyne: bad len " + std::to_string(length) + "\n");
        EXPECT_EQ(result, -1);
        // The length is checked before any output is touched, so even the count keeps its prefill
        // and is meaningful only after a result of 0.
        EXPECT_EQ(bulk.count, -100);
        EXPECT_EQ(bulk.block_azimuth, -100);
        EXPECT_EQ(bulk.ranges[0], -100);
        EXPECT_EQ(bulk.dropped, (std::array<int, 64>{}));
    }
}

TEST(VelodyneDecoder, UnknownBlockStopsIteratorButIsSkippedInBulk) {
    CalibPtr c = create();
    // The id is printed in hexadecimal, padded with spaces to four places, so 0x00AB appears as
    // two spaces and "ab".
    const struct {
        uint16_t id;
        const char *message;
    } cases[] = {{0x1234, "Unknown velodyne magic 1234\n"},
                 {0x00AB, "Unknown velodyne magic   ab\n"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message);
        Packet p;
        // Distance 2000 is 4 m, far enough that no return is dropped and the count depends on the
        // skipped block alone. Block 11 gets its own position so that the reported azimuth can be
        // traced to it.
        p.all_returns(2000).block(3, k.id, 500).block(11, 0xDDFF, 12345);
        velodyne_decoder d;
        ASSERT_EQ(velodyne_decoder_init(c.get(), &d, p.data(), p.size()), 0);
        velodyne_sample s;
        // Blocks 0 to 2 yield 3 * 32 = 96 samples before the iterator meets the unknown id.
        for (int i = 0; i < 96; ++i) ASSERT_EQ(velodyne_decoder_next(c.get(), &d, &s), 0);
        // The iterator does not move past the bad block, so the second call repeats both the
        // message and the -2.
        for (int i = 0; i < 2; ++i) {
            int result = 0;
            EXPECT_EQ(stdout_of([&] { result = velodyne_decoder_next(c.get(), &d, &s); }),
                      k.message);
            EXPECT_EQ(result, -2);
        }

        Bulk bulk;
        int result = -100;
        EXPECT_EQ(stdout_of([&] { result = bulk.decode(c.get(), p.data(), p.size()); }), k.message);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(bulk.count, 11 * 32);
        EXPECT_EQ(bulk.ids[95], 31);  // block 2 ends with laser 31
        EXPECT_EQ(bulk.ids[96], 0);   // block 4 follows
        EXPECT_EQ(bulk.block_azimuth, kTwoPi - 12345 * 0.00017453293);
    }
}

TEST(VelodyneDecoder, NoRecognisedBlockLeavesBlockAzimuth) {
    CalibPtr c = create();
    Packet p;
    // The id 0xFFFF matches neither bank. The bulk decoder still succeeds, with one message per
    // block and a count of 0, but it has no position from which to write an azimuth.
    for (int b = 0; b < 12; ++b) p.block(b, 0xFFFF, 100);
    Bulk bulk;
    int result = -100;
    const std::string out = stdout_of([&] { result = bulk.decode(c.get(), p.data(), p.size()); });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 12);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bulk.count, 0);
    EXPECT_EQ(bulk.block_azimuth, -100);
}

TEST(VelodyneDecoder, StatusBytes) {
    CalibPtr c = create();
    // The first two bytes are a number, low byte first: 0x34, 0x12 is 0x1234 = 4660. Number and
    // text are taken only if the third byte is 0x76, 'v', and the text then starts with that byte.
    // A zero byte ends it early, as in the second case. A 'v' one place later does not count, and
    // the result is then -1 with an empty text.
    const struct {
        std::array<uint8_t, 6> bytes;
        int value;
        const char *text;
    } cases[] = {
        {{0x34, 0x12, 0x76, 0x41, 0x42, 0x43}, 4660, "vABC"},
        {{0xFF, 0xFF, 0x76, 0x00, 0x31, 0x32}, 65535, "v"},
        {{0x34, 0x12, 0x75, 0x41, 0x42, 0x43}, -1, ""},
        {{0x34, 0x12, 0x41, 0x76, 0x42, 0x43}, -1, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        Packet p;
        p.status(k.bytes);
        velodyne_decoder d;
        // Old contents that must be replaced even when the packet carries no usable status.
        d.status_value = 77;
        std::strcpy(d.status_text, "junk");
        ASSERT_EQ(velodyne_decoder_init(c.get(), &d, p.data(), p.size()), 0);
        EXPECT_EQ(d.status_value, k.value);
        EXPECT_STREQ(d.status_text, k.text);
    }
}

TEST(VelodyneDecoder, BulkDropsNearReturnsAndCountsThem) {
    CalibPtr c = create();
    Packet p;
    // At 2 m every return is kept, so the drops counted below come only from the distances set
    // next.
    p.all_returns(1000);
    // Laser 0 (offset 0.5) in the even blocks, laser 57 (offset 0.075) in
    // the odd ones.
    p.ret(0, 0, 0, 9).ret(2, 0, 499, 9).ret(4, 0, 500, 9);
    // Odd blocks hold lasers 32 to 63, so return 25 is laser 57. Distance 288 gives 0.576 - 0.075
    // = 0.501 m and is kept, just above the limit of 0.5.
    p.ret(1, 25, 287, 9).ret(3, 25, 288, 9);
    Bulk bulk;
    ASSERT_EQ(bulk.decode(c.get(), p.data(), p.size()), 0);
    std::array<int, 64> expected{};
    expected[0] = 2;  // distances 0 and 499: -0.5 and 0.498 m
    expected[57] = 1; // distance 287: 0.499 m
    EXPECT_EQ(bulk.dropped, expected);
    EXPECT_EQ(bulk.count, 384 - 3);
    // Kept returns are packed without gaps: 4 * 32 - 3 = 125 entries precede block 4. Its first
    // return has distance 500, so its range is 1.0 - 0.5 = 0.5 m exactly, and it stays because
    // only ranges below 0.5 are dropped.
    const int kept_500 = 4 * 32 - 3;  // blocks 0 to 3 less their three drops
    EXPECT_EQ(bulk.ids[kept_500 - 1], 63);
    EXPECT_EQ(bulk.ids[kept_500], 0);
    EXPECT_DOUBLE_EQ(bulk.ranges[kept_500], 0.5);

    // Counters accumulate over calls, and the iterator keeps every return.
    ASSERT_EQ(bulk.decode(c.get(), p.data(), p.size()), 0);
    EXPECT_EQ(bulk.dropped[0], 4);
    EXPECT_EQ(bulk.dropped[57], 2);
    const std::vector<velodyne_sample> samples = walk(c.get(), p);
    // Distance 0 leaves just the offset of laser 0 in the iterator's range; there is no near limit
    // on this path.
    EXPECT_DOUBLE_EQ(samples.at(0).range, 0.5);
}

TEST(VelodyneDecoder, PathsDifferInRangeAndAzimuth) {
    CalibPtr c = create();
    // A large gain separates the two formulas: (6 + 0.2) * 1.5 = 9.3 m from the iterator against 6
    // * 1.5 - 0.2 = 8.8 m from the bulk decoder.
    c->lasers[1].range_gain = 0.5;
    c->lasers[1].range_offset = 0.2;
    c->lasers[1].azimuth_offset = 0.3;
    velodyne_calib_precompute(c.get());
    // Positions above 36000 pass a full turn and make the block azimuth negative, and the iterator
    // reports it that way. Only the sum with the laser offset is wrapped: at 40000, -0.698132 +
    // 0.3 is below 0 and becomes 5.885053, while at 36100 the sum is already positive and stays.
    const struct {
        uint16_t position;
        double block_azimuth, azimuth;  // as the iterator gives them
    } cases[] = {
        {0, 0, 0.3},
        {9000, 4.712388937179586, 5.012388937179586},
        {35000, 0.17453275717958583, 0.4745327571795858},
        {36100, -0.01745346582041396, 0.28254653417958603},
        {40000, -0.6981318928204141, 5.885053414359172},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.position);
        Packet p;
        for (int b = 0; b < 12; ++b) p.block(b, 0xDDFF, k.position);
        p.all_returns(3000);  // 6 m
        const std::vector<velodyne_sample> samples = walk(c.get(), p);
        const velodyne_sample &s = samples.at(1);
        EXPECT_DOUBLE_EQ(s.range, (6 + 0.2) * 1.5);
        EXPECT_NEAR(s.block_azimuth, k.block_azimuth, 1e-12);
        EXPECT_NEAR(s.azimuth, k.azimuth, 1e-12);

        Bulk bulk;
        ASSERT_EQ(bulk.decode(c.get(), p.data(), p.size()), 0);
        EXPECT_EQ(bulk.ids[1], 1);
        EXPECT_DOUBLE_EQ(bulk.ranges[1], 6 * 1.5 - 0.2);
        // Unwrapped, and 2 pi rather than 0 at position 0.
        const double bulk_block = k.position == 0 ? kTwoPi : k.block_azimuth;
        EXPECT_NEAR(bulk.block_azimuth, bulk_block, 1e-12);
        EXPECT_NEAR(bulk.azimuths[1], bulk_block + 0.3, 1e-12);
    }
}

// Packets with random returns, a quarter of them near enough to drop, on a
// calibration with random corrections: both paths must give, bit for bit,
// what the formulas give return by return.
class RandomPackets : public testing::Test {
protected:
    // Runs after the member initialisers, so calib holds the default table and gen is seeded.
    // Elevations are not changed, which leaves the laser order at its default.
    void SetUp() override {
        std::uniform_real_distribution<double> small(-0.2, 0.2);
        for (velodyne_laser_calib &l : calib->lasers) {
            l.azimuth_offset += small(gen);
            l.range_offset += small(gen);
            l.range_gain = small(gen);
            l.lateral_offset += small(gen);
        }
        velodyne_calib_precompute(calib.get());
    }
    Packet random_packet() {
        Packet p;
        // The upper bound keeps the block azimuth above 0, while position 0 remains possible and
        // exercises the special case of the iterator.
        std::uniform_int_distribution<int> position(0, 35999);
        std::uniform_int_distribution<int> distance(0, 65535);
        std::uniform_int_distribution<int> near(0, 400);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int b = 0; b < 12; ++b) {
            p.block(b, b % 2 ? 0xEEFF : 0xDDFF, static_cast<uint16_t>(position(gen)));
            for (int j = 0; j < 32; ++j) {
                // 64 of the 256 byte values choose the near range, 0 to 0.8 m before correction,
                // which falls on both sides of the 0.5 m limit. Drawing d in its own statement
                // fixes the order in which the generator is used, as the order of evaluating call
                // arguments is not specified.
                const int d = byte(gen) < 64 ? near(gen) : distance(gen);
                p.ret(b, j, static_cast<uint16_t>(d), static_cast<uint8_t>(byte(gen)));
            }
        }
        return p;
    }
    static uint16_t at16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

    CalibPtr calib = create();
    // A fixed seed makes a failing round repeatable with the same standard library. The
    // distributions may give other values with another one.
    std::mt19937 gen{2024};
};

TEST_F(RandomPackets, BulkDecoderFollowsTheFormulaBitForBit) {
    for (int round = 0; round < 200; ++round) {
        const Packet p = random_packet();
        // Starts from the same prefill as the decoder's output, so whole arrays can be compared,
        // including the entries that neither side writes.
        Bulk expected;
        for (int b = 0, n = 0; b < 12; ++b) {
            const uint8_t *block = p.data() + 100 * b;
            const int base = at16(block) == 0xEEFF ? 32 : 0;
            expected.block_azimuth = 6.283185307179586 - at16(block + 2) * 0.00017453293;
            for (int j = 0; j < 32; ++j) {
                const velodyne_laser_calib &l = calib->lasers[base + j];
                // The order of these steps is part of the expectation: scale, apply the gain, then
                // subtract the offset. Regrouping them could change the last bit and break the
                // exact comparison.
                double r = at16(block + 4 + 3 * j) * 0.002;
                r = (1 + l.range_gain) * r;
                r = r - l.range_offset;
                // The range is stored before the limit is tested, and n stays put for a dropped
                // return. The next return overwrites the slot, but a drop after the last kept
                // return leaves its range just past the count, and the decoder must do the same.
                expected.ranges[n] = r;
                if (r < 0.5) {
                    ++expected.dropped[base + j];
                    continue;
                }
                expected.intensities[n] = block[6 + 3 * j] / 255.0;
                expected.azimuths[n] = l.azimuth_offset + expected.block_azimuth;
                expected.elevations[n] = l.elevation;
                expected.ids[n] = base + j;
                expected.count = ++n;
            }
        }
        Bulk bulk;
        ASSERT_EQ(bulk.decode(calib.get(), p.data(), p.size()), 0);
        ASSERT_EQ(bulk.count, expected.count);
        // Bit for bit, also in the entries past the count.
        const auto same = [](const auto &a, const auto &b) { return std::memcmp(&a, &b, sizeof a) == 0; };
        EXPECT_TRUE(same(bulk.block_azimuth, expected.block_azimuth)) << "round " << round;
        EXPECT_TRUE(same(bulk.ranges, expected.ranges)) << "round " << round;
        EXPECT_TRUE(same(bulk.intensities, expected.intensities)) << "round " << round;
        EXPECT_TRUE(same(bulk.azimuths, expected.azimuths)) << "round " << round;
        EXPECT_TRUE(same(bulk.elevations, expected.elevations)) << "round " << round;
        EXPECT_EQ(bulk.ids, expected.ids) << "round " << round;
        EXPECT_EQ(bulk.dropped, expected.dropped) << "round " << round;
    }
}

TEST_F(RandomPackets, IteratorFollowsTheFormulaBitForBit) {
    for (int round = 0; round < 50; ++round) {
        const Packet p = random_packet();
        const std::vector<velodyne_sample> samples = walk(calib.get(), p);
        for (int i = 0; i < 384; ++i) {
            // Sample i belongs to block i / 32 and return i % 32, so sample 70 is return 6 of
            // block 2. This works because the iterator drops nothing.
            const uint8_t *block = p.data() + 100 * (i / 32);
            const int j = i % 32;
            const int physical = (at16(block) == 0xEEFF ? 32 : 0) + j;
            const velodyne_laser_calib &l = calib->lasers[physical];
            double block_azimuth = 6.283185307179586 - at16(block + 2) * 0.00017453293;
            // Exact comparison is enough here, because position 0 subtracts exactly 0 and leaves
            // the constant unchanged.
            if (block_azimuth == 6.283185307179586) block_azimuth = 0;
            velodyne_sample e;
            e.raw_range = at16(block + 4 + 3 * j) * 0.002;
            e.range = (e.raw_range + l.range_offset) * (1 + l.range_gain);
            e.block_azimuth = block_azimuth;
            // Wrapping around pi puts the result between 0 and 2 pi.
            e.azimuth = mod2pi_ref(3.141592653589793, l.azimuth_offset + block_azimuth);
            e.elevation = l.elevation;
            e.intensity = block[6 + 3 * j] / 255.0;
            e.physical = physical;
            e.logical = calib->physical_to_logical[physical];
            const double ce = std::cos(l.elevation);
            // The lateral offset is applied along the block azimuth, without the laser's own
            // azimuth correction, and only in the horizontal plane.
            e.xyz[0] = e.range * std::cos(e.azimuth) * ce - std::cos(block_azimuth) * l.lateral_offset;
            e.xyz[1] = e.range * std::sin(e.azimuth) * ce - std::sin(block_azimuth) * l.lateral_offset;
            e.xyz[2] = e.range * std::sin(l.elevation);
            // Compares the samples byte by byte, so each field of e has to be filled in above.
            EXPECT_EQ(std::memcmp(&samples[i], &e, sizeof e), 0) << "round " << round << ", return " << i;
        }
    }
}

}  // namespace
