// The options the lidar commands (points, render, overlay) share.
#pragma once

#include <CLI/CLI.hpp>

#include "lidar_session.h"

namespace ostrel::tool {

// LOG, --config, --sensor, --lidar-channel, --pose-channel, --pose,
// --calibration, --start and --end unless `window` is false, --min-range,
// -j/--jobs, --time-unit.
void add_lidar_options(CLI::App &app, LidarOptions &options, bool window = true);

}  // namespace ostrel::tool
