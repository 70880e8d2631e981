// The lidar commands' options and runs, for main.cpp's wiring and for the
// demo, which runs them in turn.
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "failure.h"
#include "lidar_options.h"

namespace ostrel::tool {

struct PointsOptions {
    LidarOptions lidar;
    std::string output;
    std::string per_sweep;
    std::string format;
    std::string frame = "local";
    unsigned every = 1;  // keep one revolution in this many
};

struct PointsResult {
    ReplayCounts counts;
    uint64_t points_written = 0;  // in the revolutions kept
    double log_seconds = 0;   // of the log replayed
    double wall_seconds = 0;  // the replay took
    std::vector<std::string> files;
};

// Prints a summary on stdout and warnings on stderr.
PointsResult run_points(const PointsOptions &options);

struct RenderOptions {
    LidarOptions lidar;
    std::string output;
    int size = 1600;
    double resolution = 0.1;
    std::string colour = "height";
};

void run_render(const RenderOptions &options);

struct OverlayOptions {
    LidarOptions lidar;
    std::string camera;
    std::string output;
    std::string time;
    double max_depth = 40;
};

void run_overlay(const OverlayOptions &options);

// The command whose run is `run`, which throws on failure.
inline Command command_running(CLI::App *app, std::function<void()> run) {
    return {app, [run = std::move(run)] {
                run();
                return kExitOk;
            }};
}

}  // namespace ostrel::tool
