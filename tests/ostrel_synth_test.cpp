// ostrel synth: the drive is what it claims: deterministic, at the stated
// rates, every payload decodable, and the lidar, laser and camera showing
// the scene through the library's decoder, calibration and camera model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>

#include "camtrans.h"
#include "config.h"
#include "config_util.h"
#include "eventlog.h"
#include "ostrel_tool.h"
#include "rotations.h"
#include "synth_drive.h"
#include "velodyne.h"

namespace {

using nlohmann::json;
using ostrel::test::run_ostrel;

// Runs the tool's `synth` command in the constructor, so a constructed Synth already has its log
// and configuration on disk. `dir` must stay the first member: members are initialised in
// declaration order, and the initialisers of `log` and `cfg` call it.
struct Synth {
    ostrel::test::TempDir dir;
    std::string log = dir.file("drive.log");
    std::string cfg = dir.file("vehicle.cfg");
    // `extra` goes after the fixed options, as with `--seed 2` below.
    explicit Synth(std::vector<std::string> extra = {}, const char *seconds = "0.5") {
        std::vector<std::string> args = {"synth", "-o", log, "--config-out", cfg, "--seconds", seconds};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = run_ostrel(args);
        // ASSERT macros return from the function and cannot be used in a constructor, so a failed
        // run is recorded here and the test carries on.
        EXPECT_EQ(result.status, 0) << result.err;
    }
};

// A decoded pose is held twice: as a raw event in `events`, and in `poses` for pose_at.
struct Logged {
    std::vector<tvktypes_pose_t> poses;
    std::vector<ostrel::Event> events;
};

// Reads the log to its end in file order. The caller gets copies that do not depend on the reader.
Logged read_log(const std::string &path) {
    Logged logged;
    tvk_eventlog_t *log = tvk_eventlog_create(path.c_str(), "r");
    EXPECT_NE(log, nullptr);
    while (tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(log)) {
        const auto *data = static_cast<const uint8_t *>(e->data);
        // The payload bytes are copied here because the event is freed at the end of this pass.
        logged.events.push_back({e->event_number, e->timestamp, e->channel, {data, data + e->data_length}});
        tvktypes_pose_t pose{};
        if (std::string(e->channel) == "POSE" && tvktypes_pose_t_decode(e->data, 0, e->data_length, &pose) > 0)
            logged.poses.push_back(pose);
        tvk_eventlog_free_event(e);
    }
    tvk_eventlog_destroy(log);
    return logged;
}

// The logged pose at `t`, interpolated between the two around it.
tvktypes_pose_t pose_at(const std::vector<tvktypes_pose_t> &poses, int64_t t) {
    // Finds the segment whose first pose is the last one at or before `t`. The index stops at size
    // - 2 so that `poses[i + 1]` exists, which needs at least two poses. A time outside the logged
    // poses is extrapolated from the nearest pair.
    size_t i = 0;
    while (i + 2 < poses.size() && poses[i + 1].timestamp <= t) ++i;
    const tvktypes_pose_t &a = poses[i];
    const tvktypes_pose_t &b = poses[i + 1];
    // The fraction of the segment: 2.5 ms into a 10 ms gap gives 0.25. It is negative before the
    // first pose and above 1 after the last. The two timestamps must differ.
    const double f = static_cast<double>(t - a.timestamp) / static_cast<double>(b.timestamp - a.timestamp);
    tvktypes_pose_t p = a;
    p.timestamp = t;
    for (int k = 0; k < 3; ++k) p.position[k] = a.position[k] + f * (b.position[k] - a.position[k]);
    // Blending two unit quaternions gives one slightly shorter than unit length, so the squared
    // length is summed here and divided out below. This suits neighbouring poses that differ
    // little and have quaternions of the same sign.
    double norm = 0;
    for (int k = 0; k < 4; ++k) {
        p.orientation[k] = a.orientation[k] + f * (b.orientation[k] - a.orientation[k]);
        norm += p.orientation[k] * p.orientation[k];
    }
    for (double &q : p.orientation) q /= std::sqrt(norm);
    return p;
}

// The caller owns the result and releases it with config_free, as TearDownTestSuite does.
Config *load_config(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "r");
    EXPECT_NE(file, nullptr);
    Config *config = config_parse_file(file, path.c_str());
    std::fclose(file);
    EXPECT_NE(config, nullptr);
    return config;
}

