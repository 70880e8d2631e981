// ostrel render and overlay: the pictures decode, have the asked size, and
// show the scene where it is.
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "camtrans.h"
#include "config_util.h"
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

TEST(OstrelOverlay, RefusesAnUnknownCamera) {
    const Drive drive;
    const auto result = run_ostrel({"overlay", drive.log, "--config", drive.cfg, "--camera", "rear", "-o",
                                    drive.dir.file("x.png")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cameras.rear.width"), std::string::npos) << result.err;
}

}  // namespace
