// What a lidar replay is set up from (the options of the tool's points,
// render and overlay commands, and of the Python sweeps), and the log,
// configuration and calibration it opens from them, all checked before the
// first event is read.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "lidar_replay.h"

namespace ostrel {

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

struct LidarSession {
    // Loads the configuration and calibration the options name. Throws
    // Failure (usage status for malformed options).
    LidarSession(const LidarOptions &options, Frame frame);
    // With a configuration or a calibration loaded already, which must
    // outlive the session: options.config or options.calibration is then
    // not read. Either may be null, to be loaded from the options.
    LidarSession(const LidarOptions &options, Frame frame, const Config *config, const velodyne_calib_t *calibration);

    // Runs the replay over the log into `sink`.
    ReplayCounts replay(PointSink &sink);

    // After a replay: throws Failure when the log held no lidar packets, or
    // no poses for the local frame, on the channels asked for.
    void check_input() const;

    // One line per kind of skipped packet or ignored channel, on `out`.
    void report(FILE *out, const ReplayCounts &counts) const;

    // A time option in the log's unit, resolved against the log's bounds.
    int64_t resolve_time(const std::string &text, const char *option) const;

    LidarOptions options;
    ConfigPtr owned_config;
    const Config *config;
    CalibrationPtr owned_calibration;
    const velodyne_calib_t *calibration;
    std::unique_ptr<SensorPlacement> placement;
    LogFile log;
    LogBounds bounds;
    ReplayOptions replay_options;
    ReplayInput input;
};

// The real-time factor of work on `log_seconds` of log that took `wall` seconds.
inline double realtime_factor(double log_seconds, double wall) { return wall > 0 ? log_seconds / wall : 0; }

}  // namespace ostrel
