// What the lidar commands (points, render, overlay) share: their common
// options, and the log, configuration and calibration they open from them,
// all checked before the first event is read.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "lidar_replay.h"

namespace ostrel::tool {

struct LidarOptions {
    std::string log;
    std::string config;
    std::string sensor = "velodyne";
    std::string lidar_channel;
    std::string pose_channel;
    std::string pose = "interpolate";
    std::string calibration;
    std::string start;
    std::string end;
    double min_range = 0.5;
    unsigned jobs = 0;  // 0: every thread this process may use
    TimeUnit unit = TimeUnit::us;
};

// LOG, --config, --sensor, --lidar-channel, --pose-channel, --pose,
// --calibration, --start, --end, --min-range, -j/--jobs, --time-unit.
void add_lidar_options(CLI::App &app, LidarOptions &options);

struct LidarSession {
    // Throws Failure (usage status for malformed options).
    LidarSession(const LidarOptions &options, Frame frame);

    // Runs the replay over the log into `sink`.
    ReplayCounts replay(PointSink &sink);

    // One line per kind of skipped packet or ignored channel, on `out`.
    void report(FILE *out, const ReplayCounts &counts) const;

    // A time option in the log's unit, resolved against the log's bounds.
    int64_t resolve_time(const std::string &text, const char *option) const;

    LidarOptions options;
    ConfigPtr config;
    CalibrationPtr calibration;
    std::unique_ptr<SensorPlacement> placement;
    LogFile log;
    LogBounds bounds;
    ReplayOptions replay_options;
    ReplayInput input;
};

// The real-time factor of work on `log_seconds` of log that took `wall` seconds.
inline double realtime_factor(double log_seconds, double wall) { return wall > 0 ? log_seconds / wall : 0; }

}  // namespace ostrel::tool
