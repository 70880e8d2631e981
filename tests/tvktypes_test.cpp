// Marshalling of the five message types: byte-exact encodings, the
// fingerprints, buffer limits and the ownership of variable arrays.
#include <gtest/gtest.h>
#include <malloc.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "test_support.h"
#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_marshal_internal.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"

namespace {

using ostrel::test::hex_bytes;
using ostrel::test::hex_text;
using Bytes = std::vector<uint8_t>;

// The family of one type, gathered so that typed tests can drive it.
#define FAMILY_OPS(T)                                                      \
    static constexpr auto encode = T##_encode;                             \
    static constexpr auto decode = T##_decode;                             \
    static constexpr auto encoded_size = T##_encoded_size;                 \
    static constexpr auto cleanup = T##_decode_cleanup;                    \
    static constexpr auto copy = T##_copy;                                 \
    static constexpr auto destroy = T##_destroy;                           \
    static constexpr auto get_hash = __##T##_get_hash;                     \
    static constexpr auto hash_recursive = __##T##_hash_recursive;         \
    static constexpr auto encode_array = __##T##_encode_array;             \
    static constexpr auto decode_array = __##T##_decode_array;             \
    static constexpr auto encoded_array_size = __##T##_encoded_array_size; \
    static constexpr auto array_cleanup = __##T##_decode_array_cleanup;    \
    static constexpr auto clone_array = __##T##_clone_array;

// Builds a float from its exact bits, which is the way to get a NaN with a chosen payload.
float f32(uint32_t bits) { return std::bit_cast<float>(bits); }
double f64(uint64_t bits) { return std::bit_cast<double>(bits); }

// Sample records whose values exercise signs and special floats, and owned
// storage for their arrays.
struct PoseType {
    using T = tvktypes_pose_t;
    // The functions become constexpr pointers with the same names in each wrapper, so one typed
    // test can call TypeParam::encode for any message.
    FAMILY_OPS(tvktypes_pose_t)
    static constexpr int64_t fingerprint = 0x2E16EFB052B0105E;
    T sample{};
    PoseType() {
        sample.timestamp = INT64_MIN + 3;
        sample.position[0] = -0.0;
        sample.position[1] = std::numeric_limits<double>::infinity();
        // The quiet bit is clear, so this is a signalling NaN that arithmetic could alter; it
        // survives only if the bits are moved as they are.
        sample.position[2] = f64(0x7FF0000000000123ULL);  // NaN with a payload
        sample.orientation[0] = 1.0;
        sample.acceleration[2] = -9.81;
    }
    // 8 fingerprint bytes, 8 for the timestamp and 16 doubles: 8 + 8 + 128 = 144.
    static int expected_size(const T &) { return 144; }
};

struct GpsType {
    using T = tvktypes_gps_to_local_t;
    FAMILY_OPS(tvktypes_gps_to_local_t)
    static constexpr int64_t fingerprint = 0x4D0C279A87B8EC9D;
    T sample{};
    GpsType() {
        sample.timestamp = 42;
        sample.local_position[1] = -1e300;
        sample.gps_fix[3] = 37.4;
        sample.gps_covariance[3][3] = f32(0xFFC00001u);
        sample.gps_covariance[2][1] = -0.0f;
    }
    // Fingerprint and timestamp take 16 bytes, seven doubles 56 and the 4 x 4 float covariance 64.
    static int expected_size(const T &) { return 136; }
};

// The sample points into the vectors of the same object, so a copied LaserType would still refer
// to the original's storage. The tests therefore pass these wrappers by reference.
struct LaserType {
    using T = tvktypes_laser_t;
    FAMILY_OPS(tvktypes_laser_t)
    static constexpr int64_t fingerprint = static_cast<int64_t>(0xE3D17423180B5E8DULL);
    std::vector<float> ranges{1.5f, -0.0f, std::numeric_limits<float>::infinity(), 3.25f, 7.0f};
    std::vector<float> intensities{f32(0x7F800001u), 100.0f};
    T sample{};
    LaserType() {
        sample.timestamp = -1;
        sample.range_count = static_cast<int32_t>(ranges.size());
        sample.ranges = ranges.data();
        sample.intensity_count = static_cast<int32_t>(intensities.size());
        sample.intensities = intensities.data();
        sample.first_angle = -1.5707964f;
        sample.angle_step = 0.0087266f;
    }
    // The fixed 32 bytes are fingerprint 8, timestamp 8, two counts of 4 and two angles of 4. Five
    // ranges and two intensities add 28, so the sample takes 60.
    static int expected_size(const T &r) { return 32 + 4 * (r.range_count + r.intensity_count); }
};

struct ImageType {
    using T = tvktypes_image_t;
    FAMILY_OPS(tvktypes_image_t)
    static constexpr int64_t fingerprint = static_cast<int64_t>(0xCC27DFE293411B79ULL);
    std::vector<uint8_t> data = hex_bytes("01 02 03 04 05 06 07 FF 80");
    T sample{};
    ImageType() {
        sample.timestamp = 1234567890123;
        sample.width = -1;
        // The extremes of the signed fields would show a lost or misplaced sign bit.
        sample.height = INT16_MIN;
        sample.stride = 3;
        sample.pixel_format = INT32_MIN;
        sample.data_size = static_cast<int32_t>(data.size());
        sample.data = data.data();
    }
    // 8 + 8 + three 16-bit fields + two 32-bit fields = 30, then one byte per data element; the
    // sample takes 39.
    static int expected_size(const T &r) { return 30 + r.data_size; }
};

struct VelodyneType {
    using T = tvktypes_velodyne_t;
    FAMILY_OPS(tvktypes_velodyne_t)
    static constexpr int64_t fingerprint = 0x6D7DFC11EDA82DA7;
    std::vector<uint8_t> data = std::vector<uint8_t>(1206, 0xEE);
    T sample{};
    VelodyneType() {
        sample.timestamp = 99;
        sample.data_length = static_cast<int32_t>(data.size());
        sample.data = data.data();
    }
    // Fingerprint 8, timestamp 8 and length 4 come before the data, so the 1206-byte sample takes
    // 1226.
    static int expected_size(const T &r) { return 20 + r.data_length; }
};

template <class Type>
Bytes encode_sample(const Type &type, int offset = 0) {
    // The result keeps the `offset` leading filler bytes, so callers must skip them. The 0xCD
    // filler differs from the zeros used in other buffers, which makes a byte the encoder failed
    // to write show up when the two are compared.
    Bytes out(static_cast<size_t>(offset + Type::expected_size(type.sample)), 0xCD);
    EXPECT_EQ(Type::encode(out.data(), offset, static_cast<int>(out.size()) - offset, &type.sample),
              Type::expected_size(type.sample));
    return out;
}

template <class Type>
class MessageFamily : public testing::Test {};
using AllTypes = testing::Types<PoseType, GpsType, LaserType, ImageType, VelodyneType>;
TYPED_TEST_SUITE(MessageFamily, AllTypes);

TYPED_TEST(MessageFamily, FingerprintIsTheRotatedBaseAndLeadsTheEncoding) {
    TypeParam type;
    EXPECT_EQ(TypeParam::get_hash(), TypeParam::fingerprint);
    // A null chain means no enclosing types, so the recursive form must agree with get_hash().
    EXPECT_EQ(TypeParam::hash_recursive(nullptr), TypeParam::fingerprint);
    const Bytes wire = encode_sample(type);
    Bytes head(8);
    // The most significant byte comes first: for the pose type, shifting right by 56 gives 0x2E.
    for (int i = 0; i < 8; ++i)
        head[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(TypeParam::fingerprint) >> (56 - 8 * i));
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), head);
}

