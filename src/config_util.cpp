/*
 * Turns the calibration entries of a configuration into quaternions, positions and 4x4 matrices.
 * Each lookup builds a dotted key, reads a fixed count of numbers into a local buffer and passes
 * them on only once they have all arrived, which is how a failed call leaves the caller's output
 * untouched. The matrix lookup joins orientation and position, and the pose function chains such
 * matrices from sensor to local frame. The code holds no state between calls, so their order is
 * free.
 */
#include "config_util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config_util_internal.h"
#include "rotations.h"

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// "calibration.<sensor>.<field>", allocated; null when memory runs out.
char *calibration_key(const char *sensor, const char *field) {
    static constexpr char kSection[] = "calibration.";
    const size_t section = sizeof kSection - 1;
    const size_t name = std::strlen(sensor);
    const size_t rest = std::strlen(field);
    // The two single bytes are the dot and the terminating zero: "cam" and "rpy" need 12 + 3 + 1 +
    // 3 + 1 = 20. The caller frees the block.
    char *key = static_cast<char *>(std::malloc(section + name + 1 + rest + 1));
    if (key == nullptr) return nullptr;
    std::memcpy(key, kSection, section);
    std::memcpy(key + section, sensor, name);
    key[section + name] = '.';
    std::memcpy(key + section + name + 1, field, rest + 1);
    return key;
}

// Reads the `count` numbers of the entry's `field` into `values`. Returns
// 1 when read, 0 when the key is absent, -1 when it is present without
// `count` numbers (the array query has warned) or memory runs out.
int read_numbers(const Config *config, const char *sensor, const char *field, double *values,
                 int count) {
    char *key = calibration_key(sensor, field);
    if (key == nullptr) return -1;
    int result = 0;
    if (config_has_key(config, key)) {
        // The presence test comes first so that an absent key gives 0, letting the caller try
        // another field, while a short array gives -1.
        result = config_get_double_array(config, key, values, count) == count ? 1 : -1;
    }
    std::free(key);
    return result;
}

void quat_as_written(const double *values, double quat[4]) {
    std::memcpy(quat, values, 4 * sizeof(double));
}

void quat_of_rpy_degrees(const double *values, double quat[4]) {
    const double rpy[3] = {values[0] * kRadiansPerDegree, values[1] * kRadiansPerDegree,
                           values[2] * kRadiansPerDegree};
    rot_roll_pitch_yaw_to_quat(rpy, quat);
}

// The axis is used as written: only a unit axis gives a unit quaternion.
void quat_of_angle_axis(const double *values, double quat[4]) {
    // A rotation by an angle takes the cosine and sine of half of it: pi about (0, 0, 1) gives
    // about (0, 0, 0, 1).
    const double half = values[0] / 2;
    const double s = std::sin(half);
    quat[0] = std::cos(half);
    quat[1] = values[1] * s;
    quat[2] = values[2] * s;
    quat[3] = values[3] * s;
}

// One way to write an orientation. `count` must not exceed 4, the size of the buffer the lookup
// fills, and `to_quat` may read only that many values.
struct OrientationForm {
    const char *field;
    int count;
    void (*to_quat)(const double *values, double quat[4]);
};

// In order of precedence: the first present form wins.
constexpr OrientationForm kOrientationForms[] = {
    {"orientation", 4, quat_as_written},
    {"rpy", 3, quat_of_rpy_degrees},
    {"angleaxis", 4, quat_of_angle_axis},
};

int _config_util_get_quat(const Config *config, const char *sensor, double quat[4]) {
    for (const OrientationForm &form : kOrientationForms) {
        double values[4];
        const int found = read_numbers(config, sensor, form.field, values, form.count);
        if (found == 0) continue;
        // A present but unreadable form ends the search: a bad "orientation" is not replaced by a
        // valid "rpy".
        if (found < 0) return -1;
        form.to_quat(values, quat);
        return 0;
    }
    return -1;
}

}  // namespace

void matrix_multiply_4x4_4x4(const double a[16], const double b[16], double out[16]) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Each sum is stored while later ones still read `a` and `b`, hence the ban on
            // overlap.
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a[4 * i + k] * b[4 * k + j];
            out[4 * i + j] = sum;
        }
    }
}

int config_util_get_quat(const Config *config, const char *sensor, double quat[4]) {
    return _config_util_get_quat(config, sensor, quat);
}

int config_util_get_pos(const Config *config, const char *sensor, double pos[3]) {
    double values[3];
    if (read_numbers(config, sensor, "position", values, 3) != 1) return -1;
    std::memcpy(pos, values, sizeof values);
    return 0;
}

int config_util_get_matrix(const Config *config, const char *sensor, double matrix[16]) {
    double quat[4];
    double pos[3];
    if (config_util_get_quat(config, sensor, quat) != 0) return -1;
    if (config_util_get_pos(config, sensor, pos) != 0) return -1;
    rot_quat_pos_to_matrix(quat, pos, matrix);
    return 0;
}

int config_util_sensor_to_local_with_pose(const Config *config, const char *sensor,
                                          double matrix[16], const tvktypes_pose_t *pose) {
    double local_T_body[16];
    rot_quat_pos_to_matrix(pose->orientation, pose->position, local_T_body);
    double frame_T_sensor[16];
    // Done before the relative_to query, so an entry without a usable position or orientation
    // returns -1 before that query can end the process.
    if (config_util_get_matrix(config, sensor, frame_T_sensor) != 0) return -1;
    char *key = calibration_key(sensor, "relative_to");
    if (key == nullptr) return -1;
    const char *frame = config_get_str_or_fail(config, key);
    std::free(key);
    if (std::strcmp(frame, "body") == 0) {
        matrix_multiply_4x4_4x4(local_T_body, frame_T_sensor, matrix);
        return 0;
    }
    double body_T_frame[16];
    if (config_util_get_matrix(config, frame, body_T_frame) != 0) return -1;
    double body_T_sensor[16];
    matrix_multiply_4x4_4x4(body_T_frame, frame_T_sensor, body_T_sensor);
    // The rightmost matrix acts first. Without rotations, a sensor at (1, 0, 0) in a frame at (0,
    // 2, 0) on a body at (10, 0, 0) ends up at (11, 2, 0).
    matrix_multiply_4x4_4x4(local_T_body, body_T_sensor, matrix);
    return 0;
}
