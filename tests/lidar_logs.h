// Small logs of lidar packets, poses and images made by the tests, with
// packets laid out as the decoder reads them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "ostrel_tool.h"

namespace ostrel::test {

inline constexpr int64_t kT0 = kDriveStart;

// A packet whose blocks all stand at `position`; every laser sees `distance`
// (2 mm units) on return 0 of each block and nothing on the others, unless
// `all_returns` is set.
inline std::vector<uint8_t> packet_at(int position, int distance, bool all_returns = false) {
    std::vector<uint8_t> packet(1206, 0);
    for (int block = 0; block < 12; ++block) {
        uint8_t *b = packet.data() + block * 100;
        b[0] = 0xFF;
        b[1] = block % 2 == 0 ? 0xDD : 0xEE;
        b[2] = static_cast<uint8_t>(position & 0xff);
        b[3] = static_cast<uint8_t>(position >> 8);
        for (int j = 0; j < (all_returns ? 32 : 1); ++j) {
            b[4 + 3 * j] = static_cast<uint8_t>(distance & 0xff);
            b[5 + 3 * j] = static_cast<uint8_t>(distance >> 8);
            b[6 + 3 * j] = 200;
        }
    }
    return packet;
}

inline tvktypes_pose_t pose_of(int64_t t, double x, double yaw) {
    tvktypes_pose_t pose{};
    pose.timestamp = t;
    pose.position[0] = x;
    pose.orientation[0] = std::cos(yaw / 2);
    pose.orientation[3] = std::sin(yaw / 2);
    return pose;
}

struct SmallLog {
    std::vector<Event> events;
    void pose(const tvktypes_pose_t &p) {
        add(p.timestamp, "POSE", encode_message(p, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode));
    }
    void packet(int64_t t, const std::vector<uint8_t> &bytes) {
        const tvktypes_velodyne_t message{t, static_cast<int32_t>(bytes.size()), const_cast<uint8_t *>(bytes.data())};
        add(t, "LIDAR", encode_message(message, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode));
    }
    void image(int64_t t, int16_t width, int16_t height, int16_t stride, const char *fourcc,
               std::vector<uint8_t> pixels) {
        const int32_t format = fourcc[0] | (fourcc[1] << 8) | (fourcc[2] << 16) | (fourcc[3] << 24);
        const tvktypes_image_t record{t, width, height, stride, format, static_cast<int32_t>(pixels.size()),
                                      pixels.data()};
        add(t, "CAM", encode_message(record, tvktypes_image_t_encoded_size, tvktypes_image_t_encode));
    }
    void add(int64_t t, const char *channel, std::vector<uint8_t> payload) {
        events.push_back({static_cast<int64_t>(events.size()), t, channel, std::move(payload)});
    }
    // In time order, numbered again.
    std::vector<Event> sorted() const {
        std::vector<Event> out = events;
        std::stable_sort(out.begin(), out.end(), [](const Event &a, const Event &b) { return a.time < b.time; });
        for (size_t i = 0; i < out.size(); ++i) out[i].number = static_cast<int64_t>(i);
        return out;
    }
};

// A sensor turning at 10 Hz: 400 packets a second, each with all its blocks
// at one position, 9 degrees on from the last, seeing `distance` of that
// position; poses at 100 Hz, 0.1 m apart along x.
inline void add_spin(SmallLog &log, double seconds, const std::function<int(int position)> &distance) {
    for (int k = 0; k <= static_cast<int>(seconds * 100); ++k) log.pose(pose_of(kT0 + k * 10000, 0.1 * k, 0));
    for (int j = 0; j < static_cast<int>(seconds * 400); ++j) {
        const int position = j * 900 % 36000;
        log.packet(kT0 + j * 2500 + 1, packet_at(position, distance(position)));
    }
}

inline std::vector<Event> spinning_log(double seconds) {
    SmallLog log;
    add_spin(log, seconds, [](int) { return 5000; });
    return log.sorted();
}

}  // namespace ostrel::test
