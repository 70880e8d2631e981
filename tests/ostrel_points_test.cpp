// ostrel points: a lap of the synthetic drive lands on the scene's
// surfaces; frames, sweeps, formats and skipped packets on small logs made
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "lidar_logs.h"
#include "ostrel_tool.h"
#include "point_files.h"
#include "synth_drive.h"
#include "synth_scene.h"
#include "velodyne.h"

namespace {

using ostrel::test::FilePoint;
using ostrel::test::kT0;
using ostrel::test::packet_at;
using ostrel::test::pose_of;
using ostrel::test::SmallLog;
using ostrel::test::spinning_log;
using ostrel::test::read_ply;
using ostrel::test::run_ostrel;
constexpr double kPi = 3.141592653589793;

// Distance from `p` to the nearest building and to the nearest pole.
double building_distance(const ostrel::Scene &scene, const FilePoint &p) {
    // Infinity stands when the scene has no buildings, so measure() then never picks a facade as
    // the nearest surface.
    double best = std::numeric_limits<double>::infinity();
    // Outside a box, the distance to it; inside, to its nearest face.
    for (const ostrel::Building &b : scene.buildings) {
        // The gap along each axis, 0 between the two faces. With faces at 10 and 20, a point at 7
        // is 3 away, one at 24 is 4 away and one at 15 is 0 away. The three gaps together make the
        // straight distance to the box.
        const double dx = p.x < b.x0 ? b.x0 - p.x : p.x > b.x1 ? p.x - b.x1 : 0;
        const double dy = p.y < b.y0 ? b.y0 - p.y : p.y > b.y1 ? p.y - b.y1 : 0;
        const double dz = p.z < 0 ? -p.z : p.z > b.height ? p.z - b.height : 0;
        double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        // All gaps are 0 only within the box, where a point just behind a wall must still count as
        // an error. A point 0.01 m inside gives 0.01. The four walls and the roof are considered;
        // the base is left out because it lies on the ground plane.
        if (d == 0) d = std::min(std::min(std::min(p.x - b.x0, b.x1 - p.x), std::min(p.y - b.y0, b.y1 - p.y)), b.height - p.z);
        if (d < best) best = d;
    }
    return best;
}

// Measures to the side of an upright cylinder, in plan only, so a pole's height plays no part. The
// absolute value treats points inside and outside alike: 3 m and 4 m from the axis is 5 m, less a
// radius of 0.1 leaves 4.9.
double pole_distance(const ostrel::Scene &scene, const FilePoint &p) {
    double best = std::numeric_limits<double>::infinity();
    for (const ostrel::Pole &pole : scene.poles)
        best = std::min(best, std::fabs(std::hypot(p.x - pole.x, p.y - pole.y) - pole.radius));
    return best;
}

// How far one sweep's points lie from the surfaces they belong to.
struct SweepErrors {
    uint64_t ground = 0, facade = 0, pole = 0;
    // For the ground the sum of squares is kept, not the RMS, because sums from several sweeps can
    // be added and the root taken at the end, while RMS values cannot simply be added.
    double ground_sq = 0, ground_max = 0, facade_max = 0, pole_max = 0;

    // Merges another sweep into this one: counts and squares add up, and the worst distances keep
    // the larger of the two.
    void add(const SweepErrors &o) {
        ground += o.ground;
        facade += o.facade;
        pole += o.pole;
        ground_sq += o.ground_sq;
        ground_max = std::max(ground_max, o.ground_max);
        facade_max = std::max(facade_max, o.facade_max);
        pole_max = std::max(pole_max, o.pole_max);
    }
    // Gives 0 with no ground points instead of dividing by zero. A sum of 0.0004 over 4 points is
    // a mean of 0.0001 and an RMS of 0.01 m.
    double ground_rms() const { return ground > 0 ? std::sqrt(ground_sq / static_cast<double>(ground)) : 0; }
};

// Each point counts for the surface nearest to it.
SweepErrors measure(const ostrel::Scene &scene, const std::string &ply) {
    SweepErrors e;
    const auto file = read_ply(ply, [&](const FilePoint &p) {
        // The ground is the plane z = 0, so its distance is just the height, above or below.
        const double ground = std::fabs(p.z), building = building_distance(scene, p), pole = pole_distance(scene, p);
        // Ties go to the ground first and then to the facade, so each point is counted exactly
        // once. A point belongs to whichever surface is nearest, which means that an error can
        // never exceed the distance to the next surface.
        if (ground <= building && ground <= pole) {
            ++e.ground;
            e.ground_sq += ground * ground;
            e.ground_max = std::max(e.ground_max, ground);
        } else if (building <= pole) {
            ++e.facade;
            e.facade_max = std::max(e.facade_max, building);
        } else {
            ++e.pole;
            e.pole_max = std::max(e.pole_max, pole);
        }
    });
    // A file that cannot be read is reported as a failure, and the errors gathered up to then are
    // still returned.
    EXPECT_TRUE(file.ok) << ply << ": " << file.error;
    return e;
}

// The paths of the files in `dir`, sorted.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> files = ostrel::test::names_in(dir);
    for (std::string &file : files) file = dir + "/" + file;
    return files;
}

