// Writes a short sample log: a vehicle pose at 100 Hz driving a circle, and
// a GPS-to-local record at 10 Hz, for the example and the demo.
#include <cmath>
#include <cstdio>
#include <vector>

#include "failure.h"
#include "log_writer.h"
#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_pose_t.h"

namespace {

// Computes a circular drive in closed form and writes it as an event log. write_sample steps
// through the ticks, takes the state from pose_at, and derives the GPS record from that same pose,
// so the two agree. No clock or random number is involved, so the events are the same on each run.
// main turns a Failure into status 1 and a wrong argument count into 2.
constexpr int64_t kStartMicros = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z
constexpr double kRadius = 20.0;
constexpr double kSpeed = 5.0;  // m/s

tvktypes_pose_t pose_at(int64_t micros) {
    const double t = static_cast<double>(micros - kStartMicros) * 1e-6;
    const double heading = kSpeed * t / kRadius;
    tvktypes_pose_t pose{};
    pose.timestamp = micros;
    pose.position[0] = kRadius * std::sin(heading);
    pose.position[1] = kRadius * (1.0 - std::cos(heading));
    pose.velocity[0] = kSpeed * std::cos(heading);
    pose.velocity[1] = kSpeed * std::sin(heading);
    // A unit quaternion, scalar first, for a turn about z; it takes half the angle. The x and y
    // parts stay 0 from the initialiser.
    pose.orientation[0] = std::cos(heading / 2);
    pose.orientation[3] = std::sin(heading / 2);
    pose.angular_rate[2] = kSpeed / kRadius;
    // Points to the centre of the circle, in the same axes as the position: 25 / 20 = 1.25 m/s²,
    // at the start along y.
    pose.acceleration[0] = -kSpeed * kSpeed / kRadius * std::sin(heading);
    pose.acceleration[1] = kSpeed * kSpeed / kRadius * std::cos(heading);
    return pose;
}

// Throws Failure when the log cannot be written.
void write_sample(const char *path) {
    ostrel::LogWriter writer(path);
    std::vector<uint8_t> buffer(256);
    int64_t number = 0;
    // 200 poses and 20 GPS records, numbered 0 to 219 by one counter; the last tick is at 1.99 s.
    for (int tick = 0; tick < 200; ++tick) {  // two seconds
        const int64_t micros = kStartMicros + tick * 10'000;
        const tvktypes_pose_t pose = pose_at(micros);
        const int n = tvktypes_pose_t_encode(buffer.data(), 0, static_cast<int>(buffer.size()), &pose);
        // Written before the GPS record is encoded, which reuses the buffer.
        writer.write(number++, micros, "POSE", {buffer.data(), static_cast<size_t>(n)});
        if (tick % 10 == 0) {
            tvktypes_gps_to_local_t gps{};
            gps.timestamp = micros;
            for (int i = 0; i < 3; ++i) gps.local_position[i] = pose.position[i];
            // A flat approximation in degrees per metre: 10 m of y adds 0.00009 degrees of
            // latitude. The factor for longitude is larger because its degrees are shorter at this
            // latitude.
            gps.gps_fix[0] = 37.4275 + pose.position[1] * 9e-6;
            gps.gps_fix[1] = -122.1697 + pose.position[0] * 1.1e-5;
            for (int i = 0; i < 4; ++i) gps.gps_covariance[i][i] = 0.25f;
            const int g = tvktypes_gps_to_local_t_encode(buffer.data(), 0, static_cast<int>(buffer.size()), &gps);
            writer.write(number++, micros, "GPS_TO_LOCAL", {buffer.data(), static_cast<size_t>(g)});
        }
    }
    writer.commit();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.log\n", argv[0]);
        return 2;
    }
    try {
        write_sample(argv[1]);
    } catch (const ostrel::Failure &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
