// ostrel render and overlay: the pictures decode, have the asked size, and
// show the scene where it is.
#include <gtest/gtest.h>

#include <png.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "camtrans.h"
#include "config_util.h"
#include "lidar_logs.h"
#include "ostrel_tool.h"
#include "raster.h"
#include "rotations.h"
#include "synth_drive.h"
#include "synth_scene.h"

namespace {

using ostrel::test::run_ostrel;

struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    ostrel::Rgb at(int x, int y) const {
        const uint8_t *p = &rgb[3 * (static_cast<size_t>(y) * width + x)];
        return {p[0], p[1], p[2]};
    }
};

// Decodes an 8-bit RGB PNG with libpng.
Png read_png(const std::string &path) {
    Png png;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return png;
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(reader);
    if (setjmp(png_jmpbuf(reader)) == 0) {
        png_init_io(reader, file);
        png_read_info(reader, info);
        if (png_get_color_type(reader, info) == PNG_COLOR_TYPE_RGB && png_get_bit_depth(reader, info) == 8) {
            png.width = static_cast<int>(png_get_image_width(reader, info));
            png.height = static_cast<int>(png_get_image_height(reader, info));
            png.rgb.resize(3 * static_cast<size_t>(png.width) * png.height);
            for (int y = 0; y < png.height; ++y) png_read_row(reader, png.rgb.data() + 3 * static_cast<size_t>(y) * png.width, nullptr);
        }
    }
    png_destroy_read_struct(&reader, &info, nullptr);
    std::fclose(file);
    return png;
}

// Two seconds round the loop from (25, 0), heading along +y.
struct Drive {
    ostrel::test::TempDir dir;
    std::string log = dir.file("drive.log");
    std::string cfg = dir.file("vehicle.cfg");
    const ostrel::Scene scene = ostrel::Scene::around_loop(ostrel::kSynthLoopRadius, 1);
    Drive() {
        const auto result = run_ostrel({"synth", "-o", log, "--config-out", cfg, "--seconds", "2"});
        EXPECT_EQ(result.status, 0) << result.err;
    }
};

constexpr ostrel::Rgb kBackground{22, 24, 30};
constexpr ostrel::Rgb kTrajectory{255, 255, 255};

