/*
 * Declares the command-line options that the lidar commands have in common and binds each to a
 * field of the caller's LidarOptions. Nothing is opened or interpreted here beyond the parser's
 * own checks; LidarSession does that later from the filled fields. The caller must keep the
 * LidarOptions alive until parsing is done, since the parser writes through references.
 */
#include "lidar_options.h"

#include "options.h"

namespace ostrel::tool {

void add_lidar_options(CLI::App &app, LidarOptions &options, bool window) {
    app.add_option("LOG", options.log, "the log file")->required();
    app.add_option("--config", options.config, "the vehicle configuration (calibration section)")
        ->required()
        ->type_name("CFG");
    app.add_option("--sensor", options.sensor, "the lidar's calibration entry (default velodyne)")->type_name("NAME");
    app.add_option("--lidar-channel", options.lidar_channel,
                   "the lidar channel (default: the first carrying lidar packets)")
        ->type_name("REGEX");
    app.add_option("--pose-channel", options.pose_channel, "the pose channel (default: the first carrying poses)")
        ->type_name("REGEX");
    app.add_option("--pose", options.pose,
                   "vehicle pose of a packet: interpolated at its time, or the latest read (default interpolate)")
        ->check(CLI::IsMember({"interpolate", "latest"}));
    app.add_option("--calibration", options.calibration,
                   "a 64-laser calibration: the calibration dump's text or the maker's db.xml")
        ->type_name("FILE");
    // Without the window, start and end stay empty, which LidarSession takes as no limit on either
    // side.
    if (window) {
        app.add_option("--start", options.start, "first packet time: raw integer, ISO-8601, +10s or end-5s")
            ->type_name("TIME");
        app.add_option("--end", options.end, "end of the packets (excluded), in the same forms")->type_name("TIME");
    }
    app.add_option("--min-range", options.min_range, "leave out returns nearer than this (default 0.5)")
        ->type_name("M")
        ->check(CLI::NonNegativeNumber);
    // The range refuses an explicit 0, so jobs is 0 only when the option is absent, and
    // LidarSession then uses available_threads().
    app.add_option("-j,--jobs", options.jobs,
                   "threads that decode and place packets (default: every one this process may use; "
                   "1 for none beside the one that reads and writes)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    add_time_unit(app, options.unit);
}

}  // namespace ostrel::tool