// One lap of the loop at 20 m/s: the vehicle turns all the way.
struct Lap {
    // Comes before log and cfg, which are initialised from it.
    ostrel::test::TempDir dir;
    std::string log = dir.file("lap.log");
    std::string cfg = dir.file("lap.cfg");
    // Built here from the library's own loop radius, apart from the run of the tool. The points
    // are measured against this copy, so it has to describe the same buildings and poles as the
    // scene the tool drives through.
    const ostrel::Scene scene = ostrel::Scene::around_loop(ostrel::kSynthLoopRadius, 1);
    Lap() {
        // 7.9 s at 20 m/s is 158 m of road, and at ten turns of the lidar a second it is 79
        // sweeps.
        const auto result = run_ostrel({"synth", "-o", log, "--config-out", cfg, "--seconds", "7.9", "--speed", "20"});
        EXPECT_EQ(result.status, 0) << result.err;
    }
    // Per-sweep errors for one pose mode, over the whole lap or a window.
    std::vector<SweepErrors> sweeps(const std::string &pose, std::vector<std::string> window = {}) const {
        // The directory is named after the pose mode, so a run with interpolate and one with
        // latest do not mix their files.
        const std::string out = dir.file("sweeps-" + pose);
        std::vector<std::string> args = {"points", log, "--config", cfg, "--pose", pose, "--per-sweep", out};
        args.insert(args.end(), window.begin(), window.end());
        const auto result = run_ostrel(args);
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<SweepErrors> errors;
        for (const std::string &file : files_in(out)) {
            errors.push_back(measure(scene, file));
            // Each file goes once it has been measured, so a later call with the same mode cannot
            // count it again.
            std::filesystem::remove(file);
        }
        return errors;
    }
};

TEST(OstrelPoints, EverySweepOfALapLandsOnTheScene) {
    const Lap lap;
    const std::vector<SweepErrors> interpolated = lap.sweeps("interpolate");
    ASSERT_EQ(interpolated.size(), 79u);
    SweepErrors all;
    for (size_t i = 0; i < interpolated.size(); ++i) {
        const SweepErrors &e = interpolated[i];
        // The first and last sweeps of the log are cut short; the others
        // hold a full turn with ground, walls and poles in it.
        if (i > 0 && i + 1 < interpolated.size()) {
            // Guards the limits below: a sweep with hardly any points would meet them without
            // showing anything.
            EXPECT_GT(e.ground, 50000u) << "sweep " << i;
            EXPECT_GT(e.facade, 1000u) << "sweep " << i;
        }
        // These hold for the cut sweeps too. The maxima allow 2 cm for any single point, and the
        // RMS asks the ground as a whole to stay within 1 cm.
        EXPECT_LT(e.ground_max, 0.02) << "sweep " << i;
        EXPECT_LT(e.ground_rms(), 0.01) << "sweep " << i;
        EXPECT_LT(e.facade_max, 0.02) << "sweep " << i;
        EXPECT_LT(e.pole_max, 0.02) << "sweep " << i;
        all.add(e);
    }
    // Two seconds of the lap show what the latest pose does.
    SweepErrors latest;
    // The sweeps of the window are merged into one set of errors, to be compared with the merged
    // errors of the whole lap.
    for (const SweepErrors &e : lap.sweeps("latest", {"--start", "+2s", "--end", "+4s"})) latest.add(e);
    std::printf("interpolate, lap: ground RMS %.4f m, max %.4f m; facades max %.4f m; poles max %.4f m\n",
                all.ground_rms(), all.ground_max, all.facade_max, all.pole_max);
    std::printf("latest, 2 s: ground RMS %.4f m, max %.4f m; facades max %.4f m; poles max %.4f m\n",
                latest.ground_rms(), latest.ground_max, latest.facade_max, latest.pole_max);
    // The newest pose lags the packets by up to a pose period, which shows
    // on the walls: that is why interpolation is the default.
    EXPECT_GT(latest.facade_max, 2 * all.facade_max);
}

// The lidar on a roof bar, turned, as the configuration gives it.
constexpr const char *kConfig =
    "calibration {\n"
    "  relative_to = body;\n"
    "  roof { position = [0.5, 0.25, 1.5]; rpy = [0, 0, 30]; }\n"
    "  velodyne { position = [0.25, -0.5, 0.5]; rpy = [10, -5, 60]; relative_to = roof; }\n"
    "}\n";

// Rz(yaw) Ry(pitch) Rx(roll), angles in degrees, and a translation.
struct Rigid {
    // The rotation by rows. The translation t is added after the rotation, so it is the origin of
    // the source frame expressed in the target frame.
    double r[3][3];
    double t[3];
    Rigid(double roll, double pitch, double yaw, double x, double y, double z) : t{x, y, z} {
        const double a = roll * kPi / 180, b = pitch * kPi / 180, c = yaw * kPi / 180;
        const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
                     sc = std::sin(c);
        // The product is written out in a local array first, because an array member cannot be
        // assigned as a whole; memcpy then moves the nine numbers across. With a yaw of 90 degrees
        // and nothing else, the first column becomes (0, 1, 0).
        const double m[3][3] = {{cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa},
                                {sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa},
                                {-sb, cb * sa, cb * ca}};
        std::memcpy(r, m, sizeof r);
    }
    // Rotates and then translates. Transforms are chained by nesting the calls, with the innermost
    // applied first.
    std::array<double, 3> operator()(const std::array<double, 3> &p) const {
        std::array<double, 3> q;
        for (int i = 0; i < 3; ++i) q[i] = r[i][0] * p[0] + r[i][1] * p[1] + r[i][2] * p[2] + t[i];
        return q;
    }
};

struct CsvPoints {
    std::string header;
    // Each row holds x, y, z, intensity, ring, laser and time, in that order, so index 5 is the
    // laser.
    std::vector<std::array<double, 7>> rows;
};

