/*
 * Simulates a vehicle circling a loop and writes what its five sensors would log.
 * write_synthetic_drive merges the sensor streams by time and asks a Drive for each payload as its
 * event falls due. A payload starts from synth_pose, a closed formula of time, so the sensors
 * agree on where the vehicle is; the camera, laser and lidar then cast rays into the Scene from
 * their configured mountings. Payloads share one output buffer, so each is written before the next
 * is made, and laser and lidar share one noise sequence, so the order of calls shapes the bytes.
 */
#include "synth_drive.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "camtrans.h"
#include "config_util.h"
#include "failure.h"
#include "log_writer.h"
#include "output_file.h"
#include "rotations.h"
#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_velodyne_t.h"
#include "velodyne.h"

namespace ostrel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int64_t kMicros = 1'000'000;

// Lidar: ten turns a second, a firing of both block types every 17
// hundredths of a degree, six firings to a packet: about 3,529 packets a
// second.
constexpr int kPositionStep = 17;
constexpr int kFiringsPerPacket = 6;
// A turn is 36,000 hundredths of a degree, so ten turns a second sweep 360,000 of them and a
// firing takes about 47 microseconds.
constexpr double kFiringSeconds = kPositionStep / 360000.0;
constexpr int kPacketBytes = 1206;
constexpr double kLidarRange = 120.0;

// One beam a degree from -90 to +90, both ends included.
constexpr int kLaserBeams = 181;
constexpr double kLaserRange = 80.0;

constexpr int32_t kGrey = 'G' | ('R' << 8) | ('E' << 16) | ('Y' << 24);

using Matrix = std::array<double, 16>;

// Row-major product that applies b first and then a; the sums add into m, so it has to start
// zeroed.
Matrix multiply(const Matrix &a, const Matrix &b) {
    Matrix m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) m[r * 4 + c] += a[r * 4 + k] * b[k * 4 + c];
    return m;
}