TYPED_TEST(MessageFamily, ChainHoldingTheTypeYieldsZero) {
    // Links name a type by the address of its get_hash function. The other link must name a
    // different type from the one under test, so it uses the pose type, or the laser type when
    // pose is being tested.
    const tvk_hash_link self{nullptr, TypeParam::get_hash};
    const tvk_hash_link other{nullptr, &__tvktypes_pose_t_get_hash == TypeParam::get_hash
                                           ? &__tvktypes_laser_t_get_hash
                                           : &__tvktypes_pose_t_get_hash};
    const tvk_hash_link deep{&self, other.get_hash};
    // Here the type sits two parents up, so finding it needs a walk along the whole chain and not
    // just a look at the nearest link.
    const tvk_hash_link deeper{&deep, other.get_hash};
    EXPECT_EQ(TypeParam::hash_recursive(&self), 0);
    EXPECT_EQ(TypeParam::hash_recursive(&deeper), 0);
    EXPECT_EQ(TypeParam::hash_recursive(&other), TypeParam::fingerprint);
}

TYPED_TEST(MessageFamily, RoundTripKeepsEveryBitAtAnyOffset) {
    TypeParam type;
    const int size = TypeParam::expected_size(type.sample);
    EXPECT_EQ(TypeParam::encoded_size(&type.sample), size);
    const Bytes reference = encode_sample(type);
    // Odd offsets put multi-byte fields at unaligned addresses, which must not change the bytes.
    for (int offset : {0, 1, 3, 7}) {
        SCOPED_TRACE(offset);
        const Bytes wire = encode_sample(type, offset);
        EXPECT_EQ(Bytes(wire.begin() + offset, wire.end()), reference);
        typename TypeParam::T decoded{};
        // The third argument counts the bytes available from the offset on, not the length of the
        // whole buffer.
        ASSERT_EQ(TypeParam::decode(wire.data(), offset, size, &decoded), size);
        // The decoded record is checked by encoding it again, since comparing fields with == would
        // fail on the NaNs and miss the sign of -0.0.
        Bytes again(static_cast<size_t>(size));
        EXPECT_EQ(TypeParam::encode(again.data(), 0, size, &decoded), size);
        EXPECT_EQ(again, reference) << hex_text(again);
        // Decoding allocates the variable arrays anew on each pass, so each decoded record needs
        // its own cleanup.
        TypeParam::cleanup(&decoded);
    }
}