CsvPoints read_csv(const std::string &path) {
    std::istringstream in(ostrel::test::read_text(path));
    CsvPoints csv;
    std::getline(in, csv.header);
    std::string line;
    while (std::getline(in, line)) {
        std::array<double, 7> row{};
        char *p = line.data();
        for (int i = 0; i < 7; ++i) {
            // strtod moves p to the end of the number it read, and the comma after it is stepped
            // over. Where a column is missing nothing is converted, so p stays put and the value
            // is 0.
            row[static_cast<size_t>(i)] = std::strtod(p, &p);
            if (*p == ',') ++p;
        }
        csv.rows.push_back(row);
    }
    return csv;
}

TEST(OstrelPoints, SensorBodyAndLocalRelateByTheConfiguredTransforms) {
    const ostrel::test::TempDir dir;
    SmallLog small;
    // The packet lies 5000 ticks after the first pose and 5000 before the second, so interpolation
    // has to give exactly the middle: 0.5 m forward and 5 degrees of turn out of 1 m and 10
    // degrees.
    small.pose(pose_of(kT0, 0, 0));
    // With true as the last argument the packet yields 384 points, 12 blocks of 32 lasers; the
    // packets made without it yield 12.
    small.packet(kT0 + 5000, packet_at(4500, 6000, true));
    small.pose(pose_of(kT0 + 10000, 1.0, 10 * kPi / 180));
    const std::string log = dir.write("small.log", ostrel::serialise_log(small.events));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));

    std::map<std::string, CsvPoints> frames;
    for (const char *frame : {"sensor", "body", "local"}) {
        const std::string out = dir.file(std::string(frame) + ".csv");
        const auto result = run_ostrel({"points", log, "--config", cfg, "--frame", frame, "-o", out});
        ASSERT_EQ(result.status, 0) << result.err;
        frames[frame] = read_csv(out);
        ASSERT_EQ(frames[frame].rows.size(), 384u) << frame;
    }
    // The two steps of the configuration: lidar to roof bar, roof bar to body. The lidar's origin
    // at (0.25, -0.5, 0.5) on the bar, turned by 30 degrees and moved by (0.5, 0.25, 1.5), comes
    // to about (0.966, -0.058, 2.0) in the body frame.
    const Rigid body_T_roof(0, 0, 30, 0.5, 0.25, 1.5), roof_T_sensor(10, -5, 60, 0.25, -0.5, 0.5);
    // Half way between the two poses: half the distance, half the turn.
    const Rigid local_T_body(0, 0, 5, 0.5, 0, 0);
    for (size_t i = 0; i < 384; ++i) {
        // Row i is the same return in all three files, because the frame changes the coordinates
        // and not the order of the points.
        const auto &s = frames["sensor"].rows[i], &b = frames["body"].rows[i], &l = frames["local"].rows[i];
        const auto body = body_T_roof(roof_T_sensor({s[0], s[1], s[2]}));
        const auto local = local_T_body(body);
        for (int k = 0; k < 3; ++k) {
            // The tolerance of 0.02 mm takes up the rounding of coordinates on their way through
            // the file; a wrong angle or a swapped order of transforms would miss by far more.
            EXPECT_NEAR(b[static_cast<size_t>(k)], body[static_cast<size_t>(k)], 2e-5) << "point " << i;
            EXPECT_NEAR(l[static_cast<size_t>(k)], local[static_cast<size_t>(k)], 2e-5) << "point " << i;
        }
        // Everything but the position is the same in every frame.
        for (size_t k = 3; k < 7; ++k) {
            // Compared exactly, since these columns do not pass through any transform.
            EXPECT_EQ(b[k], s[k]);
            EXPECT_EQ(l[k], s[k]);
        }
    }
    // With the latest pose the packet sits where the first pose put it.
    const std::string out = dir.file("latest.csv");
    ASSERT_EQ(run_ostrel({"points", log, "--config", cfg, "--pose", "latest", "-o", out}).status, 0);
    const CsvPoints latest = read_csv(out);
    ASSERT_EQ(latest.rows.size(), 384u);
    // The first pose is at the origin and unturned, so the local frame coincides with the body
    // frame here. It is written out so that the chain of transforms reads as it does above.
    const Rigid at_first_pose(0, 0, 0, 0, 0, 0);
    // Every 37th row is enough here, eleven points from 0 to 370, since all 384 were checked
    // against the same chain above.
    for (size_t i = 0; i < 384; i += 37) {
        const auto &s = frames["sensor"].rows[i];
        const auto local = at_first_pose(body_T_roof(roof_T_sensor({s[0], s[1], s[2]})));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(latest.rows[i][static_cast<size_t>(k)], local[static_cast<size_t>(k)], 2e-5);
    }
}

