// The synthetic drive: a vehicle going round a closed loop through the
// scene of synth_scene.h, with the five sensors logged at their rates and
// the vehicle configuration that matches them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "config.h"
#include "synth_scene.h"
#include "tvktypes_pose_t.h"

namespace ostrel {

// Times are microseconds from this epoch (2023-11-14T22:13:20Z), so the
// same options give byte-identical files.
inline constexpr int64_t kSynthEpoch = 1'700'000'000'000'000;
inline constexpr double kSynthLoopRadius = 25.0;

struct SynthOptions {
    double seconds = 20;
    uint64_t seed = 1;
    double speed = 8;  // m/s
};

// Channel names, and the calibration entries their sensors use.
inline constexpr const char *kPoseChannel = "POSE";
inline constexpr const char *kGpsChannel = "GPS_TO_LOCAL";
inline constexpr const char *kLaserChannel = "LASER";
inline constexpr const char *kCameraChannel = "CAMERA";
inline constexpr const char *kLidarChannel = "VELODYNE";

// The camera's own section in the configuration.
struct SynthCamera {
    int width = 320;
    int height = 240;
    double focal_x = 220;
    double focal_y = 220;
    double principal_x = 160;
    double principal_y = 120;
    double distortion_param = 0.9;
};

// The vehicle pose at `micros`: the body at ground level going
// anticlockwise round the loop.
tvktypes_pose_t synth_pose(const SynthOptions &options, int64_t micros);

// The configuration tree (release with config_free): calibration entries
// for the lidar, camera and laser (the lidar and camera given relative to
// a roof bar), the camera's intrinsics and the channel of each sensor.
Config *synth_config(const SynthCamera &camera);

// Writes the tree to `path` through the library's printer, complete or
// not at all (see output_file.h). Throws Failure when it cannot be written.
void write_config(const Config *config, const std::string &path);

struct SynthCounts {
    std::map<std::string, uint64_t> events;  // by channel
    int64_t bytes = 0;
};

// Writes the drive to `path`, complete or not at all (see output_file.h).
// Throws Failure when it cannot be written.
SynthCounts write_synthetic_drive(const SynthOptions &options, const std::string &path);

}  // namespace ostrel
