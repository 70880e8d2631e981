/*
 * Turns the lidar options into an opened, checked session and runs replays over it. The
 * constructor validates the times, loads the configuration and calibration, opens the log and
 * finds its bounds, then derives the replay options from all of these. A command may adjust
 * replay_options before calling replay, which pushes the log through a LidarReplay into the
 * caller's sink. Channel choices made during the replay stay in the session's input, so report
 * belongs after it.
 */
#include "lidar_session.h"

#include "failure.h"
#include "options.h"
#include "text_escape.h"

namespace ostrel::tool {

void add_lidar_options(CLI::App &app, LidarOptions &options) {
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
    app.add_option("--start", options.start, "first packet time: raw integer, ISO-8601, +10s or end-5s")
        ->type_name("TIME");
    app.add_option("--end", options.end, "end of the packets (excluded), in the same forms")->type_name("TIME");
    app.add_option("--min-range", options.min_range, "leave out returns nearer than this (default 0.5)")
        ->type_name("M")
        ->check(CLI::NonNegativeNumber);
    app.add_option("-j,--jobs", options.jobs,
                   "threads that decode and place packets (default: every one this process may use; "
                   "1 for none beside the one that reads and writes)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    add_time_unit(app, options.unit);
}

namespace {

// With no calibration file named, make_calibration supplies its default.
CalibrationPtr calibration_of(const LidarOptions &options) {
    if (options.calibration.empty()) return make_calibration();
    return make_calibration(load_calibration_file(options.calibration));
}

// Empty text means the option was not given and yields no value, while text that does not parse
// throws with the usage status. Callers can therefore treat an empty result as absence, not as an
// error.
std::optional<TimePoint> time_point(const std::string &text, const char *option, TimeUnit unit) {
    if (text.empty()) return std::nullopt;
    const auto point = parse_time_point(text, unit);
    if (!point)
        throw Failure(std::string(option) + ": '" + text + "' is not a time (raw integer, ISO-8601, +10s, end-5s)",
                      kExitUsage);
    return point;
}

// Malformed times are usage errors, found before any file is opened.
ConfigPtr checked_config(const LidarOptions &o) {
    // The parsed values are dropped here, since relative times cannot be resolved until the log's
    // bounds are known. The constructor parses the same text again once they are.
    time_point(o.start, "--start", o.unit);
    time_point(o.end, "--end", o.unit);
    return load_config(o.config);
}

}  // namespace

// Members are initialised in the order the struct declares them, whatever the order written here.
// The config must precede placement, which is built from its pointer, and log must precede bounds,
// which are read from it. Running checked_config ahead of the log also makes a malformed time fail
// before the log is opened.
LidarSession::LidarSession(const LidarOptions &o, Frame frame)
    : options(o),
      config(checked_config(o)),
      calibration(calibration_of(o)),
      placement(std::make_unique<SensorPlacement>(config.get(), o.sensor)),
      log(o.log),
      bounds(find_bounds(log)),
      input{ChannelChoice(o.lidar_channel), ChannelChoice(o.pose_channel)} {
    replay_options.frame = frame;
    replay_options.pose_mode = o.pose == "latest" ? PoseMode::latest : PoseMode::interpolate;
    replay_options.min_range = o.min_range;
    replay_options.threads = o.jobs > 0 ? o.jobs : available_threads();
    replay_options.unit = o.unit;
    // This is the start of the whole log, even when --start narrows the window, so replay seconds
    // share one origin with times a command measures from bounds.first_time.
    replay_options.log_start = bounds.first_time;
    // An option left out leaves its side of the window at the default.
    if (const auto start = time_point(o.start, "--start", o.unit))
        replay_options.window.start = start->resolve(bounds.first_time, bounds.last_time);
    if (const auto end = time_point(o.end, "--end", o.unit))
        replay_options.window.end = end->resolve(bounds.first_time, bounds.last_time);
}

// A LidarReplay is built afresh for each call, so the returned counts cover this run alone.
ReplayCounts LidarSession::replay(PointSink &sink) {
    LidarReplay replay(*placement, *calibration, replay_options, sink);
    replay_log(log, bounds, input, replay, replay_options);
    // Whether a channel was chosen is known only after the events have been read, so these checks
    // follow the replay. The sink may already have been called when one throws. A log with neither
    // lidar packets nor poses is reported as lacking lidar.
    if (!input.lidar.chosen())
        throw Failure("no lidar packets in " + options.log +
                      (options.lidar_channel.empty() ? "" : " on a channel matching '" + options.lidar_channel + "'"));
    // Poses are required for the local frame alone; in another frame their absence is no failure.
    if (replay_options.frame == Frame::local && !input.pose.chosen())
        throw Failure("no poses in " + options.log +
                      (options.pose_channel.empty() ? "" : " on a channel matching '" + options.pose_channel + "'") +
                      ", so no packet can be placed in the local frame");
    return replay.counts();
}

void LidarSession::report(FILE *out, const ReplayCounts &c) const {
    // Zero counts print nothing, so a replay that skipped no packets and ignored no channels adds
    // no lines.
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

// Unlike the window options, empty text is an error here, so a caller with a default must handle
// the empty case first, as run_overlay does.
int64_t LidarSession::resolve_time(const std::string &text, const char *option) const {
    const auto point = time_point(text, option, options.unit);
    if (!point) throw Failure(std::string(option) + ": a time is needed", kExitUsage);
    return point->resolve(bounds.first_time, bounds.last_time);
}

}  // namespace ostrel::tool