TYPED_TEST(MessageFamily, ExactSizeSucceedsAndOneShortFails) {
    TypeParam type;
    const int size = TypeParam::expected_size(type.sample);
    Bytes buffer(static_cast<size_t>(size), 0);
    // The size argument limits the encoder even though the buffer really has one more byte.
    EXPECT_EQ(TypeParam::encode(buffer.data(), 0, size - 1, &type.sample), -1);
    EXPECT_EQ(TypeParam::encode(buffer.data(), 0, size, &type.sample), size);
    typename TypeParam::T decoded{};
    EXPECT_EQ(TypeParam::decode(buffer.data(), 0, size, &decoded), size);
    TypeParam::cleanup(&decoded);
}

// Every cut of an encoded message fails to decode and leaks nothing once
// cleaned up.
TYPED_TEST(MessageFamily, EveryTruncationFailsCleanly) {
    TypeParam type;
    const Bytes wire = encode_sample(type);
    for (int available = 0; available < static_cast<int>(wire.size()); ++available) {
        // Starts zeroed on each pass, so when decoding stops before reaching an array the cleanup
        // finds a null pointer there.
        typename TypeParam::T decoded{};
        EXPECT_LT(TypeParam::decode(wire.data(), 0, available, &decoded), 0) << available;
        // Needed after a failure too, because a decode can fail with an array already attached.
        TypeParam::cleanup(&decoded);
    }
}

TYPED_TEST(MessageFamily, OtherTypesFingerprintIsRefusedWithoutTouchingTheRecord) {
    TypeParam type;
    const Bytes wire = encode_sample(type);
    Bytes other = wire;
    // Flips the lowest bit of the last fingerprint byte, for example 5E to 5F for a pose; the rest
    // of the message stays valid.
    other[7] ^= 0x01;
    typename TypeParam::T decoded;
    // The pattern makes any write to the record visible. It also leaves junk in the pointer
    // members, so this record must not be passed to cleanup.
    std::memset(&decoded, 0xA5, sizeof decoded);
    typename TypeParam::T untouched = decoded;
    EXPECT_EQ(TypeParam::decode(other.data(), 0, static_cast<int>(other.size()), &decoded), -1);
    EXPECT_EQ(std::memcmp(&decoded, &untouched, sizeof decoded), 0);
    // Fewer than the 8 fingerprint bytes.
    EXPECT_EQ(TypeParam::decode(wire.data(), 0, 7, &decoded), -1);
}

TYPED_TEST(MessageFamily, CopyIsDeepAndEqual) {
    TypeParam type;
    typename TypeParam::T *copy = TypeParam::copy(&type.sample);
    ASSERT_NE(copy, nullptr);
    // The copy owns its arrays: destroying it must not free the sample's.
    const Bytes before = encode_sample(type);
    Bytes from_copy(before.size());
    EXPECT_EQ(TypeParam::encode(from_copy.data(), 0, static_cast<int>(from_copy.size()), copy),
              static_cast<int>(before.size()));
    EXPECT_EQ(from_copy, before);
    // Frees the record together with its arrays. The sample's arrays belong to vectors that free
    // them later, so a shallow copy would be freed twice.
    TypeParam::destroy(copy);
}

