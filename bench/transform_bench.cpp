// Placing a packet's points in the local frame: the sensor-to-local
// transform looked up once per packet from the configuration and a pose,
// then applied to its 384 points, beside applying an already known matrix.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "config_util.h"
#include "lidar_replay.h"

namespace {

// Both benchmarks share one calibration, one fixed set of points and one placing loop, so the gap
// between their times is the cost of making a pose and its matrix for each packet. The first
// builds the matrix once, ahead of its timed loop; the second builds it again in every iteration.
// Throughput is reported in points.
constexpr int kPointsPerPacket = 384;

using Point = std::array<double, 3>;

// A lidar mounted on a roof rack that is itself placed on the body.
constexpr char kCalibration[] =
    "calibration {\n"
    "  rack { position = [0.2, 0.0, 1.5]; rpy = [0, 2, 0]; relative_to = body; }\n"
    "  velodyne { position = [0.1, 0.0, 0.3]; rpy = [0.5, -0.3, 90]; relative_to = rack; }\n"
    "}\n";

Config *parse_calibration() {
    // fmemopen takes a non-const buffer, so the constant is copied into a string that must outlive
    // the stream. The caller releases the returned configuration with config_free.
    std::string text = kCalibration;
    FILE *file = fmemopen(text.data(), text.size(), "r");
    Config *config = config_parse_file(file, "transform.cfg");
    std::fclose(file);
    return config;
}

const std::vector<Point> &packet_points() {
    static const std::vector<Point> points = [] {
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<> metres(-60, 60);
        std::vector<Point> v(kPointsPerPacket);
        // Heights are scaled to a tenth: within 6 m of zero, against 60 m for x and y.
        for (Point &p : v) p = {metres(rng), metres(rng), metres(rng) * 0.1};
        return v;
    }();
    return points;
}

tvktypes_pose_t moving_pose(int step) {
    tvktypes_pose_t pose{};
    pose.position[0] = 0.01 * step;
    pose.position[1] = 5.0;
    // Scalar part first: the cosine and sine of 22.5 degrees, a turn of 45 degrees about z.
    pose.orientation[0] = 0.9238795325112867;
    pose.orientation[3] = 0.3826834323650898;
    return pose;
}

void per_point(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPointsPerPacket);
}

void place(const double m[16], const std::vector<Point> &points) {
    // Summing every output coordinate and handing over the total keeps the compiler from dropping
    // the transforms as unused.
    double sum = 0;
    for (const Point &p : points) {
        double out[3];
        ostrel::apply_transform(m, p.data(), out);
        sum += out[0] + out[1] + out[2];
    }
    benchmark::DoNotOptimize(sum);
}

void BM_ApplyKnownMatrix(benchmark::State &state) {
    Config *config = parse_calibration();
    const tvktypes_pose_t pose = moving_pose(0);
    double m[16];
    if (config_util_sensor_to_local_with_pose(config, "velodyne", m, &pose) != 0)
        state.SkipWithError("no transform");
    for (auto _ : state) place(m, packet_points());
    per_point(state);
    config_free(config);
}
BENCHMARK(BM_ApplyKnownMatrix);

void BM_LookupPerPacketAndApply(benchmark::State &state) {
    Config *config = parse_calibration();
    int step = 0;
    for (auto _ : state) {
        // Each step moves x by 1 cm, so successive lookups get different poses.
        const tvktypes_pose_t pose = moving_pose(step++);
        double m[16];
        if (config_util_sensor_to_local_with_pose(config, "velodyne", m, &pose) != 0)
            state.SkipWithError("no transform");
        place(m, packet_points());
    }
    per_point(state);
    config_free(config);
}
BENCHMARK(BM_LookupPerPacketAndApply);

}  // namespace

BENCHMARK_MAIN();