// Applies a row-major 4x4 matrix to a point: the translation sits at indexes 3, 7 and 11, and the
// bottom row is ignored, which is right for a rotation plus a shift.
ostrel::Vec3 transform(const double m[16], double x, double y, double z) {
    return {m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
            m[8] * x + m[9] * y + m[10] * z + m[11]};
}

// One drive for the tests that only read it.
class OstrelSynthDrive : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The drive must come first, since the next two lines read the files it wrote. It is kept
        // until teardown because the rates test hands the log's path to the tool again.
        synth_ = new Synth;
        logged_ = new Logged(read_log(synth_->log));
        config_ = load_config(synth_->cfg);
    }
    static void TearDownTestSuite() {
        config_free(config_);
        delete logged_;
        delete synth_;
    }
    static inline Synth *synth_ = nullptr;
    static inline Logged *logged_ = nullptr;
    static inline Config *config_ = nullptr;
    // The scene is not read from the log. It is built again from the loop radius and 1, so the
    // surface and pole checks hold only while a default `synth` run uses the same scene.
    const ostrel::Scene scene_ = ostrel::Scene::around_loop(ostrel::kSynthLoopRadius, 1);
};

TEST(OstrelSynth, SameOptionsGiveTheSameBytes) {
    // The third run differs from the first two only in its seed, which shows that the seed reaches
    // the log and that the equality below is not trivial.
    const Synth a({}, "0.1"), b({}, "0.1"), other_seed({"--seed", "2"}, "0.1");
    EXPECT_EQ(ostrel::test::read_bytes(a.log), ostrel::test::read_bytes(b.log));
    EXPECT_EQ(ostrel::test::read_bytes(a.cfg), ostrel::test::read_bytes(b.cfg));
    EXPECT_NE(ostrel::test::read_bytes(a.log), ostrel::test::read_bytes(other_seed.log));
}