TYPED_TEST(MessageFamily, ArrayFormsWriteRecordsBackToBackWithoutFingerprint) {
    TypeParam first;
    TypeParam second;
    const typename TypeParam::T records[2] = {first.sample, second.sample};
    // Records in an array carry no fingerprint of their own, so each is 8 bytes shorter than a
    // full message: 136 instead of 144 for a pose.
    const int one = TypeParam::expected_size(first.sample) - 8;
    EXPECT_EQ(TypeParam::encoded_array_size(records, 2), 2 * one);
    EXPECT_EQ(TypeParam::encoded_array_size(records, 0), 0);
    Bytes wire(static_cast<size_t>(2 * one));
    EXPECT_EQ(TypeParam::encode_array(wire.data(), 0, 2 * one, records, 2), 2 * one);
    const Bytes single = encode_sample(first);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + one), Bytes(single.begin() + 8, single.end()));
    EXPECT_EQ(Bytes(wire.begin() + one, wire.end()), Bytes(single.begin() + 8, single.end()));

    typename TypeParam::T decoded[2] = {};
    EXPECT_EQ(TypeParam::decode_array(wire.data(), 0, 2 * one, decoded, 2), 2 * one);
    typename TypeParam::T cloned[2] = {};
    // Cloning from the decoded records and encoding the clones checks both steps against the first
    // encoding at once.
    EXPECT_EQ(TypeParam::clone_array(decoded, cloned, 2), 0);
    Bytes again(wire.size());
    EXPECT_EQ(TypeParam::encode_array(again.data(), 0, 2 * one, cloned, 2), 2 * one);
    EXPECT_EQ(again, wire);
    // Both sets are cleaned up separately, which is only valid because the clones own their
    // arrays.
    EXPECT_EQ(TypeParam::array_cleanup(decoded, 2), 0);
    EXPECT_EQ(TypeParam::array_cleanup(cloned, 2), 0);
}

// Byte-exact encodings -------------------------------------------------

TEST(PoseMessage, ZeroPoseIsFingerprintAndZeros) {
    const tvktypes_pose_t pose{};
    // Filled with ones so that zero fields must really be written and not merely left as they
    // were.
    Bytes wire(144, 0xFF);
    ASSERT_EQ(tvktypes_pose_t_encode(wire.data(), 0, 144, &pose), 144);
    Bytes expected = hex_bytes("2E 16 EF B0 52 B0 10 5E");
    expected.resize(144, 0);
    EXPECT_EQ(wire, expected);
}

