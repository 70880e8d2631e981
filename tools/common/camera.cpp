/*
 * Reads camera settings from the configuration, builds the library's camera model from them,
 * unpacks logged images into RGB and paints lidar points over them. The settings from
 * camera_section feed both make_camera and draw_returns, which also takes the finished model. On
 * the image side nearest_image picks an event and image_rgb decodes it, with pixel_layout checking
 * format and sizes before a pixel is read. Unusable settings or image data raise Failure, while an
 * absent image comes back as a null pointer.
 */
#include "camera.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "failure.h"
#include "message_type.h"
#include "rotations.h"

namespace ostrel {
namespace {

// Releases a decoded image's arrays at scope exit, also when an exception passes through. The
// record must be declared before this guard, so that it still exists when the destructor runs.
struct ImageCleanup {
    tvktypes_image_t *record;
    ~ImageCleanup() { tvktypes_image_t_decode_cleanup(record); }
};

constexpr Rgb kInk{255, 255, 255};

}  // namespace


CameraSection camera_section(const Config *config, const std::string &name) {
    const std::string base = "cameras." + name + ".";
    CameraSection c;
    auto need = [&](const char *key, double *values, int n) {
        // Any result but exactly n numbers is refused, so a focal_length with a single value
        // throws instead of leaving the second at zero.
        if (config_get_double_array(config, (base + key).c_str(), values, n) != n)
            throw Failure("the configuration has no usable " + base + key + " (" + std::to_string(n) + " numbers)");
    };
    double size[2];
    need("width", size, 1);
    need("height", size + 1, 1);
    // The cast drops fractions before the range check, so 640.9 becomes 640 and 0.5 becomes 0,
    // which is refused.
    c.width = static_cast<int>(size[0]);
    c.height = static_cast<int>(size[1]);
    if (c.width <= 0 || c.height <= 0 || c.width > 32767 || c.height > 32767)
        throw Failure(base + "width and height must be positive image sizes");
    need("focal_length", c.focal, 2);
    need("principal_point", c.principal, 2);
    c.skew = config_get_double_or_default(config, (base + "skew").c_str(), 0);
    // Absence keeps the centre at 0, 0, but a key that is present must hold two numbers.
    if (config_has_key(config, (base + "distortion_center").c_str())) need("distortion_center", c.distortion_centre, 2);
    c.distortion_param = config_get_double_or_default(config, (base + "distortion_param").c_str(), 0);
    c.channel = config_get_str_or_default(config, (base + "channel").c_str(), "");
    return c;
}

CameraPtr make_camera(const CameraSection &camera, const double frame_T_camera[16]) {
    // Row-major order puts the position at indices 3, 7 and 11, so the rotation skips those and
    // takes the three entries before each.
    const double rotation[9] = {frame_T_camera[0], frame_T_camera[1], frame_T_camera[2],
                                frame_T_camera[4], frame_T_camera[5], frame_T_camera[6],
                                frame_T_camera[8], frame_T_camera[9], frame_T_camera[10]};
    double orientation[4];
    rot_matrix_to_quat(rotation, orientation);
    const double position[3] = {frame_T_camera[3], frame_T_camera[7], frame_T_camera[11]};
    CameraPtr model(camtrans_new_spherical(camera.width, camera.height, camera.focal[0], camera.focal[1],
                                           camera.principal[0], camera.principal[1], camera.skew, position,
                                           orientation, camera.distortion_centre[0], camera.distortion_centre[1],
                                           camera.distortion_param));
    if (!model) throw Failure("out of memory for the camera model");
    return model;
}

// The first character lands in the lowest byte: "GREY" gives 0x59455247. fourcc_text shifts in the
// same order to get the text back.
int32_t fourcc(const char code[4]) {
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

PixelLayout pixel_layout(const tvktypes_image_t &image, int64_t time) {
    PixelLayout layout{image.width, image.height, image.stride, 0, false};
    if (image.pixel_format == fourcc("GREY") || image.pixel_format == fourcc("Y800"))
        layout.bytes_per_pixel = 1;
    else if (image.pixel_format == fourcc("RGB3"))
        layout.bytes_per_pixel = 3;
    else if (image.pixel_format == fourcc("BGR3"))
        layout.bytes_per_pixel = 3, layout.bgr = true;
    else
        throw Failure("pixel format " + fourcc_text(image.pixel_format) + " is not one of GREY, Y800, RGB3, BGR3");
    const int64_t row = int64_t{image.width} * layout.bytes_per_pixel;
    // The last row needs no padding after it: 2 rows of 5 RGB3 pixels with stride 16 need 16 + 15
    // = 31 bytes. The 64-bit products keep large sizes from overflowing before the comparison.
    const int64_t needed = image.height > 0 ? int64_t{image.stride} * (image.height - 1) + row : 0;
    if (image.width <= 0 || image.height <= 0 || image.stride < row || image.data_size < needed)
        throw Failure("the image at " + std::to_string(time) + " has sizes that do not fit its data");
    return layout;
}

// The image as RGB, from grayscale (GREY, Y800) or 24-bit colour (RGB3,
// BGR3) pixels.
RgbImage image_rgb(const tvk_eventlog_event_t &event) {
    tvktypes_image_t image{};
    // In place before decoding, since a failed decode can leave arrays attached and pixel_layout
    // may throw.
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

EventPtr nearest_image(LogFile &log, const LogBounds &bounds, const std::string &channel, int64_t time, int64_t reach,
                       int64_t tolerance) {
    seek_before(log, time - reach, tolerance, bounds);
    std::optional<std::string> chosen;
    if (!channel.empty()) chosen = channel;
    EventPtr best;
    IntactEvents events(log);
    while (EventPtr event = events.next()) {
        if (event->timestamp > time + reach) break;
        const bool image = message_type_of(payload_of(*event)) == MessageType::image;
        if (!image) continue;
        // Without a given channel, the first image met in the scan settles it, even if another
        // channel has one nearer to `time`.
        if (!chosen) chosen = std::string(channel_of(*event));
        if (channel_of(*event) != *chosen) continue;
        // The strict comparison keeps the first read of two equally distant images: for time 100,
        // one at 90 stays when one at 110 follows.
        if (!best || std::llabs(event->timestamp - time) < std::llabs(best->timestamp - time)) best = std::move(event);
    }
    return best;
}

size_t draw_returns(RgbImage &image, const CameraSection &camera, const _CamTrans &model,
                    std::span<const LidarPoint> points, double max_depth) {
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
        // The negated test also drops a depth that is not a number, which would break the ordering
        // that the sort below relies on.
        if (camtrans_project_point(&model, point, 1, &u, &v, &depth) != 0 || !(depth > 0)) continue;
        // Floor keeps points just outside the image out: -0.3 becomes -1 and is dropped, where a
        // plain cast would give pixel 0. With an image 640 wide and a section width of 1280, u =
        // 101 lands in column 50.
        const double x = std::floor(u * sx), y = std::floor(v * sy);
        if (x >= 0 && y >= 0 && x < image.width() && y < image.height())
            projected.push_back({static_cast<int>(x), static_cast<int>(y), depth});
    }
    // Far points first, so that near ones stay on top.
    std::sort(projected.begin(), projected.end(), [](const Projected &a, const Projected &b) { return a.depth > b.depth; });
    for (const Projected &p : projected) image.set(p.x, p.y, colour_map(p.depth / max_depth));
    const int legend_height = std::min(120, image.height() / 2);
    draw_legend(image, image.width() - 52, 4, legend_height, 0, max_depth, "depth m", kInk);
    // Counts points, not pixels: several that fall on the same pixel add one each.
    return projected.size();
}

}  // namespace ostrel
