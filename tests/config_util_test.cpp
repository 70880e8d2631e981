// Sensor calibration lookup and the 4x4 product behind it.
#include "config_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <numbers>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "config_util_internal.h"

namespace {

using ostrel::test::capture;
using ostrel::test::ConfigPtr;
using ostrel::test::Output;
using ostrel::test::parsed;
using Mat4 = std::array<double, 16>;
using Quat = std::array<double, 4>;

// Parses small calibration texts and checks the quaternions, positions and 4x4 matrices that the
// lookups build from them. The tests start with the plain matrix product, go on to the full
// sensor-to-local transform, which also takes a pose, and end with the separate orientation and
// position lookups and their failures. Matrices are stored by rows with the translation in
// elements 3, 7 and 11, and quaternions have the scalar first. Outputs are often filled with a
// marker value beforehand to show that a failing call writes nothing.
constexpr double kTol = 1e-12;
constexpr double kUntouched = -99;

// The expected list sets how many elements are compared, so actual must hold at least that many.
// The tolerance is needed because the computed cosine of 90 degrees is about 6e-17, not 0.
void expect_near(const double *actual, const std::vector<double> &expected,
                 const std::string &label) {
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], kTol) << label << " index " << i;
    }
}

Mat4 untouched_matrix() {
    Mat4 m;
    m.fill(kUntouched);
    return m;
}

// The braces zero whatever fields the two copies do not set.
tvktypes_pose_t pose_at(std::array<double, 3> position, Quat orientation) {
    tvktypes_pose_t pose{};
    std::copy(position.begin(), position.end(), pose.position);
    std::copy(orientation.begin(), orientation.end(), pose.orientation);
    return pose;
}

const tvktypes_pose_t kIdentityPose = pose_at({0, 0, 0}, {1, 0, 0, 0});

// With b on the right, columns are swapped and row 0 ends in 3*5 + 4*1 = 19. With b on the left,
// rows are swapped and row 2 starts with 9 + 5*13 = 74. Small integers are exact in double, so no
// tolerance is used.
TEST(Matrix4x4, ProductInArgumentOrder) {
    const Mat4 identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const Mat4 a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Mat4 b = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1};  // swap x, y; z += 5
    Mat4 out;
    matrix_multiply_4x4_4x4(a.data(), b.data(), out.data());
    EXPECT_EQ(out, (Mat4{2, 1, 3, 19, 6, 5, 7, 43, 10, 9, 11, 67, 14, 13, 15, 91}));
    matrix_multiply_4x4_4x4(b.data(), a.data(), out.data());
    EXPECT_EQ(out, (Mat4{5, 6, 7, 8, 1, 2, 3, 4, 74, 80, 86, 92, 13, 14, 15, 16}));
    // Adding -0.0 to +0.0 gives +0.0, whereas a sum that began with its first product could keep
    // the minus sign. Equality treats both zeros alike, so the sign is checked separately.
    for (const bool identity_first : {true, false}) {
        const Mat4 negative_zeros = {-0.0, 1, -0.0, 2, 3, -0.0, 4, -0.0,
                                     -0.0, -0.0, 5, 6, -0.0, 7, 8, -0.0};
        if (identity_first) {
            matrix_multiply_4x4_4x4(identity.data(), negative_zeros.data(), out.data());
        } else {
            matrix_multiply_4x4_4x4(negative_zeros.data(), identity.data(), out.data());
        }
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(out[i], negative_zeros[i]);
            EXPECT_FALSE(std::signbit(out[i])) << "index " << i;  // sums start at +0.0
        }
    }
}

// relative_to stands in calibration itself, so the lookup for velodyne has to find it in the
// enclosing container. The rpy angles are in degrees.
constexpr const char *kVelodyne =
    "calibration { relative_to = body;"
    " velodyne { position = [1.2, 0, 1.9]; rpy = [0, 0, 90]; } }";

// In the turned row the two quarter turns add up to 180 degrees, and the offset (1.2, 0, 1.9)
// becomes (0, 1.2, 1.9). Multiplying in the other order would leave the offset unturned.
TEST(SensorToLocal, WorkedTransforms) {
    const ConfigPtr config = parsed(kVelodyne);
    const double s = std::sqrt(0.5);
    struct Row {
        const char *label;
        tvktypes_pose_t pose;
        std::vector<double> expected;
    };
    for (const Row &row : std::vector<Row>{
             {"identity pose", kIdentityPose,
              {0, -1, 0, 1.2, 1, 0, 0, 0, 0, 0, 1, 1.9, 0, 0, 0, 1}},
             {"translated pose", pose_at({10, 20, 0}, {1, 0, 0, 0}),
              {0, -1, 0, 11.2, 1, 0, 0, 20, 0, 0, 1, 1.9, 0, 0, 0, 1}},
             // The body turned by 90 degrees about z: the pose applies after the
             // sensor's own matrix.
             {"turned pose", pose_at({0, 0, 0}, {s, 0, 0, s}),
              {-1, 0, 0, 0, 0, -1, 0, 1.2, 0, 0, 1, 1.9, 0, 0, 0, 1}},
         }) {
        Mat4 out = untouched_matrix();
        EXPECT_EQ(config_util_sensor_to_local_with_pose(config.get(), "velodyne", out.data(),
                                                        &row.pose),
                  0);
        expect_near(out.data(), row.expected, row.label);
    }
}