TEST(PoseMessage, MembersStandAtTheirOffsets) {
    tvktypes_pose_t pose{};
    // Eight different bytes, so any change of byte order shows.
    pose.timestamp = 0x0102030405060708;
    pose.position[0] = 1.0;
    pose.velocity[2] = -2.0;
    pose.orientation[0] = 0.5;
    pose.angular_rate[1] = 1.0;
    pose.acceleration[2] = 1.0;
    Bytes wire(144);
    ASSERT_EQ(tvktypes_pose_t_encode(wire.data(), 0, 144, &pose), 144);
    // Offsets add up from the 16 bytes before position: velocity starts at 40, orientation at 64,
    // angular_rate at 96 and acceleration at 120. With 8 bytes per double, velocity[2] is at 40 +
    // 16 = 56 and angular_rate[1] at 96 + 8 = 104.
    auto at = [&](size_t offset) { return hex_text(wire.data() + offset, 8); };
    EXPECT_EQ(at(8), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(at(16), "3F F0 00 00 00 00 00 00");
    EXPECT_EQ(at(56), "C0 00 00 00 00 00 00 00");
    EXPECT_EQ(at(64), "3F E0 00 00 00 00 00 00");
    EXPECT_EQ(at(104), "3F F0 00 00 00 00 00 00");
    EXPECT_EQ(at(136), "3F F0 00 00 00 00 00 00");
}

TEST(GpsToLocalMessage, CovarianceGoesRowAfterRow) {
    tvktypes_gps_to_local_t record{};
    record.gps_covariance[0][1] = 0.5f;
    record.gps_covariance[1][0] = 2.0f;
    Bytes wire(136);
    ASSERT_EQ(tvktypes_gps_to_local_t_encode(wire.data(), 0, 136, &record), 136);
    EXPECT_EQ(hex_text(wire.data(), 8), "4D 0C 27 9A 87 B8 EC 9D");
    // The covariance starts at byte 72 with 16 bytes per row, so [0][1] is at 76 and [1][0] at 72
    // + 16 = 88. Swapped rows and columns would exchange the two values.
    EXPECT_EQ(hex_text(wire.data() + 76, 4), "3F 00 00 00");
    EXPECT_EQ(hex_text(wire.data() + 88, 4), "40 00 00 00");
}

TEST(GpsToLocalMessage, ShortBufferKeepsTheRowsThatFitted) {
    tvktypes_gps_to_local_t record{};
    for (auto &row : record.gps_covariance)
        for (float &v : row) v = 1.0f;
    Bytes wire(136, 0xAA);
    // Room for the first two covariance rows and half of the third.
    EXPECT_EQ(tvktypes_gps_to_local_t_encode(wire.data(), 0, 72 + 16 + 16 + 8, &record), -1);
    // Byte 100 holds [1][3], the last element of the second row. The third row starts at 104 and
    // is left untouched as a whole, although two of its floats would have fitted.
    EXPECT_EQ(hex_text(wire.data() + 100, 4), "3F 80 00 00");
    EXPECT_EQ(hex_text(wire.data() + 104, 4), "AA AA AA AA");
}

TEST(PoseMessage, GpsPayloadIsRefusedByThePoseDecoder) {
    const tvktypes_gps_to_local_t record{};
    Bytes wire(200);
    ASSERT_EQ(tvktypes_gps_to_local_t_encode(wire.data(), 0, 200, &record), 136);
    tvktypes_pose_t pose{};
    // 200 bytes are more than the 144 a pose needs, so it is the fingerprint that causes the
    // refusal and not the length.
    EXPECT_EQ(tvktypes_pose_t_decode(wire.data(), 0, 200, &pose), -1);
    Bytes short_pose(143);
    EXPECT_EQ(tvktypes_pose_t_decode(short_pose.data(), 0, 143, &pose), -1);
}

TEST(LaserMessage, WorkedEncoding) {
    float ranges[] = {1.0f, 0.5f};
    tvktypes_laser_t scan{};
    scan.range_count = 2;
    scan.ranges = ranges;
    scan.angle_step = 0.5f;
    Bytes wire(40);
    ASSERT_EQ(tvktypes_laser_t_encoded_size(&scan), 40);
    ASSERT_EQ(tvktypes_laser_t_encode(wire.data(), 0, 40, &scan), 40);
    // The range count is at byte 16 and the ranges 1.0 and 0.5 follow at 20. The zero intensity
    // count at 28 has no array after it, so first_angle comes directly at 32 and angle_step at 36.
    EXPECT_EQ(hex_text(wire), "E3 D1 74 23 18 0B 5E 8D 00 00 00 00 00 00 00 00 00 00 00 02 "
                              "3F 80 00 00 3F 00 00 00 00 00 00 00 00 00 00 00 3F 00 00 00");
}

TEST(LaserMessage, EmptyScanDecodesToNullArrays) {
    const tvktypes_laser_t scan{};
    Bytes wire(32);
    ASSERT_EQ(tvktypes_laser_t_encode(wire.data(), 0, 32, &scan), 32);
    tvktypes_laser_t decoded;
    // With junk in the record beforehand, null pointers afterwards prove that the decoder sets
    // them itself for a zero count. The later cleanup depends on this, as it would otherwise free
    // junk addresses.
    std::memset(&decoded, 0x5A, sizeof decoded);
    ASSERT_EQ(tvktypes_laser_t_decode(wire.data(), 0, 32, &decoded), 32);
    EXPECT_EQ(decoded.ranges, nullptr);
    EXPECT_EQ(decoded.intensities, nullptr);
    tvktypes_laser_t *copy = tvktypes_laser_t_copy(&decoded);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ranges, nullptr);
    EXPECT_EQ(copy->intensities, nullptr);
    tvktypes_laser_t_destroy(copy);
    EXPECT_EQ(tvktypes_laser_t_decode_cleanup(&decoded), 0);
}

TEST(LaserMessage, CutInsideIntensitiesKeepsRangesAndTheAllocatedBlock) {
    LaserType type;
    const Bytes wire = encode_sample(type);
    // Fingerprint, time, count, five ranges, count, then half an intensity.
    const int cut = 8 + 8 + 4 + 20 + 4 + 2;
    tvktypes_laser_t decoded{};
    // The cut is at byte 46: two intensities need 8 bytes and 2 are left. The count has been read
    // and its block attached by then, so the record is partly filled and still has to be cleaned
    // up.
    EXPECT_EQ(tvktypes_laser_t_decode(wire.data(), 0, cut, &decoded), -1);
    ASSERT_NE(decoded.ranges, nullptr);
    EXPECT_EQ(std::memcmp(decoded.ranges, type.ranges.data(), 20), 0);
    EXPECT_EQ(decoded.intensity_count, 2);
    EXPECT_NE(decoded.intensities, nullptr);
    tvktypes_laser_t_decode_cleanup(&decoded);  // the leak checker sees both blocks freed
}

