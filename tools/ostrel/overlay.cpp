// ostrel overlay: the camera image nearest a time, with the lidar returns
// of the sweep around it projected through the library's camera model and
// coloured by depth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camera.h"
#include "command.h"
#include "failure.h"
#include "lidar_commands.h"
#include "message_type.h"
#include "raster.h"
#include "tvktypes_image_t.h"

namespace ostrel::tool {
namespace {

// Keeps the sweep during which `time` (seconds from the log's start) falls,
// and the poses around it.
class SweepAround : public PointSink {
public:
    // The time must count from the same origin as the starts passed to sweep, which is the log's
    // first event.
    explicit SweepAround(double time) : time_(time) {}

    void pose(const tvktypes_pose_t &p) override { track_.add(p); }
    void sweep(uint64_t, double start, int64_t) override {
        // A sweep's end is known only when the next one starts, so the decision about the buffered
        // points is made here. The interval includes its start and excludes its end: with sweeps
        // starting at 9.95 and 10.05, a time of 10.0 selects the first when the second is
        // announced. Until open_ is set there is no earlier sweep to judge, and start_ means
        // nothing.
        if (open_ && start_ <= time_ && time_ < start) chosen_ = std::move(current_);
        // Needed on both paths: it drops a sweep that was not chosen, and gives a moved-from
        // vector a known empty state.
        current_.clear();
        start_ = start;
        open_ = true;
    }
    void points(std::span<const LidarPoint> points) override {
        current_.insert(current_.end(), points.begin(), points.end());
    }

    // The sweep; the last one when the time lies in it.
    std::vector<LidarPoint> take() {
        // No later sweep closes the last one, so it is accepted on its start alone. Call this
        // once, after the replay has finished, because it moves the points out.
        if (chosen_.empty() && open_ && start_ <= time_) chosen_ = std::move(current_);
        return std::move(chosen_);
    }
    const PoseTrack &track() const { return track_; }

private:
    double time_;
    double start_ = 0;
    bool open_ = false;
    std::vector<LidarPoint> current_, chosen_;
    PoseTrack track_;
};

}  // namespace

void run_overlay(const OverlayOptions &options) {
    LidarSession session(options.lidar, Frame::local);
    const CameraSection camera = camera_section(session.config, options.camera);
    const SensorPlacement camera_placement(session.config, options.camera);
    // Halving the difference rather than the sum avoids overflow with large tick values. Bounds of
    // 1000 and 5001 give 3000.
    const int64_t asked = options.time.empty() ? session.bounds.first_time + (session.bounds.last_time - session.bounds.first_time) / 2
                                               : session.resolve_time(options.time, "--time");
    const int64_t second = ticks_per_second(options.lidar.unit);
    // The search limit of five seconds is repeated in the failure message below, so the two must
    // change together.
    const EventPtr event = nearest_image(session.log, session.bounds, camera.channel, asked, 5 * second, second);
    if (!event)
        throw Failure("no image of " + options.camera + (camera.channel.empty() ? "" : " on " + camera.channel) +
                      " within 5 s of " + std::to_string(asked));
    RgbImage image = image_rgb(*event);
    // From here on everything follows the image's own timestamp, not the time asked for, so that
    // sweep and pose match what the camera saw.
    const int64_t time = event->timestamp;

    // The sweep around the image, and the poses to place the camera with.
    session.replay_options.window = {time - second, time + second};
    // Converted to seconds since the log's first event, to be comparable with the sweep starts.
    SweepAround sink(ticks_to_seconds(time - session.bounds.first_time, options.lidar.unit));
    const ReplayCounts counts = session.replay(sink);
    std::vector<LidarPoint> points = sink.take();

    // The camera is placed by the same pose mode as the packets, so that image and points agree on
    // where the vehicle was.
    const std::optional<tvktypes_pose_t> pose = session.replay_options.pose_mode == PoseMode::latest
                                                     ? sink.track().latest_at(time)
                                                     : sink.track().at(time, second);
    // Having poses in the replay is not enough: the track may still offer none for this instant,
    // and the camera could not be placed without one.
    if (!pose) throw Failure("no pose around the image at " + std::to_string(time));
    double local_T_camera[16];
    camera_placement.local_T_sensor(*pose, local_T_camera);
    const CameraPtr model = make_camera(camera, local_T_camera);
    // Draws into the image itself, so it must come before write_png. The count returned is what
    // the summary sets against the sweep's total.
    const size_t in_view = draw_returns(image, camera, *model, points, options.max_depth);
    write_png(options.output, image);

    std::printf("overlay: image of %s at %s, %zu of %zu points of its sweep in view\n", options.camera.c_str(),
                format_iso(time, options.lidar.unit).c_str(), in_view, points.size());
    session.report(stdout, counts);
    std::printf("  written to %s\n", options.output.c_str());
}

Command add_overlay(CLI::App &parent) {
    // Shared with the returned command, since the parser fills these fields only after this
    // function has returned.
    auto options = std::make_shared<OverlayOptions>();
    CLI::App *app = parent.add_subcommand("overlay", "A camera image with the lidar sweep around it projected into it");
    add_lidar_options(*app, options->lidar);
    app->add_option("--camera", options->camera, "the camera: its cameras.NAME section and calibration entry")
        ->required()
        ->type_name("NAME");
    app->add_option("-o,--output", options->output, "the PNG to write")->required()->type_name("PNG");
    app->add_option("--time", options->time, "the image nearest this time (default: the log's middle)")
        ->type_name("TIME");
    // Zero is refused as well as negative depths.
    app->add_option("--max-depth", options->max_depth, "depth at the red end of the colours (default 40)")
        ->type_name("M")
        ->check(CLI::PositiveNumber);
    app->footer(
        "The camera section: cameras.NAME { width; height; focal_length = [fx, fy];\n"
        "principal_point = [px, py]; skew; distortion_center = [x, y]; distortion_param; channel; }\n"
        "Examples:\n"
        "  ostrel overlay drive.log --config vehicle.cfg --camera camera -o frame.png\n"
        "  ostrel overlay drive.log --config vehicle.cfg --camera camera -o frame.png --time +12.5s\n");
    return command_running(app, [options] { run_overlay(*options); });
}

}  // namespace ostrel::tool