TEST(SensorToLocal, OneLevelOfRelativeTo) {
    // camera is turned by 90 degrees about z at (1, 0, 0); lidar sits 2 along
    // y of the camera. third would move everything by 100 if it were used.
    const ConfigPtr config = parsed(
        "calibration {"
        " third { position = [100, 0, 0]; orientation = [1, 0, 0, 0]; relative_to = body; }"
        " camera { position = [1, 0, 0]; rpy = [0, 0, 90]; relative_to = third; }"
        " lidar { position = [0, 2, 0]; orientation = [1, 0, 0, 0]; relative_to = camera; }"
        " orphan { position = [0, 0, 0]; rpy = [0, 0, 0]; relative_to = nowhere; } }");
    const tvktypes_pose_t pose = pose_at({10, 0, 0}, {1, 0, 0, 0});
    Mat4 out = untouched_matrix();
    ASSERT_EQ(config_util_sensor_to_local_with_pose(config.get(), "lidar", out.data(), &pose), 0);
    // The camera turns (0, 2, 0) into (-2, 0, 0) and adds (1, 0, 0), then the pose adds 10, so x
    // is 9. Going on to third would give 109.
    expect_near(out.data(), {0, -1, 0, 9, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "lidar");

    // An unknown name in relative_to is an ordinary failure, unlike an absent relative_to, which
    // ends the process.
    out = untouched_matrix();
    EXPECT_EQ(config_util_sensor_to_local_with_pose(config.get(), "orphan", out.data(), &pose),
              -1);
    EXPECT_EQ(out, untouched_matrix());
}

TEST(SensorToLocalDeathTest, MissingRelativeToEndsTheProcess) {
    const ConfigPtr config =
        parsed("calibration { s { position = [0, 0, 0]; rpy = [0, 0, 0]; } }");
    Mat4 out;
    // EXPECT_EXIT matches only stderr, so the child process first joins stdout to it and the
    // message is seen whichever of the two it goes to. The anchors in the pattern allow no other
    // output.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            config_util_sensor_to_local_with_pose(config.get(), "s", out.data(), &kIdentityPose);
        },
        testing::KilledBySignal(SIGABRT), "^Missing config key: calibration\\.s\\.relative_to\n$");
}

// The order is orientation, rpy, angleaxis. In the fourth row angleaxis alone would mean no
// rotation, so (s, 0, 0, s) shows that rpy won. Angleaxis holds radians and then the axis, which
// is not normalised: pi about (0, 0, 2) gives 2 in the last element. In the last row the fifth
// value is ignored, and the short rpy draws no warning because orientation has already settled the
// result.
TEST(CalibrationQuat, FormPrecedenceAndConversion) {
    const double s = std::sqrt(0.5);
    struct Row {
        const char *entry;
        std::vector<double> quat;
    };
    for (const Row &row : std::vector<Row>{
             {"orientation = [0.5, 0.5, 0.5, 0.5]; rpy = [0, 0, 90];", {0.5, 0.5, 0.5, 0.5}},
             {"orientation = [2, 0, 0, 0];", {2, 0, 0, 0}},  // used as written
             {"rpy = [0, 0, 0];", {1, 0, 0, 0}},
             {"rpy = [0, 0, 90]; angleaxis = [0, 1, 0, 0];", {s, 0, 0, s}},
             {"rpy = [90, 0, 0];", {s, s, 0, 0}},
             {"angleaxis = [3.141592653589793, 0, 0, 1];", {6.123233995736766e-17, 0, 0, 1}},
             {"angleaxis = [3.141592653589793, 0, 0, 2];", {6.123233995736766e-17, 0, 0, 2}},
             {"orientation = [1, 0, 0, 0, 7]; rpy = [0, 0];", {1, 0, 0, 0}},
         }) {
        const ConfigPtr config = parsed(std::string("calibration { s { ") + row.entry + " } }");
        Quat quat;
        quat.fill(kUntouched);
        const Output output =
            capture([&] { EXPECT_EQ(config_util_get_quat(config.get(), "s", quat.data()), 0); });
        expect_near(quat.data(), row.quat, row.entry);
        EXPECT_EQ(output.err, "") << row.entry;
    }
}

// One form is searched for through the enclosing containers before the next is tried, so the
// orientation in calibration beats the rpy written in s itself.
TEST(CalibrationQuat, FormInAnEnclosingContainerCounts) {
    const ConfigPtr config = parsed(
        "calibration { orientation = [0, 1, 0, 0]; s { rpy = [0, 0, 90]; } u { } }");
    for (const char *sensor : {"s", "u"}) {
        Quat quat;
        ASSERT_EQ(config_util_get_quat(config.get(), sensor, quat.data()), 0) << sensor;
        EXPECT_EQ(quat, (Quat{0, 1, 0, 0})) << sensor;
    }
}