TEST_F(OstrelSynthDrive, ChannelsComeAtTheirRatesAndEveryPayloadDecodes) {
    const auto info = run_ostrel({"info", synth_->log, "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    const json summary = json::parse(info.out);
    // The start time is compared as a JSON string, not as a number.
    EXPECT_EQ(summary["start"], "1700000000000000");
    // Half a second at each rate, with the first event at time zero: 75 Hz gives events 0 to 37,
    // so 38, and 3529.4 Hz gives 1765. Rows are matched by index, so they must stay in the order
    // `info` prints, here alphabetical.
    const struct {
        const char *name;
        const char *type;
        int events;
        double hz;
    } expected[] = {
        {"CAMERA", "image", 5, 10},    {"GPS_TO_LOCAL", "gps_to_local", 5, 10}, {"LASER", "laser", 38, 75},
        {"POSE", "pose", 50, 100},     {"VELODYNE", "velodyne", 1765, 3529.4},
    };
    // Fatal on purpose: with fewer channels than expected, the loop would index past the end of
    // the array.
    ASSERT_EQ(summary["channels"].size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const json &c = summary["channels"][i];
        EXPECT_EQ(c["name"], expected[i].name);
        EXPECT_EQ(c["type"], expected[i].type);
        EXPECT_EQ(c["events"], expected[i].events) << expected[i].name;
        EXPECT_NEAR(c["mean_hz"].get<double>(), expected[i].hz, 0.1) << expected[i].name;
    }
    // Doctor decodes every payload and checks every lidar block.
    const auto doctor = run_ostrel({"doctor", synth_->log, "--strict"});
    EXPECT_EQ(doctor.status, 0) << doctor.out;
    // 1863 is the sum of the table above: 5 + 5 + 38 + 50 + 1765. The whole line is compared, so
    // rewording the summary breaks this test too.
    EXPECT_EQ(doctor.out, "doctor: 1863 events, 1863 intact, 0 bytes lost, 0 errors, 0 warnings\n");
}

TEST_F(OstrelSynthDrive, ConfigurationNamesEveryCalibrationAndTheCamerasOwnSection) {
    const Config *config = config_;
    const char *relative = nullptr;
    ASSERT_EQ(config_get_str(config, "calibration.velodyne.relative_to", &relative), 0);
    EXPECT_STREQ(relative, "roof");
    EXPECT_EQ(config_has_key(config, "calibration.roof.position"), 1);
    for (const char *sensor : {"velodyne", "camera", "laser"}) {
        double m[16];
        EXPECT_EQ(config_util_get_matrix(config, sensor, m), 0) << sensor;
    }
    // The fallbacks here and below (0 and an empty string) differ from the expected values, so a
    // missing key fails. The size and the 0.9 are repeated in the camera model of the pole test
    // and must change together with it.
    EXPECT_EQ(config_get_int_or_default(config, "cameras.camera.width", 0), 320);
    EXPECT_EQ(config_get_int_or_default(config, "cameras.camera.height", 0), 240);
    EXPECT_DOUBLE_EQ(config_get_double_or_default(config, "cameras.camera.distortion_param", 0), 0.9);
    EXPECT_STREQ(config_get_str_or_default(config, "cameras.camera.pixel_format", ""), "GREY");
}

TEST_F(OstrelSynthDrive, LidarReturnsLieOnTheScenesSurfaces) {
    const Logged &logged = *logged_;
    const Config *config = config_;
    const ostrel::Scene &scene = scene_;
    velodyne_calib_t *calib = velodyne_calib_create();
    int packets = 0;
    int returns = 0;
    double worst = 0;
    for (const ostrel::Event &e : logged.events) {
        // The counter moves only for lidar events, because `||` stops at the channel test. Packets
        // 0, 7, 14 and so on are decoded: 253 of the 1765.
        if (e.channel != "VELODYNE" || packets++ % 7 != 0) continue;
        tvktypes_velodyne_t message{};
        ASSERT_GT(tvktypes_velodyne_t_decode(e.payload.data(), 0, static_cast<int>(e.payload.size()), &message), 0);
        ASSERT_EQ(message.data_length, 1206);
        // One pose, taken at the event time, places the whole packet in the local frame.
        const tvktypes_pose_t pose = pose_at(logged.poses, e.time);
        double local_T_sensor[16];
        ASSERT_EQ(config_util_sensor_to_local_with_pose(config, "velodyne", local_T_sensor, &pose), 0);
        velodyne_decoder decoder;
        ASSERT_EQ(velodyne_decoder_init(calib, &decoder, message.data, message.data_length), 0);
        // The std::string on the right makes this compare text rather than pointers.
        EXPECT_EQ(decoder.status_text, std::string("v6.4"));
        velodyne_sample sample;
        int samples = 0;
        while (velodyne_decoder_next(calib, &decoder, &sample) == 0) {
            ++samples;
            if (sample.raw_range == 0) continue;  // no return
            ++returns;
            const ostrel::Vec3 p = transform(local_T_sensor, sample.xyz[0], sample.xyz[1], sample.xyz[2]);
            worst = std::max(worst, scene.distance_to_surface(p));
        }
        // Twelve blocks of 32 returns; samples without a return count here as well.
        EXPECT_EQ(samples, 384);
        tvktypes_velodyne_t_decode_cleanup(&message);
    }
    // Keeps the distance check from passing on an empty set. 1765 / 7 * 300 is 75600 in integer
    // arithmetic, out of 253 * 384 = 97152 samples.
    EXPECT_GT(returns, packets / 7 * 300);
    EXPECT_LT(worst, 0.02);
    std::free(calib);
}

TEST_F(OstrelSynthDrive, LaserRangesLieOnTheScenesSurfaces) {
    const Logged &logged = *logged_;
    const Config *config = config_;
    const ostrel::Scene &scene = scene_;
    int hits = 0;
    double worst = 0;
    for (const ostrel::Event &e : logged.events) {
        if (e.channel != "LASER") continue;
        tvktypes_laser_t scan{};
        ASSERT_GT(tvktypes_laser_t_decode(e.payload.data(), 0, static_cast<int>(e.payload.size()), &scan), 0);
        ASSERT_EQ(scan.range_count, 181);
        ASSERT_EQ(scan.intensity_count, 181);
        const tvktypes_pose_t pose = pose_at(logged.poses, e.time);
        double local_T_laser[16];
        ASSERT_EQ(config_util_sensor_to_local_with_pose(config, "laser", local_T_laser, &pose), 0);
        for (int k = 0; k < scan.range_count; ++k) {
            const double r = scan.ranges[k];
            if (r == 0) continue;
            ++hits;
            // Beam `k` lies at this angle in the laser's own z = 0 plane, so range and angle
            // convert to x and y before the move to the local frame.
            const double a = scan.first_angle + k * scan.angle_step;
            worst = std::max(worst, scene.distance_to_surface(transform(local_T_laser, r * std::cos(a), r * std::sin(a), 0)));
        }
        tvktypes_laser_t_decode_cleanup(&scan);
    }
    // 38 is the number of scans in the drive, so this asks for more than 20 hits a scan on average
    // out of 181 beams.
    EXPECT_GT(hits, 38 * 20);
    EXPECT_LT(worst, 0.03);
}

TEST_F(OstrelSynthDrive, CameraShowsThePolesWhereTheCameraModelProjectsThem) {
    const Logged &logged = *logged_;
    const Config *config = config_;
    const ostrel::Scene &scene = scene_;
    int checked = 0;
    for (const ostrel::Event &e : logged.events) {
        if (e.channel != "CAMERA") continue;
        tvktypes_image_t image{};
        ASSERT_GT(tvktypes_image_t_decode(e.payload.data(), 0, static_cast<int>(e.payload.size()), &image), 0);
        EXPECT_EQ(image.width, 320);
        EXPECT_EQ(image.height, 240);
        // The four letters are packed with the first in the lowest byte, giving 0x59455247, the
        // value small_drive_events uses.
        EXPECT_EQ(image.pixel_format, 'G' | ('R' << 8) | ('E' << 16) | ('Y' << 24));
        const tvktypes_pose_t pose = pose_at(logged.poses, e.time);
        double m[16];
        ASSERT_EQ(config_util_sensor_to_local_with_pose(config, "camera", m, &pose), 0);
        const double position[3] = {m[3], m[7], m[11]};
        // The 3x3 rotation is the matrix without its fourth column and bottom row; the fourth
        // column became `position` above.
        const double rotation[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
        double orientation[4];
        rot_matrix_to_quat(rotation, orientation);
        _CamTrans *camera = camtrans_new_spherical(320, 240, 220, 220, 160, 120, 0, position, orientation, 0, 0, 0.9);
        for (const ostrel::Pole &pole : scene.poles) {
            // The point is taken at the camera's own height, so the horizontal ray cast below runs
            // towards it.
            const double point[3] = {pole.x, pole.y, position[2]};
            double u, v, depth;
            if (camtrans_project_point(camera, point, 1, &u, &v, &depth) != 0 || depth < 1) continue;
            // A margin of two pixels inside the 320 by 240 image keeps the indexes below in range
            // and avoids edge pixels.
            if (u < 2 || u > 317 || v < 2 || v > 237) continue;
            // Only a pole in plain view: nothing stands between.
            const ostrel::Vec3 o{position[0], position[1], position[2]};
            const double dx = pole.x - o.x, dy = pole.y - o.y;
            const double n = std::hypot(dx, dy);
            ostrel::Hit hit;
            // The first surface hit may belong to another, nearer pole. The expected shade uses
            // the hit distance, not the distance to `pole`, so it still describes what is seen.
            if (!scene.cast(o, {dx / n, dy / n, 0}, 1e4, hit) || hit.surface != ostrel::Surface::pole) continue;
            // Brightness grows with distance from 40 up to 170 at 150 and beyond; a hit at 75
            // gives 40 + 65 = 105.
            const int shade = 40 + static_cast<int>(130 * std::min(hit.distance / 150, 1.0));
            const int pixel = image.data[static_cast<int>(v) * image.stride + static_cast<int>(u)];
            EXPECT_NEAR(pixel, shade, 3) << "pole at " << pole.x << "," << pole.y << " pixel " << u << "," << v;
            ++checked;
        }
        camtrans_destroy(camera);
        tvktypes_image_t_decode_cleanup(&image);
    }
    // Without this the test would pass when no pole was in view.
    EXPECT_GT(checked, 0);
}

}  // namespace