Vec3 apply_point(const Matrix &m, const Vec3 &p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// Leaves out the translation, so a unit direction stays unit, which Scene::cast relies on for its
// distances.
Vec3 apply_direction(const Matrix &m, const Vec3 &d) {
    return {m[0] * d.x + m[1] * d.y + m[2] * d.z, m[4] * d.x + m[5] * d.y + m[6] * d.z,
            m[8] * d.x + m[9] * d.y + m[10] * d.z};
}

Matrix body_to_local(const tvktypes_pose_t &pose) {
    Matrix m;
    rot_quat_pos_to_matrix(pose.orientation, pose.position, m.data());
    return m;
}

// The sensor's mounting, from the configuration through the library.
Matrix sensor_to_body(const Config *config, const char *sensor) {
    // With the body unrotated at the local origin, the library's sensor-to-local transform is the
    // sensor-to-body one. The quaternion's scalar part comes first and has to be 1, since an
    // all-zero quaternion is no rotation.
    tvktypes_pose_t identity{};
    identity.orientation[0] = 1;
    Matrix m;
    if (config_util_sensor_to_local_with_pose(config, sensor, m.data(), &identity) != 0)
        throw Failure(std::string("the synthetic configuration lacks the calibration of ") + sensor);
    return m;
}

uint8_t lidar_intensity(Surface surface) {
    switch (surface) {
        case Surface::ground: return 40;
        case Surface::building: return 120;
        case Surface::pole: return 220;
    }
    return 0;
}

// Grey level seen along d; a null hit means sky, which brightens from 190 at the horizon to 250
// straight up.
uint8_t shade(const Hit *hit, const Vec3 &d) {
    if (hit == nullptr) return static_cast<uint8_t>(std::clamp(190 + 60 * d.z, 0.0, 255.0));
    double value = 0;
    const Vec3 &p = hit->point;
    switch (hit->surface) {
        case Surface::ground: {
            const double off_road = std::fabs(std::hypot(p.x, p.y) - kSynthLoopRadius);
            // Arc length along the centre line in metres, between about -79 and 79. Adding 1000
            // below keeps fmod's result from going negative.
            const double along = std::atan2(p.y, p.x) * kSynthLoopRadius;
            // The centre line is 0.2 m wide, three metres painted and three bare. At (25, 0) along
            // is 0 and fmod(1000, 6) is 4, so that spot is plain road, 60. Beyond 3.5 m the ground
            // is a chequer of two-metre squares.
            if (off_road < 0.1 && std::fmod(along + 1000, 6) < 3) value = 230;
            else if (off_road < 3.5) value = 60;
            else value = (static_cast<int64_t>(std::floor(p.x / 2) + std::floor(p.y / 2)) & 1) ? 110 : 85;
            break;
        }
        case Surface::building: {
            const Vec3 &n = hit->normal;
            value = n.z > 0.5 ? 190 : n.x > 0.5 ? 170 : n.x < -0.5 ? 140 : n.y > 0.5 ? 155 : 125;
            const double u = std::fabs(n.x) > 0.5 ? p.y : p.x;
            const double wu = std::fmod(u + 1000, 3);
            const double wz = std::fmod(p.z, 3);
            // A window takes 1.4 by 1.2 m of a 3 m cell. At z = 4.5, wz is 1.5, within the
            // window's height; the n.z test keeps windows off the roof.
            if (n.z < 0.5 && p.z > 1 && wu > 0.8 && wu < 2.2 && wz > 1 && wz < 2.2) value = 50;
            break;
        }
        case Surface::pole: value = 40; break;
    }
    // Haze toward the horizon.
    const double haze = std::min(hit->distance / 150, 1.0);
    // Past 150 m only the haze's 170 remains; a value of 50 at 75 m becomes 110.
    return static_cast<uint8_t>(value + (170 - value) * haze);
}

// Sizes the buffer for this record, then fills it. The result is the buffer itself, so it holds
// only until the next encode into the same one.
template <typename T>
const std::vector<uint8_t> &encode(std::vector<uint8_t> &buffer, const T &record, int (*size)(const T *),
                                   int (*encode_fn)(void *, int, int, const T *)) {
    buffer.resize(static_cast<size_t>(size(&record)));
    encode_fn(buffer.data(), 0, static_cast<int>(buffer.size()), &record);
    return buffer;
}

// One sensor's events: its times and how to make its payload.
struct Stream {
    const char *channel;
    std::function<int64_t(int64_t)> time_of;  // of the k-th event
    // The reference is to a buffer of the Drive, overwritten by the next payload of any stream.
    std::function<const std::vector<uint8_t> &(int64_t k, int64_t micros)> payload;
    int64_t next = 0;
};

struct Drive {
    SynthOptions options;
    Scene scene;
    SynthRandom noise;
    SynthCamera camera;  // before the configuration, which is made from it
    Config *config;
    velodyne_calib_t *calib;
    Matrix body_T_lidar, body_T_laser, body_T_camera;
    std::vector<Vec3> pixel_rays;  // unit directions in the camera frame; zero outside the lens
    // Two buffers, because the encoder reads pixels or packet bytes from scratch while it writes
    // to buffer.
    std::vector<uint8_t> buffer, scratch;

    // The XOR gives the noise a sequence of its own instead of repeating the draws that placed the
    // buildings.
    explicit Drive(const SynthOptions &o)
        : options(o), scene(Scene::around_loop(kSynthLoopRadius, o.seed)), noise(o.seed ^ 0x5eed),
          config(synth_config(camera)), calib(velodyne_calib_create()) {
        if (config == nullptr || calib == nullptr) throw Failure("out of memory");
        body_T_lidar = sensor_to_body(config, "velodyne");
        body_T_laser = sensor_to_body(config, "laser");
        body_T_camera = sensor_to_body(config, "camera");
        const double zero[3] = {0, 0, 0};
        const double identity[4] = {1, 0, 0, 0};
        // Zero translation and identity rotation keep the rays in the camera's own frame; image()
        // adds the mounting and the pose.
        _CamTrans *lens = camtrans_new_spherical(camera.width, camera.height, camera.focal_x, camera.focal_y,
                                                 camera.principal_x, camera.principal_y, 0, zero, identity, 0, 0,
                                                 camera.distortion_param);
        if (lens == nullptr) throw Failure("out of memory");
        // Goes row by row, so that a ray's index is also its pixel's place in the frame image()
        // fills. The lens is solved once here and every frame reuses the table.
        for (int y = 0; y < camera.height; ++y) {
            for (int x = 0; x < camera.width; ++x) {
                double ray[3];
                camtrans_pixel_to_ray(lens, x + 0.5, y + 0.5, ray);
                const double n = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
                // A length that is zero, not finite or at least 1e6 marks a pixel without a usable
                // ray. The zero vector stored for it cannot be mistaken for a direction, since
                // those have length 1.
                pixel_rays.push_back(std::isfinite(n) && n > 0 && n < 1e6 ? Vec3{ray[0] / n, ray[1] / n, ray[2] / n}
                                                                           : Vec3{});
            }
        }
        camtrans_destroy(lens);
    }
    ~Drive() {
        config_free(config);
        std::free(calib);
    }
    Drive(const Drive &) = delete;
    Drive &operator=(const Drive &) = delete;

    tvktypes_pose_t pose_at(double seconds) const {
        return synth_pose(options, kSynthEpoch + static_cast<int64_t>(std::llround(seconds * kMicros)));
    }

    const std::vector<uint8_t> &pose(int64_t micros) {
        const tvktypes_pose_t p = synth_pose(options, micros);
        return encode(buffer, p, tvktypes_pose_t_encoded_size, tvktypes_pose_t_encode);
    }

    const std::vector<uint8_t> &gps(int64_t micros) {
        const tvktypes_pose_t p = synth_pose(options, micros);
        tvktypes_gps_to_local_t g{};
        g.timestamp = micros;
        for (int i = 0; i < 3; ++i) g.local_position[i] = p.position[i];
        constexpr double kLatitude = 48.137154, kLongitude = 11.576124, kMetresPerDegree = 111320;
        // Local y is taken as north and x as east, on a flat approximation: 25 m north adds about
        // 0.000225 degrees.
        g.gps_fix[0] = kLatitude + p.position[1] / kMetresPerDegree;
        // Meridians draw together away from the equator, so a degree of longitude is only about
        // 74.3 km here.
        g.gps_fix[1] = kLongitude + p.position[0] / (kMetresPerDegree * std::cos(kLatitude * kPi / 180));
        g.gps_fix[2] = 519.0;
        g.gps_fix[3] = std::atan2(p.velocity[1], p.velocity[0]) * 180 / kPi;
        const float variance[4] = {0.04f, 0.04f, 0.25f, 0.01f};
        for (int i = 0; i < 4; ++i) g.gps_covariance[i][i] = variance[i];
        return encode(buffer, g, tvktypes_gps_to_local_t_encoded_size, tvktypes_gps_to_local_t_encode);
    }

    const std::vector<uint8_t> &laser(int64_t micros) {
        const Matrix local_T_laser = multiply(body_to_local(synth_pose(options, micros)), body_T_laser);
        const Vec3 origin = apply_point(local_T_laser, {});
        float ranges[kLaserBeams];
        float intensities[kLaserBeams];
        for (int k = 0; k < kLaserBeams; ++k) {
            // Beam 0 points right at -90 degrees, beam 90 straight ahead and beam 180 left.
            const double a = -kPi / 2 + k * kPi / 180;
            Hit hit;
            const bool seen =
                scene.cast(origin, apply_direction(local_T_laser, {std::cos(a), std::sin(a), 0}), kLaserRange, hit);
            // A miss is a range of 0 and draws no noise; a hit is off by up to a centimetre.
            ranges[k] = seen ? static_cast<float>(hit.distance + noise.jitter(0.01)) : 0.0f;
            intensities[k] = seen ? static_cast<float>(lidar_intensity(hit.surface)) : 0.0f;
        }
        // The record only points at the local arrays, so it must be encoded before they go out of
        // scope. The last two values are the first beam's angle and the step, in radians.
        const tvktypes_laser_t scan{micros, kLaserBeams, ranges, kLaserBeams, intensities,
                                    static_cast<float>(-kPi / 2), static_cast<float>(kPi / 180)};
        return encode(buffer, scan, tvktypes_laser_t_encoded_size, tvktypes_laser_t_encode);
    }

    const std::vector<uint8_t> &image(int64_t micros) {
        const Matrix local_T_camera = multiply(body_to_local(synth_pose(options, micros)), body_T_camera);
        const Vec3 origin = apply_point(local_T_camera, {});
        scratch.resize(pixel_rays.size());
        for (size_t i = 0; i < pixel_rays.size(); ++i) {
            const Vec3 &ray = pixel_rays[i];
            if (ray.x == 0 && ray.y == 0 && ray.z == 0) {
                scratch[i] = 0;
                continue;
            }
            const Vec3 d = apply_direction(local_T_camera, ray);
            Hit hit;
            // The reach of 10 km lets the ground run on almost to the horizon.
            scratch[i] = scene.cast(origin, d, 1e4, hit) ? shade(&hit, d) : shade(nullptr, d);
        }
        const tvktypes_image_t frame{micros,
                                     static_cast<int16_t>(camera.width),
                                     static_cast<int16_t>(camera.height),
                                     static_cast<int16_t>(camera.width),
                                     kGrey,
                                     static_cast<int32_t>(scratch.size()),
                                     scratch.data()};
        return encode(buffer, frame, tvktypes_image_t_encoded_size, tvktypes_image_t_encode);
    }

    // Packet `j`: six firings, each a block of the lower lasers (0xDDFF)
    // and one of the upper lasers (0xEEFF) at the same rotational position.
    const std::vector<uint8_t> &lidar(int64_t j, int64_t micros) {
        std::vector<uint8_t> &packet = scratch;
        // scratch may still hold camera pixels, so it is resized and cleared whole.
        packet.assign(kPacketBytes, 0);
        for (int f = 0; f < kFiringsPerPacket; ++f) {
            const int64_t firing = j * kFiringsPerPacket + f;
            // In hundredths of a degree. A turn is not a multiple of 17, so turns begin at
            // shifting positions: packet 353 opens with firing 2118, and 2118 * 17 = 36006 gives
            // position 6.
            const int position = static_cast<int>(firing * kPositionStep % 36000);
            // The decoder's azimuth of a block position, which the returns invert.
            const double block_azimuth = position == 0 ? 0.0 : 6.283185307179586 - position * 0.00017453293;
            const double cb = std::cos(block_azimuth);
            const double sb = std::sin(block_azimuth);
            // The vehicle moves while a packet is gathered, so each firing gets the pose of its
            // own instant, shared by its two blocks.
            const Matrix local_T_lidar = multiply(body_to_local(pose_at(firing * kFiringSeconds)), body_T_lidar);
            for (int upper = 0; upper < 2; ++upper) {
                // Blocks alternate lower and upper: firing 2 has blocks 4 and 5, at bytes 400 and
                // 500. Each holds 2 bytes of flag, 2 of position and 32 returns of 3 bytes.
                uint8_t *block = packet.data() + (2 * f + upper) * 100;
                block[0] = 0xFF;
                block[1] = upper ? 0xEE : 0xDD;
                block[2] = static_cast<uint8_t>(position & 0xff);
                block[3] = static_cast<uint8_t>(position >> 8);
                for (int r = 0; r < 32; ++r) {
                    const int laser = upper * 32 + r;
                    const velodyne_laser_calib &c = calib->lasers[laser];
                    const double azimuth = c.azimuth_offset + block_azimuth;
                    const double se = calib->elevation_sincos[laser][0];
                    const double ce = calib->elevation_sincos[laser][1];
                    // The decoder's point is range along the laser's direction,
                    // less the lateral offset along the block azimuth.
                    const Vec3 origin{-cb * c.lateral_offset, -sb * c.lateral_offset, 0};
                    const Vec3 direction{std::cos(azimuth) * ce, std::sin(azimuth) * ce, se};
                    Hit hit;
                    int64_t distance = 0;
                    uint8_t intensity = 0;
                    if (scene.cast(apply_point(local_T_lidar, origin), apply_direction(local_T_lidar, direction),
                                   kLidarRange, hit)) {
                        const double range = hit.distance + noise.jitter(0.005);
                        // Undoes the decoder's correction, range = (raw + offset) * (1 + gain), so
                        // that decoding gives back the noisy range.
                        const double raw = range / (1 + c.range_gain) - c.range_offset;
                        // Counts of 2 mm: with no gain or offset, 10 m is 5000, or 0x1388, stored
                        // as 0x88 then 0x13.
                        distance = std::llround(raw / 0.002);
                        // Two bytes hold up to 65535 counts, about 131 m; a distance outside that
                        // is written as 0, as for a miss, rather than wrapped.
                        if (distance < 1 || distance > 65535) distance = 0;
                        intensity = lidar_intensity(hit.surface);
                    }
                    block[4 + 3 * r] = static_cast<uint8_t>(distance & 0xff);
                    block[5 + 3 * r] = static_cast<uint8_t>(distance >> 8);
                    block[6 + 3 * r] = intensity;
                }
            }
        }
        // Status: the count of turns so far and the firmware version.
        const int64_t turns = j * kFiringsPerPacket * kPositionStep / 36000;
        packet[1200] = static_cast<uint8_t>(turns & 0xff);
        packet[1201] = static_cast<uint8_t>((turns >> 8) & 0xff);
        packet[1202] = 'v';
        packet[1203] = '6';
        packet[1204] = '.';
        packet[1205] = '4';
        const tvktypes_velodyne_t message{micros, kPacketBytes, packet.data()};
        return encode(buffer, message, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode);
    }
};

// The time of the k-th event of a sensor whose period is
// `numerator`/`denominator` microseconds.
std::function<int64_t(int64_t)> every(int64_t numerator, int64_t denominator) {
    // Multiplying before dividing keeps the truncation from adding up: the lidar's period is
    // 283.33 microseconds, and k = 3 lands on 850, not 849. The captures are copies because the
    // returned function outlives the arguments.
    return [=](int64_t k) { return kSynthEpoch + k * numerator / denominator; };
}

}  // namespace

