// Running the ostrel tool from tests, and the small mixed log the tool
// tests share.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_writer.h"
#include "test_support.h"
#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"

// Declared by hand because POSIX leaves this to the program; run_ostrel passes it on so the child
// inherits the environment.
extern char **environ;

namespace ostrel::test {

// `status` stays -1 when the tool could not be started. Otherwise it is the exit code, or 128 plus
// the signal number if a signal ended the tool.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
    const std::string text = read_text(path);
    return {text.begin(), text.end()};
}

// Runs the tool with `args`, standard input empty, and collects its exit
// status and both output streams.
inline ToolResult run_ostrel(const std::vector<std::string> &args) {
    // Output goes to files rather than pipes, so the tool cannot block on a full pipe while this
    // function waits for it before reading.
    TempDir dir;
    const std::string out = dir.file("stdout");
    const std::string err = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_text = {OSTREL_TOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Pointers are taken only after `argv_text` has its final size; adding a string later could
    // move the others and leave these dangling.
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ToolResult result;
    pid_t pid;
    // The tool is started without a shell, so spaces and special characters in `args` arrive
    // unchanged.
    if (posix_spawn(&pid, OSTREL_TOOL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // For example, a tool ended by signal 11 reports 139.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_text(out);
    result.err = read_text(err);
    return result;
}

inline constexpr int64_t kDriveStart = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z, in microseconds

// The buffer is sized by the type's own size function before encoding. `T` is deduced from the
// record and both functions, so mixing message types does not compile.
template <typename T>
std::vector<uint8_t> encode_message(const T &record, int (*size)(const T *),
                                    int (*encode)(void *, int, int, const T *)) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size(&record)));
    encode(bytes.data(), 0, static_cast<int>(bytes.size()), &record);
    return bytes;
}

// A lidar packet with twelve valid blocks, alternating the two block ids.
inline std::vector<uint8_t> lidar_packet(int tick) {
    // The packet starts zeroed. The twelve blocks of 100 bytes fill the first 1200, and the last
    // six bytes stay zero.
    std::vector<uint8_t> packet(1206);
    for (int block = 0; block < 12; ++block) {
        uint8_t *b = packet.data() + block * 100;
        b[0] = 0xFF;
        b[1] = block % 2 == 0 ? 0xDD : 0xEE;
        // `block / 2` gives both blocks of a pair the same position. Tick 3, block 5 gives 1080 +
        // 120 = 1200, stored low byte first as 0xB0 0x04. The modulo brings tick 100 back to 0.
        const int position = (tick * 360 + block / 2 * 60) % 36000;
        b[2] = static_cast<uint8_t>(position & 0xff);
        b[3] = static_cast<uint8_t>(position >> 8);
        for (int j = 0; j < 32; ++j) {
            // Distances run from 5000 to 5310 and fit two bytes, low byte first. The third byte
            // reaches 248 at most, so it does not wrap.
            const int distance = 5000 + 10 * j;
            b[4 + 3 * j] = static_cast<uint8_t>(distance & 0xff);
            b[5 + 3 * j] = static_cast<uint8_t>(distance >> 8);
            b[6 + 3 * j] = static_cast<uint8_t>(j * 8);
        }
    }
    return packet;
}

// Two seconds of a drive in microseconds, every 10 ms: a pose and a lidar
// packet; every 20 ms a laser scan; every 100 ms a GPS-to-local record and
// a small camera image; once, at 0.5 s, a note of an unknown type.
// 541 events, numbered from 0 in file order.
inline std::vector<Event> small_drive_events() {
    std::vector<Event> events;
    int64_t number = 0;
    // Numbers follow the order of the calls, which also fixes the order of events sharing a
    // timestamp within a tick.
    auto add = [&](int64_t time, const char *channel, std::vector<uint8_t> payload) {
        events.push_back({number++, time, channel, std::move(payload)});
    };
    for (int tick = 0; tick < 200; ++tick) {
        const int64_t t = kDriveStart + tick * 10'000;
        tvktypes_pose_t pose{};
        pose.timestamp = t;
        // 0.05 per 10 ms tick agrees with the velocity of 5.0 set below.
        pose.position[0] = tick * 0.05;
        pose.velocity[0] = 5.0;
        pose.orientation[0] = 1.0;
        add(t, "POSE", encode_message(pose, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode));
        std::vector<uint8_t> packet = lidar_packet(tick);
        // Only points at `packet`, which must therefore live until encode_message has copied it.
        const tvktypes_velodyne_t lidar{t, 1206, packet.data()};
        add(t, "VELODYNE", encode_message(lidar, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode));
        if (tick % 2 == 0) {
            // The last range is the tick number, so scans differ from one another.
            float ranges[5] = {1.0f, 2.0f, 3.5f, 4.0f, static_cast<float>(tick)};
            float intensities[5] = {10, 20, 30, 40, 50};
            const tvktypes_laser_t scan{t, 5, ranges, 5, intensities, -1.5f, 0.75f};
            add(t, "LASER", encode_message(scan, tvktypes_laser_t_encoded_size, tvktypes_laser_t_encode));
        }
        if (tick % 10 == 0) {
            tvktypes_gps_to_local_t gps{};
            gps.timestamp = t;
            gps.local_position[0] = pose.position[0];
            gps.gps_fix[0] = 37.5;
            gps.gps_fix[1] = -122.25;
            for (int i = 0; i < 4; ++i) gps.gps_covariance[i][i] = 0.25f;
            add(t, "GPS_TO_LOCAL",
                encode_message(gps, tvktypes_gps_to_local_t_encoded_size, tvktypes_gps_to_local_t_encode));
            uint8_t pixels[8 * 4];
            // The sum is cut to one byte: the largest, 248 + 190 = 438, becomes 182.
            for (int i = 0; i < 32; ++i) pixels[i] = static_cast<uint8_t>(i * 8 + tick);
            const tvktypes_image_t image{t, 8, 4, 8, 0x59455247 /* GREY */, 32, pixels};
            add(t, "CAMERA", encode_message(image, tvktypes_image_t_encoded_size, tvktypes_image_t_encode));
        }
        if (tick == 50) {
            const std::string note = "tyre pressure checked";
            // The payload is plain text, not an encoded message.
            add(t, "NOTES", std::vector<uint8_t>(note.begin(), note.end()));
        }
    }
    return events;
}

// Offsets of each event's record in serialise_log(events) without garbage.
inline std::vector<size_t> record_offsets(const std::vector<Event> &events) {
    std::vector<size_t> offsets;
    size_t offset = 0;
    for (const Event &e : events) {
        offsets.push_back(offset);
        // Each record is a 28-byte header, then the channel name, then the payload. A POSE event
        // with a 100-byte payload would put the next record 132 bytes further on.
        offset += 28 + e.channel.size() + e.payload.size();
    }
    return offsets;
}

// A copy of `bytes` whose event header at `offset` announces
// `data_length` payload bytes.
inline std::vector<uint8_t> with_data_length(std::vector<uint8_t> bytes, size_t offset, int32_t data_length) {
    // The length is the last header field, bytes 24 to 27, stored high byte first: 1206 becomes 00
    // 00 04 B6. The payload is left as it was, so the header can disagree with it. `bytes` is
    // passed by value, which keeps the caller's log intact.
    for (int i = 0; i < 4; ++i)
        bytes[offset + 24 + static_cast<size_t>(i)] = static_cast<uint8_t>(data_length >> (24 - 8 * i));
    return bytes;
}

}  // namespace ostrel::test
