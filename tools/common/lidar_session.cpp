/*
 * Turns textual lidar options into a ready replay and runs it over a log into a point sink.
 * Construction checks the time texts, gets the configuration and calibration, then opens the log
 * and finds its bounds, which anchor the start and end options as well as later resolve_time
 * calls. A replay settles which channels supply packets and poses; check_input and report read
 * those choices, so they belong after it.
 */
#include "lidar_session.h"

#include "failure.h"
#include "text_escape.h"

namespace ostrel {

namespace {

CalibrationPtr calibration_of(const LidarOptions &options) {
    if (options.calibration.empty()) return make_calibration();
    return make_calibration(load_calibration_file(options.calibration));
}

// An empty text means the option was not given and yields nullopt, while a text that fails to
// parse throws. Callers can therefore take nullopt as "absent" without checking for a mistake.
std::optional<TimePoint> time_point(const std::string &text, const char *option, TimeUnit unit) {
    if (text.empty()) return std::nullopt;
    const auto point = parse_time_point(text, unit);
    if (!point)
        throw Failure(std::string(option) + ": '" + text + "' is not a time (raw integer, ISO-8601, +10s, end-5s)",
                      kExitUsage);
    return point;
}

// Malformed times are usage errors, found before any file is opened.
void check_times(const LidarOptions &o) {
    // The parsed points are dropped here because relative times cannot be resolved until the log's
    // bounds are known; the constructor parses them again then.
    time_point(o.start, "--start", o.unit);
    time_point(o.end, "--end", o.unit);
}

ConfigPtr checked_config(const LidarOptions &o) {
    check_times(o);
    return load_config(o.config);
}

}  // namespace

LidarSession::LidarSession(const LidarOptions &o, Frame frame)
    : LidarSession(o, frame, nullptr, nullptr) {}

// Members initialise in their declaration order, which this relies on: config points into
// owned_config, placement needs config, and bounds needs the open log. The comma expression runs
// the time check even when a configuration is passed in, and leaves owned_config null.
LidarSession::LidarSession(const LidarOptions &o, Frame frame, const Config *loaded_config,
                           const velodyne_calib_t *loaded_calibration)
    : options(o),
      owned_config(loaded_config ? (check_times(o), nullptr) : checked_config(o)),
      config(loaded_config ? loaded_config : owned_config.get()),
      owned_calibration(loaded_calibration ? nullptr : calibration_of(o)),
      calibration(loaded_calibration ? loaded_calibration : owned_calibration.get()),
      placement(std::make_unique<SensorPlacement>(config, o.sensor)),
      log(o.log),
      bounds(find_bounds(log)),
      input{ChannelChoice(o.lidar_channel), ChannelChoice(o.pose_channel)} {
    replay_options.frame = frame;
    replay_options.pose_mode = o.pose == "latest" ? PoseMode::latest : PoseMode::interpolate;
    replay_options.min_range = o.min_range;
    replay_options.threads = o.jobs > 0 ? o.jobs : available_threads();
    replay_options.unit = o.unit;
    replay_options.log_start = bounds.first_time;
    // Without a start or end option the window keeps its default on that side.
    if (const auto start = time_point(o.start, "--start", o.unit))
        replay_options.window.start = start->resolve(bounds.first_time, bounds.last_time);
    if (const auto end = time_point(o.end, "--end", o.unit))
        replay_options.window.end = end->resolve(bounds.first_time, bounds.last_time);
}

ReplayCounts LidarSession::replay(PointSink &sink) {
    LidarReplay replay(*placement, *calibration, replay_options, sink);
    replay_log(log, bounds, input, replay, replay_options);
    // Tested after the log has been read, since only then is it known whether a matching channel
    // turned up.
    check_input();
    return replay.counts();
}

void LidarSession::check_input() const {
    if (!input.lidar.chosen())
        throw Failure("no lidar packets in " + options.log +
                      (options.lidar_channel.empty() ? "" : " on a channel matching '" + options.lidar_channel + "'"));
    // Poses are demanded for the local frame alone; in other frames a log without them passes.
    if (replay_options.frame == Frame::local && !input.pose.chosen())
        throw Failure("no poses in " + options.log +
                      (options.pose_channel.empty() ? "" : " on a channel matching '" + options.pose_channel + "'") +
                      ", so no packet can be placed in the local frame");
}

void LidarSession::report(FILE *out, const ReplayCounts &c) const {
    // Zero counts print nothing, so a replay with no skips and no ignored channels leaves the
    // report empty.
    auto line = [out](uint64_t n, const char *what) {
        if (n > 0) std::fprintf(out, "  %llu %s\n", static_cast<unsigned long long>(n), what);
    };
    line(c.before_first_pose, "packets skipped before the first pose");
    line(c.after_last_pose, "packets skipped after the last pose");
    line(c.in_pose_gaps, "packets skipped in gaps of more than a second between poses");
    line(c.bad_packets, "packets of the wrong length or with an unknown block");
    for (const std::string &channel : input.lidar.ignored())
        std::fprintf(out, "  lidar channel %s ignored (choose with --lidar-channel)\n", escaped_text(channel).c_str());
    for (const std::string &channel : input.pose.ignored())
        std::fprintf(out, "  pose channel %s ignored (choose with --pose-channel)\n", escaped_text(channel).c_str());
}

// Unlike the constructor, which takes an empty text as an open end, this needs a time and throws a
// usage failure without one.
int64_t LidarSession::resolve_time(const std::string &text, const char *option) const {
    const auto point = time_point(text, option, options.unit);
    if (!point) throw Failure(std::string(option) + ": a time is needed", kExitUsage);
    return point->resolve(bounds.first_time, bounds.last_time);
}

}  // namespace ostrel