tvktypes_pose_t synth_pose(const SynthOptions &options, int64_t micros) {
    const double t = static_cast<double>(micros - kSynthEpoch) / kMicros;
    const double r = kSynthLoopRadius;
    const double v = options.speed;
    // Angle travelled round the loop. At 8 m/s on a 25 m radius it grows 0.32 rad a second, so a
    // lap takes about 19.6 s and the default 20 s closes the loop.
    const double theta = v * t / r;
    const double heading = theta + kPi / 2;
    tvktypes_pose_t pose{};
    pose.timestamp = micros;
    pose.position[0] = r * std::cos(theta);
    pose.position[1] = r * std::sin(theta);
    pose.velocity[0] = -v * std::sin(theta);
    pose.velocity[1] = v * std::cos(theta);
    // A turn about z alone: the cosine of half the angle in the scalar part, its sine in the z
    // part.
    pose.orientation[0] = std::cos(heading / 2);
    pose.orientation[3] = std::sin(heading / 2);
    pose.angular_rate[2] = v / r;
    // Centripetal, toward the loop's centre: 64 / 25 = 2.56 m/s^2 at the default speed.
    pose.acceleration[0] = -v * v / r * std::cos(theta);
    pose.acceleration[1] = -v * v / r * std::sin(theta);
    return pose;
}

