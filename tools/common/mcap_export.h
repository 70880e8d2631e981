// A log as an MCAP file for the robotics viewers: each channel's messages
// in the protobuf schemas those viewers know (point clouds per revolution,
// poses and transforms, GPS fixes, laser scans, camera images with their
// calibration), and any other channel's payloads as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lidar_session.h"
#include "selection.h"

namespace ostrel {

struct McapExportOptions {
    LidarOptions lidar;     // the log, the lidar set-up, the window, -j
    ChannelFilter channels;  // which channels are written
    std::string output;
    // zstd's fast levels: point clouds compress little, and a level of 1 or
    // more costs more than placing the points.
    int zstd_level = -3;
};

// The topics written, in the order they first appeared.
struct McapTopic {
    std::string topic;
    std::string schema;  // empty for the raw payloads
    uint64_t messages = 0;
};

struct McapExportResult {
    ReplayCounts counts;
    std::vector<McapTopic> topics;
    std::vector<std::string> sensor_frames;  // placed under body on /tf_static
    uint64_t messages = 0;
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    // Payloads with a known type's fingerprint that did not decode as it,
    // and images of a pixel format the schema has no name for (kept, with
    // that format's four letters as their encoding).
    uint64_t undecodable = 0;
    uint64_t unnamed_pixel_formats = 0;
};

// Writes the MCAP file. `session` supplies the log, configuration,
// calibration, channel choices and window; its replay is used up. With a
// progress bar labelled `label` unless that is null. Throws Failure.
McapExportResult export_mcap(LidarSession &session, McapExportOptions &options, const char *label);

}  // namespace ostrel
