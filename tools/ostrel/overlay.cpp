// ostrel overlay: the camera image nearest a time, with the lidar returns
// of the sweep around it projected through the library's camera model and
// coloured by depth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camtrans.h"
#include "command.h"
#include "failure.h"
#include "lidar_commands.h"
#include "message_type.h"
#include "raster.h"
#include "rotations.h"
#include "tvktypes_image_t.h"

namespace ostrel::tool {
namespace {

constexpr Rgb kInk{255, 255, 255};

// The camera's own section, cameras.<name>, of the configuration.
struct CameraSection {
    int width = 0, height = 0;
    double focal[2] = {0, 0};
    double principal[2] = {0, 0};
    double skew = 0;
    double distortion_centre[2] = {0, 0};
    double distortion_param = 0;
    std::string channel;  // empty: the first channel carrying images
};

CameraSection camera_section(const Config *config, const std::string &name) {
    const std::string base = "cameras." + name + ".";
    CameraSection c;
    auto need = [&](const char *key, double *values, int n) {
        if (config_get_double_array(config, (base + key).c_str(), values, n) != n)
            throw Failure("the configuration has no usable " + base + key + " (" + std::to_string(n) + " numbers)");
    };
    double size[2];
    need("width", size, 1);
    need("height", size + 1, 1);
    c.width = static_cast<int>(size[0]);
    c.height = static_cast<int>(size[1]);
    if (c.width <= 0 || c.height <= 0 || c.width > 32767 || c.height > 32767)
        throw Failure(base + "width and height must be positive image sizes");
    need("focal_length", c.focal, 2);
    need("principal_point", c.principal, 2);
    c.skew = config_get_double_or_default(config, (base + "skew").c_str(), 0);
    if (config_has_key(config, (base + "distortion_center").c_str())) need("distortion_center", c.distortion_centre, 2);
    c.distortion_param = config_get_double_or_default(config, (base + "distortion_param").c_str(), 0);
    c.channel = config_get_str_or_default(config, (base + "channel").c_str(), "");
    return c;
}

int32_t fourcc(const char *code) {
    return code[0] | (code[1] << 8) | (code[2] << 16) | (code[3] << 24);
}

std::string fourcc_text(int32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xff);
        text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return text;
}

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
    int bytes_per_pixel = 0;
    bool bgr = false;
    if (image.pixel_format == fourcc("GREY") || image.pixel_format == fourcc("Y800"))
        bytes_per_pixel = 1;
    else if (image.pixel_format == fourcc("RGB3"))
        bytes_per_pixel = 3;
    else if (image.pixel_format == fourcc("BGR3"))
        bytes_per_pixel = 3, bgr = true;
    else
        throw Failure("pixel format " + fourcc_text(image.pixel_format) + " is not one of GREY, Y800, RGB3, BGR3");
    const int64_t needed = image.height > 0 ? int64_t{image.stride} * (image.height - 1) + int64_t{image.width} * bytes_per_pixel : 0;
    if (image.width <= 0 || image.height <= 0 || image.stride < image.width * bytes_per_pixel || image.data_size < needed)
        throw Failure("the image at " + std::to_string(event.timestamp) + " has sizes that do not fit its data");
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
    while (EventPtr event = session.log.next()) {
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
    void sweep(uint64_t, double start) override {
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

struct CameraFree {
    void operator()(_CamTrans *camera) const { camtrans_destroy(camera); }
};

}  // namespace

void run_overlay(const OverlayOptions &options) {
    LidarSession session(options.lidar, Frame::local);
    const CameraSection camera = camera_section(session.config.get(), options.camera);
    const SensorPlacement camera_placement(session.config.get(), options.camera);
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
    const double rotation[9] = {local_T_camera[0], local_T_camera[1], local_T_camera[2],
                                local_T_camera[4], local_T_camera[5], local_T_camera[6],
                                local_T_camera[8], local_T_camera[9], local_T_camera[10]};
    double orientation[4];
    rot_matrix_to_quat(rotation, orientation);
    const double position[3] = {local_T_camera[3], local_T_camera[7], local_T_camera[11]};
    const std::unique_ptr<_CamTrans, CameraFree> model(camtrans_new_spherical(
        camera.width, camera.height, camera.focal[0], camera.focal[1], camera.principal[0], camera.principal[1],
        camera.skew, position, orientation, camera.distortion_centre[0], camera.distortion_centre[1],
        camera.distortion_param));
    if (!model) throw Failure("out of memory for the camera model");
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
