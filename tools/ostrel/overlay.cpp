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

constexpr Rgb kInk{255, 255, 255};

struct ImageCleanup {
    tvktypes_image_t *record;
    ~ImageCleanup() { tvktypes_image_t_decode_cleanup(record); }
};

// The image as RGB, from grayscale (GREY, Y800) or 24-bit colour (RGB3,
// BGR3) pixels.
RgbImage decode_image(const tvk_eventlog_event_t &event) {
    tvktypes_image_t image{};
    ImageCleanup cleanup{&image};
    if (tvktypes_image_t_decode(event.data, 0, event.data_length, &image) <= 0)
        throw Failure("the image at " + std::to_string(event.timestamp) + " does not decode");
    const PixelLayout layout = pixel_layout(image, event.timestamp);
    const int bytes_per_pixel = layout.bytes_per_pixel;
    const bool bgr = layout.bgr;
    RgbImage rgb(image.width, image.height);
    for (int y = 0; y < image.height; ++y) {
        const uint8_t *row = image.data + static_cast<size_t>(y) * image.stride;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t *p = row + x * bytes_per_pixel;
            if (bytes_per_pixel == 1)
                rgb.set(x, y, {p[0], p[0], p[0]});
            else
                rgb.set(x, y, bgr ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]});
        }
    }
    return rgb;
}

// The image event of the camera's channel nearest `time`, looking a few
// seconds either side.
EventPtr nearest_image(LidarSession &session, const CameraSection &camera, int64_t time) {
    const int64_t reach = 5 * ticks_per_second(session.options.unit);
    seek_before(session.log, time - reach, ticks_per_second(session.options.unit), session.bounds);
    ChannelChoice choice("");
    EventPtr best;
    IntactEvents events(session.log);
    while (EventPtr event = events.next()) {
        if (event->timestamp > time + reach) break;
        const bool image = message_type_of(payload_of(*event)) == MessageType::image;
        const bool wanted = camera.channel.empty() ? choice.take(channel_of(*event), image)
                                                   : image && channel_of(*event) == camera.channel;
        if (!wanted) continue;
        if (!best || std::llabs(event->timestamp - time) < std::llabs(best->timestamp - time)) best = std::move(event);
    }
    return best;
}

// Keeps the sweep during which `time` (seconds from the log's start) falls,
// and the poses around it.
class SweepAround : public PointSink {
public:
    explicit SweepAround(double time) : time_(time) {}

    void pose(const tvktypes_pose_t &p) override { track_.add(p); }
    void sweep(uint64_t, double start, int64_t) override {
        if (open_ && start_ <= time_ && time_ < start) chosen_ = std::move(current_);
        current_.clear();
        start_ = start;
        open_ = true;
    }
    void points(std::span<const LidarPoint> points) override {
        current_.insert(current_.end(), points.begin(), points.end());
    }

    // The sweep; the last one when the time lies in it.
    std::vector<LidarPoint> take() {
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
    const int64_t asked = options.time.empty() ? session.bounds.first_time + (session.bounds.last_time - session.bounds.first_time) / 2
                                               : session.resolve_time(options.time, "--time");
    const EventPtr event = nearest_image(session, camera, asked);
    if (!event)
        throw Failure("no image of " + options.camera + (camera.channel.empty() ? "" : " on " + camera.channel) +
                      " within 5 s of " + std::to_string(asked));
    RgbImage image = decode_image(*event);
    const int64_t time = event->timestamp;

    // The sweep around the image, and the poses to place the camera with.
    const int64_t second = ticks_per_second(options.lidar.unit);
    session.replay_options.window = {time - second, time + second};
    SweepAround sink(ticks_to_seconds(time - session.bounds.first_time, options.lidar.unit));
    const ReplayCounts counts = session.replay(sink);
    std::vector<LidarPoint> points = sink.take();

    const std::optional<tvktypes_pose_t> pose = session.replay_options.pose_mode == PoseMode::latest
                                                     ? sink.track().latest_at(time)
                                                     : sink.track().at(time, second);
    if (!pose) throw Failure("no pose around the image at " + std::to_string(time));
    double local_T_camera[16];
    camera_placement.local_T_sensor(*pose, local_T_camera);
    const CameraPtr model = make_camera(camera, local_T_camera);
    // The camera section describes the image as recorded; a log image of
    // another size is scaled onto it.
    const double sx = static_cast<double>(image.width()) / camera.width;
    const double sy = static_cast<double>(image.height()) / camera.height;

    struct Projected {
        int x, y;
        double depth;
    };
    std::vector<Projected> projected;
    for (const LidarPoint &p : points) {
        const double point[3] = {p.x, p.y, p.z};
        double u, v, depth;
        if (camtrans_project_point(model.get(), point, 1, &u, &v, &depth) != 0 || !(depth > 0)) continue;
        const double x = std::floor(u * sx), y = std::floor(v * sy);
        if (x >= 0 && y >= 0 && x < image.width() && y < image.height())
            projected.push_back({static_cast<int>(x), static_cast<int>(y), depth});
    }
    // Far points first, so that near ones stay on top.
    std::sort(projected.begin(), projected.end(), [](const Projected &a, const Projected &b) { return a.depth > b.depth; });
    for (const Projected &p : projected) image.set(p.x, p.y, colour_map(p.depth / options.max_depth));
    const int legend_height = std::min(120, image.height() / 2);
    draw_legend(image, image.width() - 52, 4, legend_height, 0, options.max_depth, "depth m", kInk);
    write_png(options.output, image);

    std::printf("overlay: image of %s at %s, %zu of %zu points of its sweep in view\n", options.camera.c_str(),
                format_iso(time, options.lidar.unit).c_str(), projected.size(), points.size());
    session.report(stdout, counts);
    std::printf("  written to %s\n", options.output.c_str());
}

Command add_overlay(CLI::App &parent) {
    auto options = std::make_shared<OverlayOptions>();
    CLI::App *app = parent.add_subcommand("overlay", "A camera image with the lidar sweep around it projected into it");
    add_lidar_options(*app, options->lidar);
    app->add_option("--camera", options->camera, "the camera: its cameras.NAME section and calibration entry")
        ->required()
        ->type_name("NAME");
    app->add_option("-o,--output", options->output, "the PNG to write")->required()->type_name("PNG");
    app->add_option("--time", options->time, "the image nearest this time (default: the log's middle)")
        ->type_name("TIME");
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