TEST(ImageMessage, WorkedEncodingAndNegativeWidth) {
    uint8_t data[] = {0x10, 0x20};
    tvktypes_image_t image{};
    image.width = 2;
    image.height = 1;
    image.stride = 2;
    image.data_size = 2;
    image.data = data;
    Bytes wire(32);
    ASSERT_EQ(tvktypes_image_t_encode(wire.data(), 0, 32, &image), 32);
    // Width, height and stride take two bytes each from byte 16, pixel_format four from 22 and
    // data_size four from 26, so the data starts at 30.
    EXPECT_EQ(hex_text(wire), "CC 27 DF E2 93 41 1B 79 00 00 00 00 00 00 00 00 "
                              "00 02 00 01 00 02 00 00 00 00 00 00 00 02 10 20");
    image.width = -1;
    ASSERT_EQ(tvktypes_image_t_encode(wire.data(), 0, 32, &image), 32);
    EXPECT_EQ(hex_text(wire.data() + 16, 2), "FF FF");
    tvktypes_image_t decoded{};
    // FF FF must come back as -1 and not as 65535.
    ASSERT_EQ(tvktypes_image_t_decode(wire.data(), 0, 32, &decoded), 32);
    EXPECT_EQ(decoded.width, -1);
    tvktypes_image_t_decode_cleanup(&decoded);
}

TEST(VelodyneMessage, WorkedEncoding) {
    uint8_t data[] = {0xAA, 0xBB, 0xCC};
    tvktypes_velodyne_t packet{1, 3, data};
    Bytes wire(23);
    ASSERT_EQ(tvktypes_velodyne_t_encode(wire.data(), 0, 23, &packet), 23);
    EXPECT_EQ(hex_text(wire), "6D 7D FC 11 ED A8 2D A7 00 00 00 00 00 00 00 01 00 00 00 03 AA BB CC");
    const tvktypes_velodyne_t empty{5, 0, nullptr};
    ASSERT_EQ(tvktypes_velodyne_t_encode(wire.data(), 0, 23, &empty), 20);
    // The data pointer starts out non-null, so the null found later was written by the decoder.
    tvktypes_velodyne_t decoded{0, 0, data};
    ASSERT_EQ(tvktypes_velodyne_t_decode(wire.data(), 0, 20, &decoded), 20);
    EXPECT_EQ(decoded.data, nullptr);
    EXPECT_EQ(decoded.timestamp, 5);
}

// Counts that do not fit the bytes, or cannot be counts at all ----------

// Wire bytes of a velodyne, image or laser message whose first count is
// `count`, followed by `tail` bytes.
Bytes header_with_count(const char *fingerprint_hex, int prefix_bytes, int32_t count, int tail) {
    Bytes wire = hex_bytes(fingerprint_hex);
    // The prefix covers the fields between fingerprint and count, left at zero. It is 8 bytes for
    // velodyne and laser, whose count follows the timestamp, and 18 for an image.
    wire.resize(8 + static_cast<size_t>(prefix_bytes), 0);
    // Appends the count with its high byte first. The unsigned cast keeps the shifts well defined
    // for negative counts, so -1 becomes FF FF FF FF.
    for (int i = 3; i >= 0; --i) wire.push_back(static_cast<uint8_t>(static_cast<uint32_t>(count) >> (8 * i)));
    wire.resize(wire.size() + static_cast<size_t>(tail), 0x11);
    return wire;
}

struct CountCase {
    const char *name;
    int32_t count;
    bool allocates;  // the block is attached although decode fails
    // gtest finds this overload by argument lookup and prints the name instead of the raw bytes of
    // the struct.
    friend void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }
};

// Each message type below runs against each count case, since the three decoders must react to a
// bad count in the same way.
class VariableCount : public testing::TestWithParam<CountCase> {};

TEST_P(VariableCount, VelodyneDecodeFailsAndCleansUp) {
    const CountCase c = GetParam();
    const Bytes wire = header_with_count("6D 7D FC 11 ED A8 2D A7", 8, c.count, 100);
    tvktypes_velodyne_t decoded{};
    EXPECT_LT(tvktypes_velodyne_t_decode(wire.data(), 0, static_cast<int>(wire.size()), &decoded), 0);
    // A positive count that is too large attaches a block before the missing bytes are noticed,
    // while a negative one is refused with the pointer still null.
    EXPECT_EQ(decoded.data != nullptr, c.allocates);
    tvktypes_velodyne_t_decode_cleanup(&decoded);
}

TEST_P(VariableCount, ImageDecodeFailsAndCleansUp) {
    const CountCase c = GetParam();
    const Bytes wire = header_with_count("CC 27 DF E2 93 41 1B 79", 8 + 2 + 2 + 2 + 4, c.count, 100);
    tvktypes_image_t decoded{};
    EXPECT_LT(tvktypes_image_t_decode(wire.data(), 0, static_cast<int>(wire.size()), &decoded), 0);
    EXPECT_EQ(decoded.data != nullptr, c.allocates);
    tvktypes_image_t_decode_cleanup(&decoded);
}