TEST(OstrelPoints, TwentySecondsAtTenHertzMakeTwoHundredSweeps) {
    const ostrel::test::TempDir dir;
    const std::string log = dir.write("spin.log", ostrel::serialise_log(spinning_log(20)));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    const std::string sweeps = dir.file("sweeps");
    // Both outputs come from one run, so the files per sweep can be added up against the single
    // file.
    const auto result = run_ostrel({"points", log, "--config", cfg, "--per-sweep", sweeps, "-o", dir.file("all.ply")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("in 200 sweeps"), std::string::npos) << result.out;
    const std::vector<std::string> files = files_in(sweeps);
    ASSERT_EQ(files.size(), 200u);
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        char expected[64];
        // Sweeps begin 0.1 s apart and the first packet comes one microsecond into the log, so
        // sweep 3 is named sweep_000003_0.300001s.ply. The padded number also makes the sorted
        // file names follow the order in time.
        std::snprintf(expected, sizeof expected, "sweep_%06zu_%.6fs.ply", i, i * 0.1 + 1e-6);
        EXPECT_EQ(std::filesystem::path(files[i]).filename(), expected);
        // Each turn is 40 packets of 12 returns.
        const auto file = read_ply(files[i], [](const FilePoint &) {});
        EXPECT_TRUE(file.ok) << file.error;
        EXPECT_EQ(file.points, 480u) << files[i];
        total += file.points;
    }
    // 200 sweeps of 480 points are 96000; the single file must hold them all, with none lost or
    // doubled where one sweep ends and the next begins.
    EXPECT_EQ(read_ply(dir.file("all.ply"), [](const FilePoint &) {}).points, total);
}

TEST(OstrelPoints, PacketsAfterADamagedStretchAreStillPlaced) {
    const ostrel::test::TempDir dir;
    const std::vector<ostrel::Event> events = spinning_log(1);
    // The events are written in two halves so that the damage can be put between them. The bytes
    // of both halves are intact, so every packet can still be recovered.
    const size_t half = events.size() / 2;
    std::vector<uint8_t> bytes = ostrel::serialise_log(std::span(events).first(half));
    // A header whose payload length is impossible, then the rest intact.
    ostrel::append_raw_header(bytes, 999, events[half].time, 5, -7);
    const std::vector<uint8_t> rest = ostrel::serialise_log(std::span(events).subspan(half));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    const std::string log = dir.write("damaged.log", bytes);
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    const auto result = run_ostrel({"points", log, "--config", cfg, "-o", dir.file("all.ply")});
    ASSERT_EQ(result.status, 0) << result.err;
    // One second is 400 packets of 12 returns, 4800 points in 10 sweeps. The full count shows that
    // no packet next to the damage was lost. Only the first line of the report is compared.
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
              "points: 4800 points from 400 of 400 packets in 10 sweeps (local frame, pose interpolate)");
}

TEST(OstrelPoints, EveryNKeepsTheFirstOfEachNRevolutions) {
    const ostrel::test::TempDir dir;
    const std::string log = dir.write("spin.log", ostrel::serialise_log(spinning_log(1)));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    const auto all = run_ostrel({"points", log, "--config", cfg, "--per-sweep", dir.file("all")});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::vector<std::string> every_sweep = files_in(dir.file("all"));
    ASSERT_EQ(every_sweep.size(), 10u);
    // Of the sweeps 0 to 9, one in three keeps 0, 3, 6 and 9. That is 4 sweeps of 480 points, 1920
    // in all, while the packet count stays at 400 because the packets of the other sweeps are
    // still read.
    const auto some = run_ostrel({"points", log, "--config", cfg, "--every", "3", "--per-sweep", dir.file("some"),
                                  "-o", dir.file("some.ply")});
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(some.out.substr(0, some.out.find('\n')),
              "points: 1920 points from 400 of 400 packets in 4 of 10 sweeps (one in 3; local frame, pose "
              "interpolate)");
    const std::vector<std::string> kept = files_in(dir.file("some"));
    ASSERT_EQ(kept.size(), 4u);
    for (size_t i = 0; i < kept.size(); ++i) {
        // A kept sweep keeps the number and time it has in the full run, so the second file is
        // named after sweep 3 and not after 1.
        EXPECT_EQ(std::filesystem::path(kept[i]).filename(), std::filesystem::path(every_sweep[3 * i]).filename());
        // Byte for byte, so leaving sweeps out does not alter the ones that remain.
        EXPECT_EQ(ostrel::test::read_bytes(kept[i]), ostrel::test::read_bytes(every_sweep[3 * i])) << kept[i];
    }
    EXPECT_EQ(read_ply(dir.file("some.ply"), [](const FilePoint &) {}).points, 4u * 480u);
    // One in zero has no meaning and is refused as a usage error, status 2, before any output is
    // expected.
    EXPECT_EQ(run_ostrel({"points", log, "--config", cfg, "--every", "0", "-o", dir.file("x.ply")}).status, 2);
}

