// Writes the seed corpora of the fuzz targets: well-formed inputs from the
// log writer and the encoders, and named malformed cases beside them.
//
//   ostrel_fuzz_seeds fuzz/corpus
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "log_writer.h"
#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The fixed seed makes runs repeatable with one standard library. All random values come from this
// one generator, so adding, removing or reordering a draw changes the seeds written after it.
std::mt19937 rng(20261220);

double any_double() { return std::uniform_real_distribution<double>(-1e3, 1e3)(rng); }
float any_float() { return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng); }
// Both bounds are included, unlike the upper bound of the real-valued helpers above.
int any_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Sizes the buffer with the type's own size function and encodes at offset 0, so the result has no
// slack and cutting one byte removes real message data.
template <class T>
Bytes encoded(const T &record, int (*size)(const T *), int (*encode)(void *, int, int, const T *)) {
    Bytes out(static_cast<size_t>(size(&record)));
    encode(out.data(), 0, static_cast<int>(out.size()), &record);
    return out;
}

Bytes pose_message() {
    tvktypes_pose_t p{};
    p.timestamp = 1'700'000'000'000'000 + any_int(0, 1'000'000);
    for (double &v : p.position) v = any_double();
    for (double &v : p.velocity) v = any_double();
    // Only the first component is set; the others stay zero from the initialiser, which gives a
    // unit quaternion.
    p.orientation[0] = 1.0;
    for (double &v : p.acceleration) v = any_double();
    return encoded(p, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode);
}

Bytes gps_message() {
    tvktypes_gps_to_local_t g{};
    g.timestamp = any_int(0, 1 << 30);
    for (double &v : g.local_position) v = any_double();
    for (double &v : g.gps_fix) v = any_double();
    for (auto &row : g.gps_covariance)
        for (float &v : row) v = any_float();
    return encoded(g, tvktypes_gps_to_local_t_encoded_size, tvktypes_gps_to_local_t_encode);
}

// The two counts are independent, so either array can be empty alone; an empty one is passed as a
// null pointer with count 0. The record only borrows the vectors' storage, so it has to be encoded
// before they go out of scope.
Bytes laser_message(int ranges, int intensities) {
    std::vector<float> r(static_cast<size_t>(ranges)), i(static_cast<size_t>(intensities));
    for (float &v : r) v = any_float();
    for (float &v : i) v = any_float();
    tvktypes_laser_t l{any_int(0, 1 << 30), ranges, r.empty() ? nullptr : r.data(), intensities,
                       i.empty() ? nullptr : i.data(), -1.57f, 0.0175f};
    return encoded(l, tvktypes_laser_t_encoded_size, tvktypes_laser_t_encode);
}

// Rows have no padding: the stride equals the width and the size is width times height. A zero in
// either dimension gives size 0 and a null pixel pointer.
Bytes image_message(int width, int height) {
    Bytes pixels(static_cast<size_t>(width * height));
    for (uint8_t &b : pixels) b = static_cast<uint8_t>(any_int(0, 255));
    tvktypes_image_t im{any_int(0, 1 << 30), static_cast<int16_t>(width), static_cast<int16_t>(height),
                        static_cast<int16_t>(width), 0x59455247 /* 'GREY' */,
                        static_cast<int32_t>(pixels.size()), pixels.empty() ? nullptr : pixels.data()};
    return encoded(im, tvktypes_image_t_encoded_size, tvktypes_image_t_encode);
}

Bytes velodyne_message(int length) {
    Bytes packet(static_cast<size_t>(length));
    for (uint8_t &b : packet) b = static_cast<uint8_t>(any_int(0, 255));
    // Puts a block identifier at every hundredth byte, alternating 0xEE and 0xDD as the second
    // byte. The inner check covers a length that ends right after a first byte: with length 101,
    // block 1 writes byte 100 and skips byte 101.
    for (int block = 0; block * 100 < length; ++block) {
        packet[static_cast<size_t>(block * 100)] = 0xFF;
        if (block * 100 + 1 < length)
            packet[static_cast<size_t>(block * 100 + 1)] = block % 2 ? 0xDD : 0xEE;
    }
    tvktypes_velodyne_t v{any_int(0, 1 << 30), length, packet.empty() ? nullptr : packet.data()};
    return encoded(v, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode);
}