// relative_to is supplied, so the calls fail for want of a position or orientation and not for the
// key whose absence ends the process. Each single lookup succeeds where its own part exists, but
// the matrix and the transform need both.
TEST(Calibration, MissingEntriesAndFormsFailSilently) {
    const ConfigPtr config = parsed(
        "calibration { relative_to = body; no_position { orientation = [1, 0, 0, 0]; }"
        " no_orientation { position = [1, 2, 3]; } }");
    struct Row {
        const char *sensor;
        int quat;
        int pos;
    };
    for (const Row &row : std::vector<Row>{{"missing", -1, -1},
                                           {"no_position", 0, -1},
                                           {"no_orientation", -1, 0}}) {
        Quat quat;
        std::array<double, 3> pos;
        Mat4 matrix = untouched_matrix();
        Mat4 local = untouched_matrix();
        const Output output = capture([&] {
            EXPECT_EQ(config_util_get_quat(config.get(), row.sensor, quat.data()), row.quat)
                << row.sensor;
            EXPECT_EQ(config_util_get_pos(config.get(), row.sensor, pos.data()), row.pos)
                << row.sensor;
            EXPECT_EQ(config_util_get_matrix(config.get(), row.sensor, matrix.data()), -1);
            EXPECT_EQ(config_util_sensor_to_local_with_pose(config.get(), row.sensor,
                                                            local.data(), &kIdentityPose),
                      -1);
        });
        EXPECT_EQ(matrix, untouched_matrix()) << row.sensor;
        EXPECT_EQ(local, untouched_matrix()) << row.sensor;
        EXPECT_EQ(output.err + output.out, "") << row.sensor;
    }
}

// A form that is present but malformed ends the lookup: rpy = [0, 0] fails although the angleaxis
// after it is complete. An angleaxis written as a container fails without a message.
TEST(Calibration, BrokenFormsFailAfterTheWarning) {
    struct Row {
        const char *entry;
        int (*lookup)(const Config *, const char *, double *);
        std::string errors;
    };
    for (const Row &row : std::vector<Row>{
             {"rpy = [0, 0]; angleaxis = [0, 1, 0, 0];", config_util_get_quat,
              "WARNING: Config: only read 2 of 3 values for double array\n"
              "         calibration.s.rpy\n"},
             {"orientation = [1, x, 0, 0]; rpy = [0, 0, 0];", config_util_get_quat,
              "Error: key \"calibration.s.orientation\" (\"x\") did not cast properly to double\n"
              "WARNING: Config: cast error parsing double array calibration.s.orientation\n"},
             {"angleaxis { }", config_util_get_quat, ""},
             {"position = [1, 2];", config_util_get_pos,
              "WARNING: Config: only read 2 of 3 values for double array\n"
              "         calibration.s.position\n"},
             {"position = [1, 2]; rpy = [0, 0, 0];", config_util_get_matrix,
              "WARNING: Config: only read 2 of 3 values for double array\n"
              "         calibration.s.position\n"},
         }) {
        const ConfigPtr config = parsed(std::string("calibration { s { ") + row.entry + " } }");
        // Sixteen doubles hold the largest of the three results. The comparison below also shows
        // that values read before the error, such as the 1 and 2 of a short position, are not
        // copied out.
        Mat4 out = untouched_matrix();
        int result = 0;
        const Output output = capture([&] { result = row.lookup(config.get(), "s", out.data()); });
        EXPECT_EQ(result, -1) << row.entry;
        EXPECT_EQ(out, untouched_matrix()) << row.entry;
        EXPECT_EQ(output.err, row.errors) << row.entry;
    }
}

// The sensor name becomes part of a dotted key, so a dot in it steps into a nested container. A
// fourth position value is ignored.
TEST(Calibration, DottedAndLongSensorNames) {
    const ConfigPtr config =
        parsed("calibration { cams { front { position = [1, 2, 3, 4]; } } }");
    std::array<double, 3> pos{};
    ASSERT_EQ(config_util_get_pos(config.get(), "cams.front", pos.data()), 0);
    EXPECT_EQ(pos, (std::array<double, 3>{1, 2, 3}));

    // Longer than the 255 characters the parser allows in a word, so the entry is made with the
    // setter, which also has to create its container. The setter returns 1 on success, where the
    // lookups return 0.
    const std::string name(5000, 'n');
    const double position[] = {4, 5, 6};
    const double orientation[] = {1, 0, 0, 0};
    ASSERT_EQ(config_set_double_array(config.get(), ("calibration." + name + ".position").c_str(),
                                      position, 3),
              1);
    ASSERT_EQ(config_set_double_array(config.get(),
                                      ("calibration." + name + ".orientation").c_str(),
                                      orientation, 4),
              1);
    Mat4 matrix;
    ASSERT_EQ(config_util_get_matrix(config.get(), name.c_str(), matrix.data()), 0);
    EXPECT_EQ(matrix, (Mat4{1, 0, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1}));
}

}  // namespace