TEST_P(VariableCount, LaserDecodeFailsAndCleansUp) {
    const CountCase c = GetParam();
    const Bytes wire = header_with_count("E3 D1 74 23 18 0B 5E 8D", 8, c.count, 100);
    tvktypes_laser_t decoded{};
    EXPECT_LT(tvktypes_laser_t_decode(wire.data(), 0, static_cast<int>(wire.size()), &decoded), 0);
    // The laser count is in floats, so 1206 of them need 4824 bytes against the 100 that follow.
    EXPECT_EQ(decoded.ranges != nullptr, c.allocates);
    tvktypes_laser_t_decode_cleanup(&decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, VariableCount,
    testing::Values(CountCase{"PastTheBuffer", 1206, true}, CountCase{"MinusOne", -1, false},
                    CountCase{"MostNegative", INT32_MIN, false}),
    [](const testing::TestParamInfo<CountCase> &info) { return info.param.name; });

// A damaged count can announce a gigabyte in a message of a few bytes; the
// block that stays attached after the failed decode is cut to what the
// buffer could have held.
TEST(VariableArrays, CountPastTheBufferAttachesOnlyASmallBlock) {
    const Bytes wire = header_with_count("6D 7D FC 11 ED A8 2D A7", 8, 0x7FFFFFF0, 100);
    tvktypes_velodyne_t decoded{};
    EXPECT_EQ(tvktypes_velodyne_t_decode(wire.data(), 0, static_cast<int>(wire.size()), &decoded), -1);
    ASSERT_NE(decoded.data, nullptr);
    // malloc_usable_size reports what the allocator really set aside, which may be a little more
    // than requested. The bound leaves room for that and is still far below the announced size of
    // nearly 2^31 bytes.
    EXPECT_LT(malloc_usable_size(decoded.data), size_t{4096});
    tvktypes_velodyne_t_decode_cleanup(&decoded);
}

// Float counts whose byte size does not fit 32 bits are refused like too
// few bytes, before anything is allocated.
TEST(LaserMessage, CountsBeyondThirtyTwoBitBytesAreRefused) {
    // 0x20000000 floats take exactly 2^31 bytes, the first size past INT32_MAX.
    for (int32_t count : {0x20000000, INT32_MAX}) {
        const Bytes wire = header_with_count("E3 D1 74 23 18 0B 5E 8D", 8, count, 100);
        tvktypes_laser_t decoded{};
        EXPECT_EQ(tvktypes_laser_t_decode(wire.data(), 0, static_cast<int>(wire.size()), &decoded), -1);
        // Unlike the byte array in the test above, nothing is attached here, because the size is
        // refused before allocation.
        EXPECT_EQ(decoded.ranges, nullptr);
    }
}

TEST(InvalidRecords, NegativeCountIsRefusedWithoutWriting) {
    float value = 1.0f;
    tvktypes_laser_t scan{};
    // The first array is valid and only the second count is bad, so each routine has already
    // handled one array when it meets the error.
    scan.range_count = 1;
    scan.ranges = &value;
    scan.intensity_count = -1;
    Bytes wire(64, 0x77);
    EXPECT_LT(tvktypes_laser_t_encoded_size(&scan), 0);
    EXPECT_LT(__tvktypes_laser_t_encoded_array_size(&scan, 1), 0);
    // A negative number of records is refused like a negative count inside a record.
    EXPECT_LT(__tvktypes_laser_t_encoded_array_size(&scan, -1), 0);
    EXPECT_LT(tvktypes_laser_t_encode(wire.data(), 0, 64, &scan), 0);
    // Nothing after the bad count itself is written.
    EXPECT_EQ(hex_text(wire.data() + 24, 8), "FF FF FF FF 77 77 77 77");
    EXPECT_EQ(tvktypes_laser_t_copy(&scan), nullptr);
    tvktypes_laser_t clone{};
    EXPECT_EQ(__tvktypes_laser_t_clone_array(&scan, &clone, 1), -1);
    EXPECT_EQ(clone.ranges, nullptr);  // the block cloned before the failure was released

    const tvktypes_image_t image{0, 1, 1, 1, 0, -5, nullptr};
    EXPECT_LT(tvktypes_image_t_encode(wire.data(), 0, 64, &image), 0);
    EXPECT_EQ(tvktypes_image_t_copy(&image), nullptr);
}

TEST(InvalidRecords, NullArrayWithACountIsRefused) {
    // The count promises four bytes that the null pointer cannot supply; a null array is accepted
    // only together with a count of zero, as in the empty packet above.
    const tvktypes_velodyne_t packet{0, 4, nullptr};
    Bytes wire(64);
    EXPECT_LT(tvktypes_velodyne_t_encode(wire.data(), 0, 64, &packet), 0);
    EXPECT_EQ(tvktypes_velodyne_t_copy(&packet), nullptr);
}

TEST(InvalidRecords, SizeBeyondThirtyTwoBitsIsRefused) {
    // Two records that are each valid but together exceed 2^31 bytes.
    tvktypes_image_t images[2] = {};
    // The data pointers stay null, since the size is worked out from the counts alone and no such
    // block is needed.
    images[0].data_size = images[1].data_size = 0x40000000;
    EXPECT_LT(__tvktypes_image_t_encoded_array_size(images, 2), 0);
    // One record without its fingerprint takes 22 + 2^30 bytes, which fits. Two take 2^31 + 44,
    // which does not.
    EXPECT_EQ(__tvktypes_image_t_encoded_array_size(images, 1), 30 - 8 + 0x40000000);
}

// The basic routines ---------------------------------------------------

TEST(BasicRoutines, TooFewBytesWritesNothing) {
    const int32_t values[2] = {1, 2};
    Bytes wire(8, 0xEE);
    // Eight bytes are needed and seven offered, so even the first value, which would fit, is not
    // written.
    EXPECT_EQ(__int32_t_encode_array(wire.data(), 1, 7, values, 2), -1);
    EXPECT_EQ(wire, Bytes(8, 0xEE));
    EXPECT_EQ(__int32_t_encode_array(wire.data(), 0, 8, values, 2), 8);
    EXPECT_EQ(hex_text(wire), "00 00 00 01 00 00 00 02");
    // These element types have a fixed width, so the size depends on the number of elements and
    // the pointer may be null.
    EXPECT_EQ(__int64_t_encoded_array_size(nullptr, 3), 24);
    EXPECT_EQ(__int16_t_encoded_array_size(nullptr, 3), 6);
}

TEST(BasicRoutines, SignedValuesWrapBackIntoTheirTypes) {
    const int16_t shorts[] = {-1, INT16_MIN, INT16_MAX};
    const int64_t longs[] = {-2, INT64_MIN};
    Bytes wire(22);
    // The shorts fill bytes 0 to 5 and the longs start at 6, an unaligned address for a 64-bit
    // value.
    ASSERT_EQ(__int16_t_encode_array(wire.data(), 0, 6, shorts, 3), 6);
    ASSERT_EQ(__int64_t_encode_array(wire.data(), 6, 16, longs, 2), 16);
    EXPECT_EQ(hex_text(wire), "FF FF 80 00 7F FF FF FF FF FF FF FF FF FE 80 00 00 00 00 00 00 00");
    int16_t shorts_back[3];
    int64_t longs_back[2];
    ASSERT_EQ(__int16_t_decode_array(wire.data(), 0, 6, shorts_back, 3), 6);
    ASSERT_EQ(__int64_t_decode_array(wire.data(), 6, 16, longs_back, 2), 16);
    EXPECT_EQ(std::memcmp(shorts, shorts_back, sizeof shorts), 0);
    EXPECT_EQ(std::memcmp(longs, longs_back, sizeof longs), 0);
}

TEST(BasicRoutines, FloatsTravelAsTheirBitPatterns) {
    // Negative zero, a NaN with a payload and negative infinity: values a conversion by way of
    // numbers or text could change.
    const float floats[] = {-0.0f, f32(0x7FC00001u), -std::numeric_limits<float>::infinity()};
    const double doubles[] = {f64(0xFFF0000000000001ULL), -0.0};
    Bytes wire(28);
    ASSERT_EQ(__float_encode_array(wire.data(), 0, 12, floats, 3), 12);
    ASSERT_EQ(__double_encode_array(wire.data(), 12, 16, doubles, 2), 16);
    EXPECT_EQ(hex_text(wire), "80 00 00 00 7F C0 00 01 FF 80 00 00 "
                              "FF F0 00 00 00 00 00 01 80 00 00 00 00 00 00 00");
    float floats_back[3];
    double doubles_back[2];
    ASSERT_EQ(__float_decode_array(wire.data(), 0, 12, floats_back, 3), 12);
    ASSERT_EQ(__double_decode_array(wire.data(), 12, 16, doubles_back, 2), 16);
    // Compared as bytes because a NaN never equals itself, while -0.0 == 0.0 would hide a lost
    // sign.
    EXPECT_EQ(std::memcmp(floats, floats_back, sizeof floats), 0);
    EXPECT_EQ(std::memcmp(doubles, doubles_back, sizeof doubles), 0);
}

TEST(BasicRoutines, TvkMallocGivesNullForZero) {
    // Plain malloc may return a non-null pointer for zero bytes, so this result is a promise of
    // tvk_malloc itself.
    EXPECT_EQ(tvk_malloc(0), nullptr);
    void *block = tvk_malloc(3);
    EXPECT_NE(block, nullptr);
    // A non-null block is released with the ordinary free().
    std::free(block);
}

}  // namespace