TEST(OstrelPoints, PlyPcdAndCsvHoldTheSamePoints) {
    const ostrel::test::TempDir dir;
    const std::string log = dir.write("spin.log", ostrel::serialise_log(spinning_log(0.5)));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    for (const char *name : {"p.ply", "p.pcd", "p.csv"})
        ASSERT_EQ(run_ostrel({"points", log, "--config", cfg, "-o", dir.file(name)}).status, 0) << name;
    std::vector<FilePoint> ply, pcd;
    // The readers hand over one point at a time and return what the header said, so the points are
    // collected here for the comparison by index.
    const auto ply_file = read_ply(dir.file("p.ply"), [&](const FilePoint &p) { ply.push_back(p); });
    const auto pcd_file = ostrel::test::read_pcd(dir.file("p.pcd"), [&](const FilePoint &p) { pcd.push_back(p); });
    ASSERT_TRUE(ply_file.ok) << ply_file.error;
    ASSERT_TRUE(pcd_file.ok) << pcd_file.error;
    const std::vector<std::string> fields = {"x", "y", "z", "intensity", "ring", "laser", "time"};
    EXPECT_EQ(ply_file.fields, fields);
    EXPECT_EQ(pcd_file.fields, fields);
    // The same column types as each format spells them: PLY by name, PCD by a letter and a size in
    // bytes. Time is a double because a float would not hold microseconds over a long log.
    EXPECT_EQ(ply_file.types, (std::vector<std::string>{"float", "float", "float", "float", "uint16", "uint16", "double"}));
    EXPECT_EQ(pcd_file.types, (std::vector<std::string>{"F4", "F4", "F4", "F4", "U2", "U2", "F8"}));
    // A translation of zero and the unit quaternion with w first: the points are already in their
    // final frame, and a viewer must not move them again.
    EXPECT_EQ(pcd_file.header.at("VIEWPOINT"), "0 0 0 1 0 0 0");
    // PCD uses a height of 1 for a cloud that is a plain list and not a grid; the width is then
    // the number of points.
    EXPECT_EQ(pcd_file.header.at("HEIGHT"), "1");
    const CsvPoints csv = read_csv(dir.file("p.csv"));
    EXPECT_EQ(csv.header, "x,y,z,intensity,ring,laser,time");
    // Half a second: 200 packets of 12 returns.
    ASSERT_EQ(ply.size(), 2400u);
    ASSERT_EQ(pcd.size(), ply.size());
    ASSERT_EQ(csv.rows.size(), ply.size());
    for (size_t i = 0; i < ply.size(); ++i) {
        const FilePoint &a = ply[i], &b = pcd[i];
        const std::array<double, 7> fa = {a.x, a.y, a.z, a.intensity, double(a.ring), double(a.laser), a.time};
        const std::array<double, 7> fb = {b.x, b.y, b.z, b.intensity, double(b.ring), double(b.laser), b.time};
        // PLY and PCD store the same binary values, so they must agree exactly. CSV goes through
        // decimal text and is allowed an error of 1e-6.
        EXPECT_EQ(fa, fb) << "point " << i;
        for (size_t k = 0; k < 7; ++k) EXPECT_NEAR(csv.rows[i][k], fa[k], 1e-6) << "point " << i;
    }
    // Return 0 of each block: lasers 0 and 32, seen at 10 m minus nothing.
    EXPECT_EQ(ply[0].laser, 0u);
    EXPECT_EQ(ply[1].laser, 32u);
    // The packets carry 200 in the one-byte intensity, and the file has it scaled to the range 0
    // to 1: 200 / 255 is about 0.784.
    EXPECT_NEAR(ply[0].intensity, 200 / 255.0, 1e-7);
    // Packets are 2500 microseconds apart, starting one microsecond into the log. The last of the
    // 200 has index 199, so its points are at 497501 microseconds, or 0.497501 s.
    EXPECT_NEAR(ply.back().time, (199 * 2500 + 1) * 1e-6, 1e-9);
}