// Takes its argument by value, so the caller's bytes stay whole. keep should not exceed the size,
// since resize would then append zeros instead of truncating.
Bytes cut(Bytes bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

// Overwrites the big-endian int32 at `offset`.
Bytes with_int32(Bytes bytes, size_t offset, int32_t value) {
    // The cast to unsigned comes before the shift so that negative values give their two's
    // complement bytes: -1 becomes FF FF FF FF, and 1000 becomes 00 00 03 E8. The four bytes must
    // already exist, as nothing here grows the buffer.
    for (int i = 0; i < 4; ++i) bytes[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (24 - 8 * i));
    return bytes;
}

void save(const fs::path &dir, const std::string &name, const Bytes &bytes) {
    fs::create_directories(dir);
    ostrel::write_file((dir / name).string(), bytes);
}

// Cycles through five channels, so five events are needed to cover them all. Event numbers count
// from 0 and times rise by 10,000 per event. The garbage goes before each event, including the
// first, but not after the last.
Bytes mixed_log(int events, const Bytes &garbage = {}) {
    Bytes out;
    for (int i = 0; i < events; ++i) {
        out.insert(out.end(), garbage.begin(), garbage.end());
        const int64_t t = 1'700'000'000'000'000 + i * 10'000;
        switch (i % 5) {
        case 0: ostrel::append_event(out, i, t, "POSE", pose_message()); break;
        case 1: ostrel::append_event(out, i, t, "GPS_TO_LOCAL", gps_message()); break;
        case 2: ostrel::append_event(out, i, t, "LASER", laser_message(any_int(0, 9), any_int(0, 9))); break;
        case 3: ostrel::append_event(out, i, t, "CAMERA", image_message(any_int(0, 6), any_int(0, 6))); break;
        default: ostrel::append_event(out, i, t, "VELODYNE", velodyne_message(any_int(0, 300))); break;
        }
    }
    return out;
}

void eventlog_seeds(const fs::path &dir) {
    for (int n : {1, 2, 3, 5, 8, 13, 21, 34}) save(dir, "mixed_" + std::to_string(n) + ".log", mixed_log(n));
    // The garbage shares its first three bytes with the sync word ED A1 DA 01 and differs in the
    // fourth, so a scanner has to drop a partial match and still find the real word two bytes
    // later.
    save(dir, "garbage_between.log", mixed_log(6, {0xED, 0xA1, 0xDA, 0x00, 0x42}));
    save(dir, "empty.log", {});
    const Bytes three = mixed_log(3);
    Bytes one;
    ostrel::append_event(one, 0, 5, "POSE", pose_message());
    // An event is a 28-byte header, then channel, then payload. Keeping 20 bytes ends inside the
    // header, 30 ends after two of the four letters of POSE, and dropping the last byte ends
    // inside the payload.
    save(dir, "truncated_header.log", cut(one, 20));
    save(dir, "truncated_channel.log", cut(one, 30));
    save(dir, "truncated_payload.log", cut(one, one.size() - 1));
    Bytes negative;
    // A header claiming a channel length of -4, followed by three whole events, so there is valid
    // data left for a reader that carries on past the bad header.
    ostrel::append_raw_header(negative, 0, 1, -4, 10);
    negative.insert(negative.end(), three.begin(), three.end());
    save(dir, "negative_length.log", negative);
    Bytes huge;
    // Each length fits in an int32, but their sum, 4 + 2147483647, does not.
    ostrel::append_raw_header(huge, 0, 1, 4, 0x7FFFFFFF);
    save(dir, "overflowing_length.log", huge);
    Bytes fake_inside;
    Bytes payload(300, 0);
    Bytes header;
    // A complete header with zero lengths is planted in the middle of a payload of zeros. A seek
    // that lands there stands on a sync word that the sequential read never returned as an event,
    // which is the case where the log target checks only the event's shape.
    ostrel::append_raw_header(header, 77, 3, 0, 0);
    payload.insert(payload.begin() + 150, header.begin(), header.end());
    ostrel::append_event(fake_inside, 1, 9, "X", payload);
    save(dir, "sync_in_payload.log", fake_inside);
    Bytes big_last = mixed_log(4);
    // The payload is far longer than a header and its time lies well after the others. A position
    // inside it has no later event to move on to, so finding this event means going back.
    ostrel::append_event(big_last, 9, 1'800'000'000'000'000, "BIG", Bytes(5000, 0));
    save(dir, "large_last_event.log", big_last);
    Bytes backwards;
    // Times run 100, 50, -7 and event numbers 5, 3, 4, so file order agrees with neither, and one
    // time is negative.
    ostrel::append_event(backwards, 5, 100, "A", Bytes{1});
    ostrel::append_event(backwards, 3, 50, "A", Bytes{2});
    ostrel::append_event(backwards, 4, -7, "A", Bytes{3});
    save(dir, "backwards_times.log", backwards);
}

// Well-formed messages of one type plus truncations at a few lengths.
void message_seeds(const fs::path &dir, const std::string &ext, const std::function<Bytes(int)> &make) {
    // The index lets make vary the array sizes; makers that ignore it differ only in their random
    // values.
    for (int i = 0; i < 16; ++i) save(dir, "sample_" + std::to_string(i) + "." + ext, make(i));
    // A fresh message, not a copy of sample_5, though built with the same sizes. The 7-byte cut
    // stops one byte short of the 8-byte fingerprint.
    const Bytes sample = make(5);
    save(dir, "truncated_fingerprint." + ext, cut(sample, 7));
    save(dir, "truncated_last_byte." + ext, cut(sample, sample.size() - 1));
    save(dir, "truncated_half." + ext, cut(sample, sample.size() / 2));
}

// Cameras as the doubles the camera target reads: width, height, focal
// lengths, principal point, skew, position, orientation, distortion centre
// and parameter, then points, pixels and planes.
void camera_seeds(const fs::path &dir) {
    // Appends 40 random values to the 17 that describe the camera. The camera target reads 19 per
    // round for two rounds, 38 in all, so a full seed never falls back on the reader's default of
    // 1. Bytes are in native order, as the target copies them straight back into doubles.
    auto doubles = [](std::vector<double> values) {
        for (int i = 0; i < 40; ++i) values.push_back(std::uniform_real_distribution<double>(-50, 50)(rng));
        Bytes out(values.size() * sizeof(double));
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    };
    using V = std::vector<double>;
    save(dir, "ideal_lens.cam", doubles(V{640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    save(dir, "distorted_lens.cam", doubles(V{640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 1, 0, 0, 0, 0.01, -0.02, 0.8}));
    // The quaternion is a quarter turn about the second axis, rounded to four digits, so its
    // length is only close to 1.
    save(dir, "rotated.cam", doubles(V{640, 480, 500, 500, 320, 240, 0, 1, 2, 3, 0.7071, 0, 0.7071, 0, 0, 0, 1}));
    // Both focal lengths are zero, so dividing by them gives no finite result.
    save(dir, "zero_focal.cam", doubles(V{640, 480, 0, 0, 320, 240, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    // All four orientation components are zero, so there is no length to normalise by.
    save(dir, "zero_orientation.cam", doubles(V{640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    save(dir, "tiny_image.cam", doubles(V{1, 1, 1, 1, 0.5, 0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    // Twenty bytes hold two doubles and half of a third. The target reads 640 and 480, and then 1
    // for every later value.
    save(dir, "short_input.cam", cut(doubles(V{640, 480}), 20));
    for (int i = 0; i < 16; ++i) {
        auto u = [](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
        // Odd seeds get a skew of 0.5, and every third seed, starting with 0, a random last
        // parameter instead of 1. The quaternion is not normalised. Braces evaluate their elements
        // left to right, which keeps the order of draws fixed; function arguments would not.
        save(dir, "random_" + std::to_string(i) + ".cam",
             doubles(V{640, 480, u(100, 1500), u(100, 1500), u(0, 640), u(0, 480), i % 2 * 0.5, u(-9, 9),
                       u(-9, 9), u(-9, 9), u(-1, 1), u(-1, 1), u(-1, 1), u(-1, 1), u(-0.05, 0.05),
                       u(-0.05, 0.05), i % 3 ? 1.0 : u(0.5, 1.5)}));
    }
}

// A raw lidar packet: 12 blocks of identifier, azimuth and 32 returns of
// distance and intensity, then 6 status bytes.
Bytes lidar_packet(int first_azimuth, bool upper_blocks, int distance_scale) {
    // Each block takes 4 + 32 * 3 = 100 bytes, so the packet is 12 * 100 + 6 = 1206 bytes long.
    // Azimuth and distance are stored low byte first.
    Bytes p;
    for (int block = 0; block < 12; ++block) {
        p.push_back(0xFF);
        // With upper_blocks set, odd blocks carry 0xDD; otherwise all twelve carry 0xEE.
        p.push_back(upper_blocks && block % 2 ? 0xDD : 0xEE);
        const int azimuth = (first_azimuth + block * 17) % 36000;
        p.push_back(static_cast<uint8_t>(azimuth & 0xFF));
        p.push_back(static_cast<uint8_t>(azimuth >> 8));
        for (int j = 0; j < 32; ++j) {
            // Distances grow with the return index and must stay below 65536 to fit two bytes. The
            // largest scale used here, 1030, gives at most 1030 * 32 + 50 = 33010.
            const int distance = distance_scale * (j + 1) + any_int(0, 50);
            p.push_back(static_cast<uint8_t>(distance & 0xFF));
            p.push_back(static_cast<uint8_t>(distance >> 8));
            p.push_back(static_cast<uint8_t>(any_int(0, 255)));
        }
    }
    // Listed as separate characters so that the zero byte is kept; a C string would end there.
    for (const char c : {'\x07', '\x00', 'V', '2', '.', '1'}) p.push_back(static_cast<uint8_t>(c));
    return p;
}

void lidar_seeds(const fs::path &dir) {
    for (int i = 0; i < 12; ++i)
        save(dir, "packet_" + std::to_string(i) + ".raw", lidar_packet(i * 3000, i % 2 == 1, 40 + i * 90));
    // With scale 0 only the random part is left, so distances lie between 0 and 50.
    save(dir, "all_near.raw", lidar_packet(0, true, 0));
    Bytes bad_magic = lidar_packet(100, false, 300);
    // Block 5 starts at byte 500, so this changes the second byte of its identifier and leaves the
    // other blocks valid.
    bad_magic[501] = 0x12;
    save(dir, "unknown_block_id.raw", bad_magic);
    save(dir, "short_packet.raw", cut(lidar_packet(0, false, 300), 1205));
    save(dir, "empty.raw", {});
    // Calibration rewrites: a NaN elevation and an infinite gain.
    Bytes tweaked = lidar_packet(500, true, 200);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each rewrite adds 10 bytes after the 1206-byte packet: laser index, field index and a double
    // in native byte order. The third value, 1e308, is finite but so near the largest double that
    // multiplying it by 2 overflows.
    for (const auto &[laser, field, value] : {std::tuple{3, 1, nan}, std::tuple{40, 4, inf}, std::tuple{0, 3, 1e308}}) {
        tweaked.push_back(static_cast<uint8_t>(laser));
        tweaked.push_back(static_cast<uint8_t>(field));
        const auto *raw = reinterpret_cast<const uint8_t *>(&value);
        tweaked.insert(tweaked.end(), raw, raw + sizeof value);
    }
    save(dir, "calibration_nan_and_infinity.raw", tweaked);
}

void config_seeds(const fs::path &dir) {
    // In the non-printable case the space after \x01 matters: hex escapes take as many digits as
    // follow, so without it the b would join the escape.
    const std::pair<const char *, const char *> texts[] = {
        {"vehicle.cfg",
         "# vehicle\ncalibration {\n    relative_to = body;\n    velodyne {\n"
         "        position = [1.2, 0.0, 1.9];\n        rpy = [0, 0, 90];\n    }\n"
         "    camera { relative_to = velodyne; orientation = [1, 0, 0, 0]; position = [0.1, 0, -0.2]; }\n"
         "    laser { angleaxis = [0.1, 0, 0, 1]; position = [2, 0, 0.3]; }\n}\n"},
        {"scalars.cfg", "a = 1; b = 0x1F; c = 017; d = -3.5e2; e = yes; f = \"x y\"; g = (unit) 4;\n"},
        {"arrays.cfg", "k = [1, 2, 3,]; e = []; s = [\"a\", b, \"c \\\" d\"]; p = (m) [0.5];\n"},
        {"nested.cfg", "a { b { c { d { e = 1; } } } f = 2; }\n"},
        {"duplicates.cfg", "k = 1; k = 2; g { k = 3; } g { k = 4; }\n"},
        {"crlf.cfg", "a = 1;\r\nb {\r\n c = 2;\r\n}\r\n"},
        {"comment_in_string.cfg", "s = \"a#b\";\nt = 1;\n"},
        {"empty.cfg", ""},
        {"missing_semicolon.cfg", "a = 1\nb = 2;\n"},
        {"unterminated_string.cfg", "a = \"abc"},
        {"unterminated_group.cfg", "a = (abc"},
        {"unexpected_character.cfg", "a = 1; $b = 2;"},
        {"double_comma.cfg", "a = [1,,2];"},
        {"semicolon_after_brace.cfg", "a { b = 1; };"},
        {"quoted_key.cfg", "\"a\" = 1;"},
        {"non_printable.cfg", "a = 1;\x01 b = 2;"},
        {"unclosed_container.cfg", "a { b = 1;"},
    };
    for (const auto &[name, text] : texts) {
        // The conversion stops at the first zero byte, so a seed containing one cannot be written
        // through this table.
        const std::string t = text;
        save(dir, name, Bytes(t.begin(), t.end()));
    }
    // This seed and the next differ by a single character, putting value lengths on both sides of
    // the 255 to 256 step.
    save(dir, "token_255.cfg", [] { std::string t = "a = " + std::string(255, 'x') + ";"; return Bytes(t.begin(), t.end()); }());
    save(dir, "token_256.cfg", [] { std::string t = "a = " + std::string(256, 'x') + ";"; return Bytes(t.begin(), t.end()); }());
    std::string deep;
    // Opens 200 containers, one inside another, around a single value; the second loop must close
    // the same number for the text to stay well formed.
    for (int i = 0; i < 200; ++i) deep += "n {";
    deep += "v = 1;";
    for (int i = 0; i < 200; ++i) deep += "}";
    save(dir, "deep_nesting.cfg", Bytes(deep.begin(), deep.end()));
}

// Each directory carries the name of the fuzz target that reads it. The order of the calls also
// fixes which random values each corpus gets.
void write_all(const fs::path &root) {
    config_seeds(root / "config_fuzz");
    lidar_seeds(root / "velodyne_fuzz");
    camera_seeds(root / "camtrans_fuzz");
    eventlog_seeds(root / "eventlog_fuzz");

    const fs::path pose = root / "pose_message_fuzz";
    message_seeds(pose, "pose", [](int) { return pose_message(); });
    // Every field is zero, including the quaternion, but it goes through the encoder, so the
    // message itself is well formed.
    save(pose, "zero.pose", encoded(tvktypes_pose_t{}, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode));
    // A valid message of another type, so the mismatch shows in the leading fingerprint and not in
    // the length or a damaged field.
    save(pose, "wrong_fingerprint.pose", gps_message());

    const fs::path gps = root / "gps_to_local_message_fuzz";
    message_seeds(gps, "gps", [](int) { return gps_message(); });
    save(gps, "wrong_fingerprint.gps", pose_message());

    const fs::path laser = root / "laser_message_fuzz";
    // The two sizes cycle with different periods, so some samples lack only one array: index 5
    // gives 5 ranges and no intensities, index 7 no ranges and 1 intensity.
    message_seeds(laser, "laser", [](int i) { return laser_message(i % 7, (i * 3) % 5); });
    save(laser, "empty.laser", laser_message(0, 0));
    // The range count follows the 8-byte fingerprint and 8-byte timestamp, at offset 16. With two
    // ranges of 4 bytes each after it, the intensity count is at 16 + 4 + 8 = 28, so that offset
    // holds only for this range count.
    save(laser, "negative_count.laser", with_int32(laser_message(2, 2), 16, -1));
    save(laser, "negative_intensity_count.laser", with_int32(laser_message(2, 2), 28, -2));
    save(laser, "count_past_buffer.laser", with_int32(laser_message(2, 2), 16, 1000));
    // At 4 bytes per float this count needs 2^32 bytes, which wraps to 0 in 32-bit arithmetic.
    save(laser, "count_overflows_bytes.laser", with_int32(laser_message(2, 2), 16, 0x40000000));
    // The terms are fingerprint, timestamp, range count, three ranges, intensity count and 6 of
    // the 16 intensity bytes, so the cut falls in the middle of the second float.
    save(laser, "cut_in_intensities.laser", cut(laser_message(3, 4), 8 + 8 + 4 + 12 + 4 + 6));

    const fs::path image = root / "image_message_fuzz";
    message_seeds(image, "image", [](int i) { return image_message(i % 5, i % 3 + 1); });
    save(image, "empty.image", image_message(0, 0));
    // The size field is at offset 26: 16 bytes of fingerprint and timestamp, three 2-byte
    // dimensions and the 4-byte pixel format.
    save(image, "negative_size.image", with_int32(image_message(2, 2), 26, -1));
    save(image, "size_past_buffer.image", with_int32(image_message(2, 2), 26, 5000));

    const fs::path velodyne = root / "velodyne_message_fuzz";
    // Index 0 gives a full 1206-byte packet; the others run from 37 to 555 bytes and mostly end
    // partway through a block.
    message_seeds(velodyne, "velodyne", [](int i) { return velodyne_message(i == 0 ? 1206 : i * 37); });
    save(velodyne, "packet.velodyne", velodyne_message(1206));
    save(velodyne, "empty.velodyne", velodyne_message(0));
    save(velodyne, "negative_length.velodyne", with_int32(velodyne_message(10), 16, -1));
    // The length field still says 1206 although only 600 bytes of the message remain.
    save(velodyne, "length_past_buffer.velodyne", cut(velodyne_message(1206), 600));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
        return 2;
    }
    // Nothing here catches exceptions, so a directory that cannot be created ends the program
    // abnormally instead of returning 0.
    write_all(argv[1]);
    return 0;
}
