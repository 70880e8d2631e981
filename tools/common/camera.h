// Cameras as the tool models them: the configuration's own camera section
// (cameras.NAME), the library's camera model built from it at a place in
// the local frame, and the pixel layouts of the images a log holds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "camtrans.h"
#include "config.h"
#include "log_reader.h"
#include "point_cloud.h"
#include "raster.h"
#include "tvktypes_image_t.h"

namespace ostrel {

// cameras.NAME { width; height; focal_length = [fx, fy];
// principal_point = [cx, cy]; skew; distortion_center = [x, y];
// distortion_param; channel; } with skew, the distortion and the channel
// optional.
struct CameraSection {
    int width = 0, height = 0;
    double focal[2] = {0, 0};
    double principal[2] = {0, 0};
    double skew = 0;
    double distortion_centre[2] = {0, 0};
    double distortion_param = 0;
    std::string channel;  // empty: the first channel carrying images
};

// Throws Failure naming the first key that is missing or unusable.
CameraSection camera_section(const Config *config, const std::string &name);

struct CameraFree {
    void operator()(_CamTrans *camera) const { camtrans_destroy(camera); }
};
using CameraPtr = std::unique_ptr<_CamTrans, CameraFree>;

// The camera model of the section, placed by `frame_T_camera` (row-major
// 4x4; the camera's own frame has z forward, x right, y down). Throws
// Failure when memory runs out.
CameraPtr make_camera(const CameraSection &section, const double frame_T_camera[16]);

// "GREY", "Y800", "RGB3", "BGR3" as the image record's pixel_format.
int32_t fourcc(const char code[4]);
// The four characters, '?' for each that is not printable.
std::string fourcc_text(int32_t code);

// Where an image's pixels lie in its data.
struct PixelLayout {
    int width = 0, height = 0;
    int stride = 0;           // bytes from one row to the next
    int bytes_per_pixel = 0;  // 1 for grey, 3 for colour
    bool bgr = false;         // colour stored blue first
};

// The layout of a grey (GREY, Y800) or 24-bit colour (RGB3, BGR3) image.
// Throws Failure for another pixel format, or sizes that do not fit the
// data, naming the image by `time`, its event's.
PixelLayout pixel_layout(const tvktypes_image_t &image, int64_t time);

// The image event as RGB, from grayscale (GREY, Y800) or 24-bit colour
// (RGB3, BGR3) pixels; throws Failure when it does not decode or fit.
RgbImage image_rgb(const tvk_eventlog_event_t &event);

// The image event of `channel` (empty: the first channel carrying images)
// nearest `time`, looking `reach` ticks either side, in a log whose file
// order strays from time order by `tolerance` at most; null when none.
EventPtr nearest_image(LogFile &log, const LogBounds &bounds, const std::string &channel, int64_t time, int64_t reach,
                       int64_t tolerance);

// Draws the points that the camera sees into its image, coloured by depth
// up to `max_depth` metres, near ones over far ones, with a legend; returns
// how many were in view.
size_t draw_returns(RgbImage &image, const CameraSection &camera, const _CamTrans &model,
                    std::span<const LidarPoint> points, double max_depth);

}  // namespace ostrel