// What the system's python3 (where Debian's python3-open3d installs)
// prints for `script`, or nothing when it fails.
std::string python_output(const std::string &script) {
    // The script sits between double quotes in a shell command, so it must use single quotes for
    // its own strings and hold nothing that the shell would expand.
    FILE *pipe = popen(("/usr/bin/python3 -c \"" + script + "\" 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    // fgetc returns an int so that the end of the stream can be told from a byte of 255; a char
    // would confuse the two.
    for (int c; (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
    // Output from a script that then failed is thrown away, so a caller never compares half a
    // result.
    return pclose(pipe) == 0 ? out : "";
}

TEST(OstrelPoints, Open3dReadsThePlyAndPcdFiles) {
    // A failed import gives an empty string, so the test is skipped where Open3D or python3 itself
    // is absent.
    if (python_output("import open3d; print('yes')") != "yes\n") GTEST_SKIP() << "Open3D (python3-open3d) is not installed";
    const ostrel::test::TempDir dir;
    const std::string log = dir.write("spin.log", ostrel::serialise_log(spinning_log(0.5)));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    for (const char *name : {"p.ply", "p.pcd"}) ASSERT_EQ(run_ostrel({"points", log, "--config", cfg, "-o", dir.file(name)}).status, 0);
    std::vector<FilePoint> ours;
    read_ply(dir.file("p.ply"), [&](const FilePoint &p) { ours.push_back(p); });
    ASSERT_EQ(ours.size(), 2400u);
    // Every field, as Open3D's tensor reader names and types it.
    for (const char *name : {"p.ply", "p.pcd"}) {
        // Prints the number of points and then every field of the last one. The last point is the
        // telling one: a wrong record size or a mistaken field type would have shifted it
        // furthest.
        const std::string out = python_output(
            "import open3d as o3d; p = o3d.t.io.read_point_cloud('" + dir.file(name) +
            "').point; v = [p[k].numpy() for k in ('positions', 'intensity', 'ring', 'laser', 'time')]; "
            "print(len(v[0]), *v[0][-1], v[1][-1][0], v[2][-1][0], v[3][-1][0], v[4][-1][0], v[2].dtype, v[4].dtype)");
        std::istringstream words(out);
        size_t n = 0;
        double x = 0, y = 0, z = 0, intensity = 0, time = 0;
        unsigned ring = 0, laser = 0;
        std::string ring_type, time_type;
        // Reads the words in the order the script prints them. If the script failed there is
        // nothing to read, n stays 0 and the count below fails, with the output in the message.
        words >> n >> x >> y >> z >> intensity >> ring >> laser >> time >> ring_type >> time_type;
        const FilePoint &last = ours.back();
        EXPECT_EQ(n, ours.size()) << name << ": " << out;
        EXPECT_NEAR(x, last.x, 1e-5) << name;
        EXPECT_NEAR(y, last.y, 1e-5) << name;
        EXPECT_NEAR(z, last.z, 1e-5) << name;
        EXPECT_NEAR(intensity, last.intensity, 1e-6) << name;
        EXPECT_EQ(ring, last.ring) << name;
        EXPECT_EQ(laser, last.laser) << name;
        EXPECT_NEAR(time, last.time, 1e-9) << name;
        // The tensor reader keeps the types of the file, so a ring widened to another integer or a
        // time cut to float32 would show here.
        EXPECT_EQ(ring_type, "uint16") << name;
        EXPECT_EQ(time_type, "float64") << name;
    }
}

TEST(OstrelPoints, AnEmptyResultIsAValidFileWithAWarning) {
    const ostrel::test::TempDir dir;
    SmallLog small;
    small.pose(pose_of(kT0, 0, 0));
    // A raw range of 0 is a laser that got no return, so the packet is good and lies between two
    // poses but gives no point. The result is empty without any packet being skipped.
    small.packet(kT0 + 10, packet_at(100, 0));
    small.pose(pose_of(kT0 + 10000, 0, 0));
    const std::string log = dir.write("empty.log", ostrel::serialise_log(small.events));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    for (const char *name : {"e.ply", "e.pcd"}) {
        const auto result = run_ostrel({"points", log, "--config", cfg, "-o", dir.file(name)});
        // Nothing to show is not an error: the tool exits with 0 and leaves a note on standard
        // error.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("warning: no points"), std::string::npos) << result.err;
    }
    const auto ply = read_ply(dir.file("e.ply"), [](const FilePoint &) {});
    const auto pcd = ostrel::test::read_pcd(dir.file("e.pcd"), [](const FilePoint &) {});
    // The header is complete and says zero points, so programs that read the file later need no
    // special case.
    EXPECT_TRUE(ply.ok) << ply.error;
    EXPECT_TRUE(pcd.ok) << pcd.error;
    EXPECT_EQ(ply.points, 0u);
    EXPECT_EQ(pcd.points, 0u);
    EXPECT_EQ(pcd.header.at("WIDTH"), "0");
}

TEST(OstrelPoints, PacketsOutsideThePosesAreSkippedAndCounted) {
    const ostrel::test::TempDir dir;
    SmallLog small;
    // These two packets come before any pose, and no earlier pose exists to interpolate from.
    small.packet(kT0, packet_at(100, 5000));
    small.packet(kT0 + 100, packet_at(200, 5000));
    small.pose(pose_of(kT0 + 1000, 0, 0));
    small.packet(kT0 + 2000, packet_at(300, 5000));
    small.pose(pose_of(kT0 + 3000, 0, 0));
    small.packet(kT0 + 4000, packet_at(400, 5000));
    // Two poses two seconds apart: nothing is interpolated across.
    small.pose(pose_of(kT0 + 2'004'000, 0, 0));
    small.packet(kT0 + 2'005'000, packet_at(500, 5000));
    small.packet(kT0 + 2'006'000, packet_at(600, 5000));
    small.packet(kT0 + 2'007'000, packet_at(700, 5000));
    // Then the poses stop for more than two seconds: the waiting packets
    // are let go, and the pose that comes at last finds them in a gap.
    small.packet(kT0 + 3'500'000, packet_at(800, 5000));
    small.packet(kT0 + 3'600'000, packet_at(900, 5000));
    small.packet(kT0 + 4'100'000, packet_at(1000, 5000));
    // 2.196 s after the previous pose. The six packets in between are therefore in a gap as well,
    // whether they were still waiting or had already been let go.
    small.pose(pose_of(kT0 + 4'200'000, 0, 0));
    small.packet(kT0 + 4'205'000, packet_at(1100, 5000));
    small.pose(pose_of(kT0 + 4'210'000, 0, 0));
    small.packet(kT0 + 4'300'000, packet_at(1200, 5000));
    const std::string log = dir.write("gaps.log", ostrel::serialise_log(small.events));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    const auto result = run_ostrel({"points", log, "--config", cfg, "-o", dir.file("g.ply")});
    ASSERT_EQ(result.status, 0) << result.err;
    // Placed are the packets at 2000 and at 4'205'000, each between two close poses. The rest is 2
    // before the first pose, 1 after the last and 7 in gaps, the one at 4000 and six before
    // 4'200'000: 2 + 2 + 1 + 7 = 12.
    EXPECT_NE(result.out.find("points from 2 of 12 packets"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("2 packets skipped before the first pose"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("1 packets skipped after the last pose"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("7 packets skipped in gaps"), std::string::npos) << result.out;
    // With the latest pose, only the packets before the first are lost.
    const auto latest = run_ostrel({"points", log, "--config", cfg, "--pose", "latest", "-o", dir.file("l.ply")});
    // The latest pose needs only an earlier pose and no later one, so gaps and the end of the log
    // cost nothing: 12 less the first 2.
    EXPECT_NE(latest.out.find("points from 10 of 12 packets"), std::string::npos) << latest.out;
}

// Every thread count gives the same files and the same report, byte for
// byte: on a synthetic drive, and on a log with packets that print, packets
// without poses and more packets than the threads hold at once.
TEST(OstrelPoints, EveryThreadCountWritesTheSameBytes) {
    const ostrel::test::TempDir dir;
    const std::string drive = dir.file("drive.log");
    // No --config-out is given; the configuration is taken further down from drive.cfg, next to
    // the log.
    ASSERT_EQ(run_ostrel({"synth", "-o", drive, "--seconds", "0.5"}).status, 0);
    SmallLog small;
    // The range changes with the direction, so packets that were swapped or placed twice by the
    // threads would alter the files instead of passing unnoticed.
    ostrel::test::add_spin(small, 3, [](int position) { return 2000 + position / 10; });
    std::vector<uint8_t> short_packet = packet_at(100, 5000);
    // One byte short of the 1206 of a full packet, which makes the tool print a message from the
    // decoding. That message must come out at the same place in the report for every number of
    // threads.
    short_packet.pop_back();
    small.packet(kT0 + 500'001, short_packet);
    std::vector<uint8_t> unknown_block = packet_at(300, 5000);
    // Blocks are 100 bytes long and begin with a two-byte identifier, so byte 501 is the second
    // byte of the identifier of the sixth block. The five blocks before it are still well formed.
    unknown_block[501] = 0x12;
    small.packet(kT0 + 900'001, unknown_block);
    small.packet(kT0 + 1'700'001, unknown_block);
    // Earlier than everything else in the log though added last, which is why the events are
    // sorted before they are written. No pose comes before it.
    small.packet(kT0 - 1000, packet_at(0, 5000));
    const std::string mixed = dir.write("mixed.log", ostrel::serialise_log(small.sorted()));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));

    const std::vector<std::array<std::string, 2>> logs = {{drive, dir.file("drive.cfg")}, {mixed, cfg}};
    for (const auto &[log, config] : logs) {
        std::string reference_out;
        std::vector<std::vector<uint8_t>> reference_files;
        // One thread comes first and its results become the reference for 2 and 8.
        for (const std::string jobs : {"1", "2", "8"}) {
            const std::string out = dir.file("j" + jobs);
            const auto points = run_ostrel({"points", log, "--config", config, "-j", jobs, "-o", out + ".ply",
                                            "--per-sweep", out + "-sweeps", "--format", "pcd"});
            ASSERT_EQ(points.status, 0) << points.err;
            const auto render = run_ostrel({"render", log, "--config", config, "-j", jobs, "-o", out + ".png"});
            ASSERT_EQ(render.status, 0) << render.err;
            // The report's own timing is the one line allowed to differ.
            std::string report = points.out.substr(0, points.out.rfind("  ")) + render.out;
            std::vector<std::vector<uint8_t>> files = {ostrel::test::read_bytes(out + ".ply"),
                                                       ostrel::test::read_bytes(out + ".png")};
            for (const std::string &sweep : files_in(out + "-sweeps")) files.push_back(ostrel::test::read_bytes(sweep));
            // The output paths contain the number of threads, so they are replaced by the same
            // word before the comparison. The loop ends because the replacement does not contain
            // the path.
            for (size_t at; (at = report.find(out)) != std::string::npos;) report.replace(at, out.size(), "OUT");
            if (jobs == "1") {
                reference_out = report;
                reference_files = files;
                continue;
            }
            EXPECT_EQ(report, reference_out) << log << " -j " << jobs;
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of the files
            // when they differ.
            EXPECT_TRUE(files == reference_files) << log << " -j " << jobs;
        }
        if (log == mixed) {
            EXPECT_NE(reference_out.find("velodyne: bad len 1205\n"), std::string::npos) << reference_out;
            // One packet of 1205 bytes and two with the altered block make three.
            EXPECT_NE(reference_out.find("3 packets of the wrong length or with an unknown block"),
                      std::string::npos)
                << reference_out;
        }
    }
}

TEST(OstrelPoints, TheFirstChannelOfEachTypeIsTakenUnlessOneIsChosen) {
    const ostrel::test::TempDir dir;
    SmallLog log;
    // A tenth of a second is one turn of 40 packets at a raw range of 5000, which is 10 m. The
    // second lidar sends 10 packets at half that range, so both the counts and the distances tell
    // the channels apart.
    ostrel::test::add_spin(log, 0.1, [](int) { return 5000; });
    // A second lidar, nearer, on a channel of its own.
    for (int j = 0; j < 10; ++j) {
        const std::vector<uint8_t> packet = packet_at(j * 900, 2500);
        // The message borrows the packet's bytes and does not copy them, so packet must outlive
        // the encoding below. The cast is needed because the generated struct has a pointer to
        // non-const data.
        const tvktypes_velodyne_t message{kT0 + j * 2500 + 2, 1206, const_cast<uint8_t *>(packet.data())};
        log.add(message.timestamp, "REAR_LIDAR",
                ostrel::test::encode_message(message, tvktypes_velodyne_t_encoded_size, tvktypes_velodyne_t_encode));
    }
    const std::string path = dir.write("two.log", ostrel::serialise_log(log.sorted()));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    const auto first = run_ostrel({"points", path, "--config", cfg, "--frame", "sensor", "-o", dir.file("a.csv")});
    ASSERT_EQ(first.status, 0) << first.err;
    // Packets on the other channel are not in the total; they are mentioned by the name of the
    // channel, so that a user notices there was a choice.
    EXPECT_NE(first.out.find("points from 40 of 40 packets"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("lidar channel REAR_LIDAR ignored"), std::string::npos) << first.out;
    // The option is a pattern, not a full name: ^REAR is enough to pick REAR_LIDAR.
    const auto rear = run_ostrel(
        {"points", path, "--config", cfg, "--frame", "sensor", "--lidar-channel", "^REAR", "-o", dir.file("b.csv")});
    ASSERT_EQ(rear.status, 0) << rear.err;
    EXPECT_NE(rear.out.find("points from 10 of 10 packets"), std::string::npos) << rear.out;
    const CsvPoints csv = read_csv(dir.file("b.csv"));
    ASSERT_EQ(csv.rows.size(), 120u);
    // 5 m as sent plus laser 0's range offset of 0.5 m.
    EXPECT_NEAR(std::hypot(csv.rows[0][0], csv.rows[0][1], csv.rows[0][2]), 5.5, 0.05);
}

TEST(OstrelPoints, ACalibrationFileChangesTheLasers) {
    const ostrel::test::TempDir dir;
    const std::string log = dir.write("spin.log", ostrel::serialise_log(spinning_log(0.1)));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    // The default table with laser 0 levelled and laser 32 given no range offset.
    std::string text = "struct velodyne_laser_calib level[] = {\n";
    for (int i = 0; i < 64; ++i) {
        const velodyne_laser_calib &c = velodyne_uncalibrated[i];
        char row[160];
        std::snprintf(row, sizeof row, "   { %11.7f, %11.7f, %8.4f, %8.4f, %10.6f }, // laser %2d\n", c.azimuth_offset,
                      i == 0 ? 0.0 : c.elevation, c.lateral_offset, i == 32 ? 0.0 : c.range_offset, c.range_gain, i);
        text += row;
    }
    text += "};\n\n";
    const std::string calibration = dir.write("level.cal", std::string_view(text));
    for (const bool with_file : {false, true}) {
        // The same file name serves both rounds; the second run writes over the first after its
        // rows have been checked.
        std::vector<std::string> args = {"points", log, "--config", cfg, "--frame", "sensor", "-o", dir.file("p.csv")};
        if (with_file) args.insert(args.end(), {"--calibration", calibration});
        ASSERT_EQ(run_ostrel(args).status, 0);
        const CsvPoints csv = read_csv(dir.file("p.csv"));
        ASSERT_EQ(csv.rows.size(), 480u);
        for (const auto &row : csv.rows) {
            const double range = std::hypot(row[0], row[1], row[2]);
            // Column 5 is the laser. The packets hold returns of lasers 0 and 32 only, so the
            // other branch is laser 32.
            if (row[5] == 0) {
                // Laser 0 at 10 m plus its 0.5 m offset, level with the file.
                EXPECT_EQ(row[2] == 0, with_file);
                EXPECT_NEAR(range, 10.5, 0.05);
            } else {
                // Laser 32 has a range offset of 0.38 m in the built-in table. The file sets it to
                // 0, which leaves the 10 m that were sent.
                EXPECT_NEAR(range, with_file ? 10.0 : 10.38, 0.05);
            }
        }
    }
}

TEST(OstrelPoints, RefusesWhatItCannotDo) {
    const ostrel::test::TempDir dir;
    const std::string log = dir.write("spin.log", ostrel::serialise_log(spinning_log(0.1)));
    const std::string cfg = dir.write("vehicle.cfg", std::string_view(kConfig));
    // Valid syntax but no velodyne entry, so the complaint has to come from looking for the lidar
    // and not from parsing the file.
    const std::string no_entry = dir.write("other.cfg", std::string_view("calibration { relative_to = body; }\n"));
    // The lidar is placed relative to roof, which this file does not define, so the chain to the
    // body cannot be completed.
    const std::string bad_reference = dir.write(
        "ref.cfg", std::string_view("calibration { velodyne { position = [0, 0, 0]; rpy = [0, 0, 0]; relative_to = roof; } }\n"));
    // The row with two numbers instead of five is on the second line, and the expected message
    // gives that line as well as the laser.
    const std::string bad_calibration = dir.write("bad.cal", std::string_view("struct velodyne_laser_calib x[] = {\n  { 1, 2 },\n"));
    // Status 2 goes with a command line that cannot be carried out as written, status 1 with files
    // or channels that turn out to be unusable. The log and the configuration are good unless the
    // case is about them, so each run has one reason to fail.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"points", log, "--config", cfg}, 2, "nothing to write"},
        {{"points", log, "--config", cfg, "-o", dir.file("p.xyz")}, 2, "cannot tell the format"},
        {{"points", log, "--config", cfg, "-o", dir.file("p.ply"), "--start", "soon"}, 2, "--start: 'soon' is not a time"},
        {{"points", log, "--config", no_entry, "-o", dir.file("p.ply")}, 1, "no usable calibration.velodyne"},
        {{"points", log, "--config", bad_reference, "-o", dir.file("p.ply")}, 1, "names 'roof'"},
        {{"points", log, "--config", cfg, "-o", dir.file("p.ply"), "--calibration", bad_calibration}, 1, "bad.cal:2: laser 0 needs exactly 5 values"},
        {{"points", log, "--config", cfg, "-o", dir.file("p.ply"), "--lidar-channel", "^CAM"}, 1, "no lidar packets"},
        {{"points", log, "--config", cfg, "-o", dir.file("p.ply"), "--pose-channel", "^GPS"}, 1, "no poses"},
        {{"points", dir.file("missing.log"), "--config", cfg, "-o", dir.file("p.ply")}, 1, "cannot open"},
    };
    for (const auto &c : cases) {
        const auto result = run_ostrel(c.args);
        EXPECT_EQ(result.status, c.status) << c.message << "\n" << result.err;
        // Looks for a part of the message, so the text around it may change without touching these
        // cases.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

}  // namespace