TEST(OstrelRender, TheBirdsEyeViewShowsTheSceneWhereItIs) {
    const Drive drive;
    const std::string out = drive.dir.file("birdseye.png");
    const auto result = run_ostrel({"render", drive.log, "--config", drive.cfg, "-o", out, "--size", "400",
                                    "--resolution", "0.25"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Png png = read_png(out);
    ASSERT_EQ(png.width, 400);
    ASSERT_EQ(png.height, 400);
    // The picture is centred on the trajectory's bounding box, x right, y up.
    const tvktypes_pose_t first = ostrel::synth_pose({}, ostrel::kSynthEpoch);
    const tvktypes_pose_t last = ostrel::synth_pose({}, ostrel::kSynthEpoch + 1'990'000);
    const double cx = 0.5 * (first.position[0] + last.position[0]), cy = 0.5 * (first.position[1] + last.position[1]);
    auto column = [&](double x) { return static_cast<int>(std::floor(200 + (x - cx) / 0.25)); };
    auto row = [&](double y) { return static_cast<int>(std::floor(200 - (y - cy) / 0.25)); };

    EXPECT_EQ(png.at(column(first.position[0]), row(first.position[1])), kTrajectory);
    EXPECT_EQ(png.at(column(last.position[0]), row(last.position[1])), kTrajectory);
    // The block inside the loop: no return from inside its walls, and its
    // wall facing the road is drawn along its whole length.
    const ostrel::Building &block = drive.scene.buildings.front();
    int inside = 0, wall_rows = 0, drawn_rows = 0;
    for (double y = block.y0 + 1; y < block.y1 - 1; y += 0.25)
        for (double x = block.x0 + 1; x < block.x1 - 1; x += 0.25) {
            const int c = column(x), r = row(y);
            if (c < 0 || r < 0 || c >= 400 || r >= 400) continue;
            ++inside;
            EXPECT_EQ(png.at(c, r), kBackground) << x << ", " << y;
        }
    for (double y = block.y0 + 0.5; y < block.y1 - 0.5; y += 0.25) {
        ++wall_rows;
        bool drawn = false;
        for (int c = column(block.x1) - 1; c <= column(block.x1) + 1; ++c)
            drawn = drawn || png.at(c, row(y)) != kBackground;
        drawn_rows += drawn;
    }
    EXPECT_GT(inside, 1000);
    EXPECT_EQ(drawn_rows, wall_rows);
    // Far from every surface the ground is drawn in the low colours.
    const ostrel::Rgb ground = png.at(column(30), row(0));
    EXPECT_NE(ground, kBackground);
    EXPECT_LT(ground.r, 60);

    for (const char *colour : {"intensity", "ring"}) {
        const auto other = run_ostrel({"render", drive.log, "--config", drive.cfg, "-o", out, "--size", "200",
                                       "--color", colour});
        ASSERT_EQ(other.status, 0) << other.err;
        EXPECT_EQ(read_png(out).width, 200);
    }
}

struct CameraFree {
    void operator()(_CamTrans *c) const { camtrans_destroy(c); }
};

TEST(OstrelOverlay, PolesLandWhereTheCameraModelProjectsThem) {
    const Drive drive;
    const std::string out = drive.dir.file("frame.png");
    const auto result = run_ostrel({"overlay", drive.log, "--config", drive.cfg, "--camera", "camera", "-o", out,
                                    "--time", "+1s"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Png png = read_png(out);
    const ostrel::SynthCamera camera;
    ASSERT_EQ(png.width, camera.width);
    ASSERT_EQ(png.height, camera.height);

    // Where the camera of the configuration sees each pole at the lidar's
    // height, one second into the drive.
    Config *config = ostrel::synth_config(camera);
    ASSERT_NE(config, nullptr);
    const tvktypes_pose_t pose = ostrel::synth_pose({}, ostrel::kSynthEpoch + 1'000'000);
    double local_T_camera[16], local_T_lidar[16];
    ASSERT_EQ(config_util_sensor_to_local_with_pose(config, "camera", local_T_camera, &pose), 0);
    ASSERT_EQ(config_util_sensor_to_local_with_pose(config, "velodyne", local_T_lidar, &pose), 0);
    config_free(config);
    const double rotation[9] = {local_T_camera[0], local_T_camera[1], local_T_camera[2], local_T_camera[4], local_T_camera[5],
                                local_T_camera[6], local_T_camera[8], local_T_camera[9], local_T_camera[10]};
    double orientation[4];
    rot_matrix_to_quat(rotation, orientation);
    const double position[3] = {local_T_camera[3], local_T_camera[7], local_T_camera[11]};
    const std::unique_ptr<_CamTrans, CameraFree> model(
        camtrans_new_spherical(camera.width, camera.height, camera.focal_x, camera.focal_y, camera.principal_x,
                               camera.principal_y, 0, position, orientation, 0, 0, camera.distortion_param));
    int seen = 0;
    for (const ostrel::Pole &pole : drive.scene.poles) {
        const double point[3] = {pole.x, pole.y, local_T_lidar[11]};
        double u, v, depth;
        if (camtrans_project_point(model.get(), point, 1, &u, &v, &depth) != 0 || depth < 2 || depth > 30 || u < 4 ||
            v < 4 || u > camera.width - 4 || v > camera.height - 4)
            continue;
        ++seen;
        // A lidar point coloured by the pole's depth within a few pixels.
        const ostrel::Rgb expected = ostrel::colour_map(depth / 40);
        bool found = false;
        for (int y = static_cast<int>(v) - 3; y <= static_cast<int>(v) + 3; ++y)
            for (int x = static_cast<int>(u) - 3; x <= static_cast<int>(u) + 3; ++x) {
                const ostrel::Rgb c = png.at(x, y);
                found = found || std::abs(c.r - expected.r) + std::abs(c.g - expected.g) + std::abs(c.b - expected.b) < 30;
            }
        EXPECT_TRUE(found) << "pole at " << pole.x << ", " << pole.y << " projected to " << u << ", " << v;
    }
    EXPECT_GE(seen, 1);
    // Above the lidar's reach the picture is the camera's own gray image.
    const ostrel::Rgb sky = png.at(10, 2);
    EXPECT_EQ(sky.r, sky.g);
    EXPECT_EQ(sky.g, sky.b);
}

// A camera looking along the body's x axis from the lidar's own origin.
constexpr const char *kCameraConfig =
    "calibration {\n"
    "  relative_to = body;\n"
    "  velodyne { position = [0, 0, 0]; rpy = [0, 0, 0]; }\n"
    "  cam { position = [0, 0, 0]; rpy = [-90, 0, -90]; }\n"
    "}\n"
    "cameras { cam { width = 160; height = 120; focal_length = [100, 100]; principal_point = [80, 60];\n"
    "  skew = 0; distortion_center = [0, 0]; distortion_param = 0.5; channel = CAM; } }\n";

// One second of a turning lidar that sees only what `distance` gives, and
// an image at half a second whose pixel (x, y) is (x, y, 77) in RGB.
std::string camera_log(const ostrel::test::TempDir &dir, const char *fourcc,
                       const std::function<int(int position)> &distance) {
    ostrel::test::SmallLog log;
    ostrel::test::add_spin(log, 1, distance);
    std::vector<uint8_t> pixels;
    const bool bgr = std::string(fourcc) == "BGR3";
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
            for (int c : bgr ? std::array<int, 3>{77, y, x} : std::array<int, 3>{x, y, 77})
                pixels.push_back(static_cast<uint8_t>(c));
    log.image(ostrel::test::kT0 + 500'000, 160, 120, 480, fourcc, pixels);
    return dir.write(std::string("camera-") + fourcc + ".log", ostrel::serialise_log(log.sorted()));
}

// Pixels of the picture left of the legend that differ from the image.
int drawn_pixels(const Png &png) {
    int drawn = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 100; ++x)
            drawn += png.at(x, y) != ostrel::Rgb{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 77};
    return drawn;
}

TEST(OstrelOverlay, ColourImagesAndPointsBehindTheCamera) {
    const ostrel::test::TempDir dir;
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kCameraConfig));
    const std::string out = dir.file("frame.png");
    // Positions 110 to 250 degrees: all that the lidar sees (15 packets of
    // 12 returns a turn) is behind the camera.
    const auto behind = [](int p) { return p >= 11000 && p <= 25000 ? 5000 : 0; };
    const auto ahead = [](int p) { return p <= 4000 || p >= 32000 ? 5000 : 0; };
    for (const char *fourcc : {"RGB3", "BGR3"}) {
        const auto result = run_ostrel({"overlay", camera_log(dir, fourcc, behind), "--config", cfg, "--camera", "cam",
                                        "-o", out, "--time", "+0.5s"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(", 0 of 180 points of its sweep in view"), std::string::npos) << result.out;
        const Png png = read_png(out);
        ASSERT_EQ(png.width, 160);
        ASSERT_EQ(png.height, 120);
        EXPECT_EQ(drawn_pixels(png), 0) << fourcc;
    }
    const auto result = run_ostrel({"overlay", camera_log(dir, "RGB3", ahead), "--config", cfg, "--camera", "cam",
                                    "-o", out, "--time", "+0.5s"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Nine packets of twelve returns ahead, from two lasers at six blocks
    // each; those beyond the image's edges are left out.
    EXPECT_NE(result.out.find(", 96 of 108 points of its sweep in view"), std::string::npos) << result.out;
    EXPECT_GE(drawn_pixels(read_png(out)), 8);

    const auto unknown = run_ostrel({"overlay", camera_log(dir, "YUYV", ahead), "--config", cfg, "--camera", "cam",
                                     "-o", out});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("pixel format YUYV is not one of GREY, Y800, RGB3, BGR3"), std::string::npos)
        << unknown.err;
}

TEST(OstrelOverlay, RefusesAnUnknownCamera) {
    const Drive drive;
    const auto result = run_ostrel({"overlay", drive.log, "--config", drive.cfg, "--camera", "rear", "-o",
                                    drive.dir.file("x.png")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cameras.rear.width"), std::string::npos) << result.err;
}

}  // namespace