Config *synth_config(const SynthCamera &camera) {
    Config *config = config_alloc();
    if (config == nullptr) return nullptr;
    auto set3 = [config](const char *key, double a, double b, double c) {
        const double values[3] = {a, b, c};
        return config_set_double_array(config, key, values, 3) == 1;
    };
    const double focal[2] = {camera.focal_x, camera.focal_y};
    const double principal[2] = {camera.principal_x, camera.principal_y};
    const double centre[2] = {0, 0};
    // The chain stops at the first setter that fails. The roof bar is not rotated, so offsets
    // simply add: the lidar sits at (1.0, 0, 1.9) in the body frame and the camera at (1.5, 0,
    // 1.4).
    const bool ok =
        config_set_str(config, "calibration.relative_to", "body") == 1 &&
        // A bar on the roof carries the lidar and the camera.
        set3("calibration.roof.position", 0.8, 0, 1.6) && set3("calibration.roof.rpy", 0, 0, 0) &&
        set3("calibration.velodyne.position", 0.2, 0, 0.3) && set3("calibration.velodyne.rpy", 0, 0, 0) &&
        config_set_str(config, "calibration.velodyne.relative_to", "roof") == 1 &&
        // Camera frame: z forward, x right, y down.
        set3("calibration.camera.position", 0.7, 0, -0.2) && set3("calibration.camera.rpy", -90, 0, -90) &&
        config_set_str(config, "calibration.camera.relative_to", "roof") == 1 &&
        set3("calibration.laser.position", 2.0, 0, 0.5) && set3("calibration.laser.rpy", 0, 0, 0) &&
        config_set_str(config, "cameras.camera.channel", kCameraChannel) == 1 &&
        config_set_int(config, "cameras.camera.width", camera.width) == 1 &&
        config_set_int(config, "cameras.camera.height", camera.height) == 1 &&
        config_set_double_array(config, "cameras.camera.focal_length", focal, 2) == 1 &&
        config_set_double_array(config, "cameras.camera.principal_point", principal, 2) == 1 &&
        config_set_double(config, "cameras.camera.skew", 0) == 1 &&
        config_set_double_array(config, "cameras.camera.distortion_center", centre, 2) == 1 &&
        config_set_double(config, "cameras.camera.distortion_param", camera.distortion_param) == 1 &&
        config_set_str(config, "cameras.camera.pixel_format", "GREY") == 1 &&
        config_set_str(config, "channels.VELODYNE", "velodyne") == 1 &&
        config_set_str(config, "channels.LASER", "laser") == 1 &&
        config_set_str(config, "channels.CAMERA", "camera") == 1 &&
        config_set_str(config, "channels.POSE", "body") == 1;
    // A half-filled tree is released here, so callers get a full one or null.
    if (!ok) {
        config_free(config);
        return nullptr;
    }
    return config;
}

void write_config(const Config *config, const std::string &path) {
    OutputFile out(path);
    // The printer writes to standard output: point it at the file meanwhile.
    std::fflush(stdout);
    // Keeps the real standard output for restoring. Text buffered earlier was flushed first, or it
    // would end up in the file. The redirection covers the whole process, so nothing else should
    // print until it is undone.
    const int saved = dup(STDOUT_FILENO);
    // Errors are recorded in out instead of ending the function, so the restoring and closing
    // below still run.
    if (saved < 0 || dup2(fileno(out.stream()), STDOUT_FILENO) < 0) out.fail(errno);
    if (!out.failed()) {
        if (config_print(config) != 0) out.fail(errno);
        // Must come before the restoring dup2, or text still buffered would go to the real
        // standard output.
        if (std::fflush(stdout) != 0) {
            out.fail(errno);
            // What could not be written must not reach standard output later.
            __fpurge(stdout);
            std::clearerr(stdout);
        }
        dup2(saved, STDOUT_FILENO);
    }
    if (saved >= 0) close(saved);
    out.commit();
}

SynthCounts write_synthetic_drive(const SynthOptions &options, const std::string &path) {
    // The streams' lambdas refer to this object, so it is declared before them and outlives them.
    Drive drive(options);
    std::vector<Stream> streams;
    // The lambdas spell out their return type because a deduced one would be a copy, leaving the
    // function's reference bound to a temporary.
    streams.push_back({kPoseChannel, every(10'000, 1), [&](int64_t, int64_t t) -> const std::vector<uint8_t> & {
                           return drive.pose(t);
                       }});
    streams.push_back({kGpsChannel, every(100'000, 1), [&](int64_t, int64_t t) -> const std::vector<uint8_t> & {
                           return drive.gps(t);
                       }});
    streams.push_back({kLidarChannel, every(kFiringsPerPacket * kPositionStep * kMicros, 360000),
                       [&](int64_t k, int64_t t) -> const std::vector<uint8_t> & { return drive.lidar(k, t); }});
    streams.push_back({kLaserChannel, every(40'000, 3), [&](int64_t, int64_t t) -> const std::vector<uint8_t> & {
                           return drive.laser(t);
                       }});
    streams.push_back({kCameraChannel, every(100'000, 1), [&](int64_t, int64_t t) -> const std::vector<uint8_t> & {
                           return drive.image(t);
                       }});
    // Exclusive: an event falling exactly at the end is left out.
    const int64_t end = kSynthEpoch + static_cast<int64_t>(std::llround(options.seconds * kMicros));
    LogWriter writer(path);
    SynthCounts counts;
    int64_t number = 0;
    for (;;) {
        // Picks the stream with the earliest next event. The strict comparison gives ties to the
        // stream listed first, so at time zero the order is pose, GPS, lidar, laser, camera.
        Stream *due = nullptr;
        for (Stream &s : streams)
            if (s.time_of(s.next) < end && (due == nullptr || s.time_of(s.next) < due->time_of(due->next))) due = &s;
        if (due == nullptr) break;
        const int64_t t = due->time_of(due->next);
        const std::vector<uint8_t> &payload = due->payload(due->next, t);
        writer.write(number++, t, due->channel, payload);
        // An event counts 28 bytes besides its channel name and payload, so a POSE event adds 32
        // and its payload.
        counts.bytes += 28 + static_cast<int64_t>(std::string_view(due->channel).size() + payload.size());
        ++counts.events[due->channel];
        ++due->next;
    }
    writer.commit();
    return counts;
}

}  // namespace ostrel
