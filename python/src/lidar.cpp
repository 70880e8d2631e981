// The vehicle configuration, lidar calibrations and packets, cameras and
// the sweeps of a log's lidar, placed as the tool's points command places
// them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "binding.h"
#include "camera.h"
#include "config_util.h"
#include "lidar_calibration.h"
#include "lidar_session.h"
#include "rotations.h"
#include "sweep_source.h"

namespace ostrel::python {
namespace {

// The handle Python holds on a parsed configuration. Copies of it share one Config, which
// config_free releases when the last copy goes, so text pointers read out of the Config are copied
// before they reach Python.
struct PyConfig {
    std::shared_ptr<Config> config;
    std::string name;
};

PyConfig config_from_file(const py::object &file) {
    const std::string path = path_of(file);
    // path_of calls into Python's os module and needs the GIL, so the path is already a
    // std::string when the GIL is dropped. The lambda must go on touching no Python object.
    return without_gil([&] {
        ConfigPtr config = load_config(path);
        // release() makes the ConfigPtr give up the pointer, so that the shared_ptr is its one
        // owner and config_free runs once.
        return PyConfig{std::shared_ptr<Config>(config.release(), config_free), path};
    });
}

// Parses from memory by wrapping the text in a stdio stream, since the parser reads a FILE. The
// name goes to the parser and is kept as the handle's name, where config_from_file keeps the path.
PyConfig config_from_text(const std::string &text, const std::string &name) {
    return without_gil([&] {
        // The stream reads the string's own buffer, so `text` must stay alive and unchanged until
        // fclose. The const_cast serves the C signature; mode "r" does not write to the buffer.
        FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (file == nullptr) throw Failure("cannot read the configuration text");
        Config *config = config_parse_file(file, name.c_str());
        // Closed ahead of the null test, so a failed parse releases the stream as well.
        std::fclose(file);
        if (config == nullptr) throw Failure("cannot parse the configuration " + name);
        return PyConfig{std::shared_ptr<Config>(config, config_free), name};
    });
}

// A value's query failed: KeyError for a missing key, ValueError for a
// value of another type or a section.
[[noreturn]] void query_failed(const PyConfig &c, const std::string &key, const char *type) {
    // The missing key is tested first, because the text query below would fail for it too and the
    // caller would get a ValueError in place of the KeyError.
    if (!config_has_key(c.config.get(), key.c_str())) throw py::key_error(key);
    const char *text = nullptr;
    // Here the key is known to exist, so a failure means there is no text to quote in the message.
    if (config_get_str(c.config.get(), key.c_str(), &text) != 0)
        throw py::value_error(key + " is a section or holds no value, not " + type);
    // For a key "a.b" holding "x" and asked for by get_int, the message reads: a.b ('x') is not an
    // integer.
    throw py::value_error(key + " ('" + text + "') is not " + type);
}

// Runs one of the C queries, which return 0 on success and write through the pointer, and casts
// the result to a Python object. `type` is the noun phrase that ends the error message, such as
// "an integer".
template <typename T>
py::object scalar(const PyConfig &c, const std::string &key, const py::object &fallback, const char *type,
                  int (*get)(const Config *, const char *, T *)) {
    // The fallback stands in for a missing key and not for a bad value: a key that is present but
    // does not convert still raises. None means that no fallback was given, so passing
    // default=None explicitly also ends in KeyError.
    if (!fallback.is_none() && !config_has_key(c.config.get(), key.c_str())) return fallback;
    T value{};
    if (get(c.config.get(), key.c_str(), &value) != 0) query_failed(c, key, type);
    return py::cast(value);
}

// Every value of the key, converted; a ValueError quotes the first value
// that does not convert, as `converts` tells.
template <typename T>
std::vector<T> values(const PyConfig &c, const std::string &key, const char *types, const char *type,
                      int (*get)(const Config *, const char *, T *, int), bool (*converts)(const char *)) {
    // A negative length is the query's failure and goes to query_failed. Zero is a valid answer
    // and gives an empty vector.
    const int n = config_get_array_len(c.config.get(), key.c_str());
    if (n < 0) query_failed(c, key, types);
    std::vector<T> out(static_cast<size_t>(n));
    // The getter returns how many values it converted, so anything but n is a failure. An empty
    // list skips the call, as it has nothing to convert.
    if (n > 0 && get(c.config.get(), key.c_str(), out.data(), n) != n) {
        // The values are read again as texts to find the culprit: for "1", "x", "3" asked for as
        // integers, the message quotes x. The pointers start as null, so an entry the query leaves
        // unfilled is skipped by the test in the loop.
        std::vector<const char *> texts(static_cast<size_t>(n));
        config_get_str_array(c.config.get(), key.c_str(), texts.data(), n);
        for (const char *text : texts)
            if (text != nullptr && !converts(text)) throw py::value_error(key + " ('" + text + "') is not " + type);
        // Reached when no text was singled out, so the key is reported through the scalar text
        // query instead.
        query_failed(c, key, types);
    }
    return out;
}

// Whether a text converts as the configuration's queries convert it:
// leading white space allowed, leftover text not.
bool converts_to_int(const char *text) {
    // Base 0 takes the prefix into account: "0x1F" and "010" convert, as 31 and 8. "12 " fails
    // because `end` stops at the space, and an empty text fails because `end` has not moved from
    // the start.
    char *end = nullptr;
    std::strtoll(text, &end, 0);
    return end != text && *end == '\0';
}
// strtod also takes exponents, "inf" and "nan", and its decimal point follows the process's C
// locale. In the "C" locale "1,5" fails, since `end` stops at the comma.
bool converts_to_double(const char *text) {
    char *end = nullptr;
    std::strtod(text, &end);
    return end != text && *end == '\0';
}
// The predicate for get_strs, where a text needs no conversion. It singles out no value, so a
// failure there falls through to query_failed in values().
bool converts_to_text(const char *) { return true; }

// The pose a sensor is placed with: a Pose, a row of log.poses(), or None
// for the vehicle at the origin (the body frame).
tvktypes_pose_t pose_of(const py::object &pose) {
    // Starts from the identity, which is the answer for None; for a given pose just the position
    // and orientation are overwritten below.
    tvktypes_pose_t out = identity_pose();
    if (pose.is_none()) return out;
    // Tries an attribute first and then an index, which covers both objects with members and rows
    // of a numpy structured array, whose fields are reached by name in brackets. The return type
    // converts lists, integers and strided arrays to contiguous doubles, as the copies below
    // require.
    const auto member = [&](const char *name) -> py::array_t<double, py::array::c_style | py::array::forcecast> {
        if (py::hasattr(pose, name)) return py::object(pose.attr(name));
        return py::object(pose[name]);
    };
    const auto position = member("position");
    const auto orientation = member("orientation");
    // size() counts elements whatever the shape, so a 1 x 3 position passes. The check has to come
    // before the copies, which read exactly 3 and 4 doubles.
    if (position.size() != 3 || orientation.size() != 4)
        throw py::value_error("a pose needs 3 numbers of position and 4 of orientation (w, x, y, z)");
    std::copy(position.data(), position.data() + 3, out.position);
    std::copy(orientation.data(), orientation.data() + 4, out.orientation);
    return out;
}

// Reads the 16 numbers row by row, so m[4 * r + c] becomes element [r, c]; m[7] is row 1, column
// 3. The copy matters because the callers pass arrays on their own stack.
py::array_t<double> matrix_of(const double m[16]) { return array_copy(m, {4, 4}); }

// Shares one decoding table among its copies, as PyConfig does for a Config.
struct PyCalibration {
    std::shared_ptr<velodyne_calib_t> calib;
};

// Takes the calibration over from its unique owner; the shared_ptr then frees it with the same
// CalibrationFree deleter.
PyCalibration calibration_of(CalibrationPtr calib) {
    return {std::shared_ptr<velodyne_calib_t>(calib.release(), CalibrationFree{})};
}

// Describes velodyne_sample to numpy as it lies in memory, so decode_packet can hand over its
// vector without converting it. Offsets and item size come from the compiler and follow the
// struct, padding included, but the format strings do not: a member that changes type needs its
// format changed here too.
py::dtype sample_dtype() {
    using S = velodyne_sample;
    return structured_dtype({{"xyz", "(3,)<f8", offsetof(S, xyz)},
                             {"raw_range", "<f8", offsetof(S, raw_range)},
                             {"range", "<f8", offsetof(S, range)},
                             {"block_azimuth", "<f8", offsetof(S, block_azimuth)},
                             {"azimuth", "<f8", offsetof(S, azimuth)},
                             {"elevation", "<f8", offsetof(S, elevation)},
                             {"intensity", "<f8", offsetof(S, intensity)},
                             {"physical", "<i4", offsetof(S, physical)},
                             {"logical", "<i4", offsetof(S, logical)}},
                            sizeof(S));
}

// Follows the same rule as sample_dtype: numpy reads the struct's bytes directly, so each format
// must match the type of its member.
py::dtype laser_row_dtype() {
    using L = velodyne_laser_calib;
    return structured_dtype({{"azimuth_offset", "<f8", offsetof(L, azimuth_offset)},
                             {"elevation", "<f8", offsetof(L, elevation)},
                             {"lateral_offset", "<f8", offsetof(L, lateral_offset)},
                             {"range_offset", "<f8", offsetof(L, range_offset)},
                             {"range_gain", "<f8", offsetof(L, range_gain)}},
                            sizeof(L));
}

// Builds the dtype of the packed point records from kPointFields, so the table alone decides
// names, order and widths.
py::dtype point_dtype() {
    std::vector<FieldOf> fields;
    size_t offset = 0;
    for (const PointField &field : kPointFields) {
        // A field of kind 'u' with 2 bytes becomes "<u2", and any other kind is taken as a float,
        // so 4 bytes give "<f4".
        fields.push_back({field.name, std::string("<") + (field.kind == 'u' ? 'u' : 'f') + std::to_string(field.bytes),
                          offset});
        // Fields follow each other without padding: widths of 4, 4 and 2 bytes would get offsets
        // 0, 4 and 8. Their sum must fit in kBinaryPointBytes, the item size given below.
        offset += static_cast<size_t>(field.bytes);
    }
    return structured_dtype(fields, kBinaryPointBytes);
}

// One dtype for the module attribute and the sweeps, built on the first call. It is held by a
// pointer that is not deleted, because a static py::dtype would be destroyed at process exit, when
// the interpreter may already be gone.
const py::dtype &points_dtype() {
    static const py::dtype *dtype = new py::dtype(point_dtype());
    return *dtype;
}

// Checks the packet's length and block kinds, decodes it into a vector sized for a full packet,
// and gives that vector to a numpy array. The checks come first so that malformed data ends in a
// ValueError that says what is wrong and not in a short result.
py::array decode_packet(const py::bytes &packet, const PyCalibration *calibration) {
    const std::string_view data = packet;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    // Capped before the cast to int. Without the cap, a size of 4294967296 + 1206 bytes would
    // typically narrow to 1206 and pass the length check; with it, the size becomes INT32_MAX and
    // is refused.
    const int length = static_cast<int>(std::min<size_t>(data.size(), INT32_MAX));
    if (length != kPacketBytes)
        throw py::value_error("a lidar packet has " + std::to_string(kPacketBytes) + " bytes, not " +
                              std::to_string(data.size()));
    // The result is the index of the first unknown block, or negative when there is none, so block
    // 0 has to count as a failure too.
    if (const int block = first_unknown_block(bytes, length); block >= 0)
        throw py::value_error("block " + std::to_string(block) + " of the packet is neither an upper nor a lower block");
    // The default table is made once, on the first call that gets this far, and then shared by
    // later calls. Like the dtypes, it is not destroyed at exit.
    static const PyCalibration *fallback = new PyCalibration(calibration_of(make_calibration()));
    const velodyne_calib_t &calib = *(calibration ? calibration : fallback)->calib;
    std::vector<velodyne_sample> samples(kReturnsPerPacket);
    {
        // The loop works on C++ memory and on the buffer of the bytes object, which is immutable
        // and kept alive by the caller's argument, so it needs no GIL.
        py::gil_scoped_release release;
        velodyne_decoder decoder;
        velodyne_decoder_init(&calib, &decoder, bytes, length);
        size_t n = 0;
        while (n < samples.size() && velodyne_decoder_next(&calib, &decoder, &samples[n]) == 0) ++n;
        // The decoder may stop before the vector is full, so the entries it did not fill are cut
        // off and do not reach Python as zero rows.
        samples.resize(n);
    }
    static const py::dtype *dtype = new py::dtype(sample_dtype());
    // The vector moves into the array's capsule, so the samples live as long as the array and are
    // not copied.
    return array_owning(std::move(samples), *dtype, sizeof(velodyne_sample));
}

// Keeps the section beside the model because width, height and channel are answered from the
// section, and the geometry from the model.
struct PyCamera {
    std::string name;
    CameraSection section;
    CameraPtr model;
};

using Points = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Rows of `columns` numbers; a single row may be given flat.
size_t rows_of(const Points &points, py::ssize_t columns, const char *what) {
    // A flat array counts as one row just when its length equals `columns`: shape (3,) is one
    // point for project, while shape (6,) is refused. Shape (0, 3) passes as zero rows.
    if (points.ndim() == 1 && points.shape(0) == columns) return 1;
    if (points.ndim() != 2 || points.shape(1) != columns)
        throw py::value_error(std::string(what) + " must be an N x " + std::to_string(columns) + " array");
    return static_cast<size_t>(points.shape(0));
}

// Projects row by row into arrays allocated up front. Allocation and pointer access need the GIL,
// so they come before the release, and the loop then writes plain memory.
py::tuple project(const PyCamera &camera, const Points &points, bool distort) {
    const size_t n = rows_of(points, 3, "points");
    py::array_t<double> pixels({static_cast<py::ssize_t>(n), py::ssize_t{2}});
    py::array_t<double> depth(static_cast<py::ssize_t>(n));
    // The Points type guarantees contiguous rows of doubles, which the pointer arithmetic relies
    // on: point 2 is read from in[6] to in[8] and written to uv[4], uv[5] and d[2].
    const double *in = points.data();
    double *uv = pixels.mutable_data();
    double *d = depth.mutable_data();
    {
        py::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) {
            // A point the model cannot project gets NaN in both pixel coordinates and in the
            // depth, so row i of the results still belongs to point i.
            if (camtrans_project_point(camera.model.get(), in + 3 * i, distort ? 1 : 0, &uv[2 * i], &uv[2 * i + 1],
                                       &d[i]) != 0)
                uv[2 * i] = uv[2 * i + 1] = d[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    return py::make_tuple(pixels, depth);
}

// The counterpart of project, with the same split between allocation under the GIL and a loop
// without it. Pixel 2 is read from in[4] and in[5], and its ray goes to ray[6] to ray[8].
py::array_t<double> rays(const PyCamera &camera, const Points &pixels) {
    const size_t n = rows_of(pixels, 2, "pixels");
    py::array_t<double> out({static_cast<py::ssize_t>(n), py::ssize_t{3}});
    const double *in = pixels.data();
    double *ray = out.mutable_data();
    {
        py::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) camtrans_pixel_to_ray(camera.model.get(), in[2 * i], in[2 * i + 1], ray + 3 * i);
    }
    return out;
}

// One result of SweepIterator::next. The array owns the sweep's records, so a sweep stays readable
// after the iterator has moved on.
struct PySweep {
    uint64_t index;
    int64_t time;
    double seconds;
    py::array points;
};

// Reports a bad name as a Failure with the usage status, so it has to be called inside
// translating() or without_gil(), which turn it into ostrel.UsageError.
Frame frame_of(const std::string &name) {
    if (name == "local") return Frame::local;
    if (name == "body") return Frame::body;
    if (name == "sensor") return Frame::sensor;
    throw Failure("frame: '" + name + "' is not one of local, body, sensor", kExitUsage);
}

// The sweeps of a log, read without the GIL. The configuration and the
// calibration it was given are kept alive with it by the binding.
class SweepIterator {
public:
    // Takes over the session and gives the window to one of two places: the sweep source when
    // whole sweeps are wanted, or the replay options when the packets themselves are to be
    // limited.
    SweepIterator(std::unique_ptr<LidarSession> session, bool whole, const TimeWindow &window)
        : session_(std::move(session)) {
        // Here the replay options keep the window they came with, and the source picks sweeps by
        // the window. A sweep that starts just before the window's end therefore runs on past it.
        if (whole)
            source_ = std::make_unique<SweepSource>(*session_, window);
        else {
            // Set before the source is built, because this constructor form of the source takes no
            // window and the session is what carries it.
            session_->replay_options.window = window;
            source_ = std::make_unique<SweepSource>(*session_);
        }
    }

    // Reads the next sweep without the GIL, then wraps its records as a numpy array. The end of
    // the log becomes StopIteration, and a Failure becomes the matching ostrel exception.
    PySweep next() {
        // Tries the lock and does not wait for it. The thread inside next() holds busy_ and needs
        // the GIL to come back from without_gil, so waiting here with the GIL held would deadlock
        // both threads.
        std::unique_lock lock(busy_, std::try_to_lock);
        if (!lock) throw py::value_error("the iterator is already running on another thread");
        std::optional<Sweep> sweep = without_gil([&] { return source_->next(); });
        if (!sweep) throw py::stop_iteration();
        const uint64_t index = sweep->index;
        const int64_t time = sweep->time;
        const double seconds = sweep->seconds;
        // The records move into the array uncopied, and its length is their size in bytes divided
        // by kBinaryPointBytes. When the array dies, the buffer goes to give_back_sweep_buffer
        // instead of simply being freed.
        return {index, time, seconds,
                array_owning(std::move(sweep->records), points_dtype(), kBinaryPointBytes, give_back_sweep_buffer)};
    }

    // Makes a new dict on each call, so one taken earlier is a snapshot that does not change as
    // the replay goes on.
    py::dict counts() const {
        const ReplayCounts &c = source_->counts();
        py::dict out;
        out["packets"] = c.packets;
        out["placed_packets"] = c.placed_packets;
        out["before_first_pose"] = c.before_first_pose;
        out["after_last_pose"] = c.after_last_pose;
        out["in_pose_gaps"] = c.in_pose_gaps;
        out["bad_packets"] = c.bad_packets;
        out["returns"] = c.returns;
        out["no_echo"] = c.no_echo;
        out["too_near"] = c.too_near;
        out["points"] = c.points;
        out["sweeps"] = c.sweeps;
        out["poses"] = c.poses;
        return out;
    }

private:
    // Must stay declared before source_, which is built on it: members are destroyed in reverse
    // order, so the source goes while its session still exists.
    std::unique_ptr<LidarSession> session_;
    std::unique_ptr<SweepSource> source_;
    // Held for the whole of next(), including the part without the GIL, where another Python
    // thread could otherwise enter the same source.
    std::mutex busy_;
};

// Turns the Python arguments into LidarOptions under the GIL, then opens the session and builds
// the iterator without it. Arguments are checked before the session is opened, so a bad one fails
// early.
std::unique_ptr<SweepIterator> sweeps(const Log &log, const py::object &config, const std::string &frame,
                                      const std::string &pose, const py::object &calibration,
                                      const std::string &sensor, const py::object &start, const py::object &end,
                                      bool whole, const std::string &lidar_channel, const std::string &pose_channel,
                                      double min_range, const py::object &threads) {
    // Catches the Failures of the argument checks. One thrown in the inner without_gil block has
    // already become a Python exception there and passes through unchanged.
    return translating([&] {
        // Called for its check alone: it raises ValueError when the log has been closed. The
        // session gets the log's path and not its open file.
        log.open_bounds();
        LidarOptions options;
        options.log = log.path;
        options.sensor = sensor;
        options.lidar_channel = lidar_channel;
        options.pose_channel = pose_channel;
        if (pose != "interpolate" && pose != "latest")
            throw Failure("pose: '" + pose + "' is not one of interpolate, latest", kExitUsage);
        options.pose = pose;
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused together with negative numbers.
        if (!(min_range >= 0)) throw Failure("min_range: must be 0 or more metres", kExitUsage);
        options.min_range = min_range;
        // None leaves options.jobs at its default. The range is checked on the long, before the
        // cast to unsigned could turn -1 into a huge count.
        if (!threads.is_none()) {
            const long n = threads.cast<long>();
            if (n < 1 || n > 1024) throw Failure("threads: from 1 to 1024", kExitUsage);
            options.jobs = static_cast<unsigned>(n);
        }
        options.unit = log.unit;
        // A Config object is passed on as a borrowed pointer, anything else as a path in the
        // options, with the pointer left null. The borrowed Config must outlive the iterator,
        // which the keep_alive on the binding sees to.
        const Config *loaded_config = nullptr;
        if (py::isinstance<PyConfig>(config))
            loaded_config = config.cast<const PyConfig &>().config.get();
        else
            options.config = path_of(config);
        // Works like the configuration, with a third case: for None both the pointer and the path
        // stay unset.
        const velodyne_calib_t *loaded_calibration = nullptr;
        if (py::isinstance<PyCalibration>(calibration))
            loaded_calibration = calibration.cast<const PyCalibration &>().calib.get();
        else if (!calibration.is_none())
            options.calibration = path_of(calibration);
        const Frame chosen_frame = frame_of(frame);
        // The times are parsed here, where Python objects may be touched, but resolved only once
        // the session is open, because a form such as "end-2s" depends on the log's last time.
        const auto first = time_point_of(start, log.unit, "start");
        const auto last = time_point_of(end, log.unit, "end");
        return without_gil([&] {
            auto session = std::make_unique<LidarSession>(options, chosen_frame, loaded_config, loaded_calibration);
            // A side whose argument was None keeps the window's default. The others are resolved
            // against the bounds of the session just opened.
            TimeWindow window;
            if (first) window.start = first->resolve(session->bounds.first_time, session->bounds.last_time);
            if (last) window.end = last->resolve(session->bounds.first_time, session->bounds.last_time);
            return std::make_unique<SweepIterator>(std::move(session), whole, window);
        });
    });
}

}  // namespace

// Registers the types and functions of this part of the module. Config and Calibration come before
// the functions that take them, and SweepIterator before log.sweeps, so that pybind11 can show
// their Python names in the generated signatures.
void add_lidar(py::module_ &m, py::class_<Log> &log_class) {
    // The same dtype object that SweepIterator::next builds its arrays with, so the two cannot
    // drift apart.
    m.attr("POINT_DTYPE") = points_dtype();

    py::class_<PyConfig>(m, "Config", "A vehicle configuration: typed queries by dotted key, and sensor placement.")
        .def(py::init(&config_from_file), py::arg("path"),
             "Parses the file; ostrel.Error when it cannot be read or parsed (the parser prints its message).")
        .def_static("parse", &config_from_text, py::arg("text"), py::arg("name") = "<text>",
                    "Parses configuration text; `name` labels the parser's messages.")
        .def_readonly("name", &PyConfig::name, "The path or the name it was parsed under.")
        .def(
            "has", [](const PyConfig &c, const std::string &key) { return config_has_key(c.config.get(), key.c_str()) == 1; },
            py::arg("key"), "Whether the key names a value or a section.")
        .def("__contains__",
             [](const PyConfig &c, const std::string &key) { return config_has_key(c.config.get(), key.c_str()) == 1; })
        .def(
            "subkeys",
            [](const PyConfig &c, const std::string &key) {
                // The call returns a null-terminated array that must be freed here, or null for a
                // missing section. The names are copied into strings before config_str_array_free
                // releases them.
                char **names = config_get_subkeys(c.config.get(), key.c_str());
                if (names == nullptr) throw py::key_error(key);
                std::vector<std::string> out;
                for (char **name = names; *name != nullptr; ++name) out.emplace_back(*name);
                config_str_array_free(names);
                return out;
            },
            py::arg("key") = "", "The names of a section's children, in order ('' for the top level); KeyError when missing.")
        .def(
            "get_int",
            [](const PyConfig &c, const std::string &key, const py::object &fallback) {
                return scalar<int>(c, key, fallback, "an integer", config_get_int);
            },
            py::arg("key"), py::arg("default") = py::none(),
            "The key's first value as an int; `default` when given and the key is missing, else KeyError; "
            "ValueError for a value that is not an integer.")
        .def(
            "get_float",
            [](const PyConfig &c, const std::string &key, const py::object &fallback) {
                return scalar<double>(c, key, fallback, "a number", config_get_double);
            },
            py::arg("key"), py::arg("default") = py::none(), "The key's first value as a float; as get_int.")
        .def(
            "get_bool",
            [](const PyConfig &c, const std::string &key, const py::object &fallback) {
                // Spelled out and not sent through scalar(), because the C query writes an int and
                // scalar would give Python 0 or 1 where a bool is due. The fallback follows the
                // same rule as there.
                if (!fallback.is_none() && !config_has_key(c.config.get(), key.c_str())) return fallback;
                int value = 0;
                if (config_get_boolean(c.config.get(), key.c_str(), &value) != 0) query_failed(c, key, "a boolean");
                return py::object(py::bool_(value != 0));
            },
            py::arg("key"), py::arg("default") = py::none(),
            "The key's first value as a bool (y, yes, true, n, no, false, 1, 0); as get_int.")
        .def(
            "get_str",
            [](const PyConfig &c, const std::string &key, const py::object &fallback) {
                if (!fallback.is_none() && !config_has_key(c.config.get(), key.c_str())) return fallback;
                // Points at text held by the Config, so it is not freed here. py::str copies it,
                // decoding it as UTF-8, and raises when the bytes are not valid UTF-8.
                const char *value = nullptr;
                if (config_get_str(c.config.get(), key.c_str(), &value) != 0) query_failed(c, key, "a text");
                return py::object(py::str(value));
            },
            py::arg("key"), py::arg("default") = py::none(), "The key's first value as text; as get_int.")
        .def(
            "get_ints",
            [](const PyConfig &c, const std::string &key) {
                // The plural is for failures of the whole key, the singular for the one value that
                // the message quotes.
                const std::vector<int> v = values<int>(c, key, "integers", "an integer", config_get_int_array, converts_to_int);
                // The copy gives numpy its own memory, since the vector ends with this call. An
                // empty list gives an array of shape (0,).
                return array_copy(v.data(), {static_cast<py::ssize_t>(v.size())});
            },
            py::arg("key"), "Every value of the key as an int32 array; KeyError, ValueError as get_int.")
        .def(
            "get_floats",
            [](const PyConfig &c, const std::string &key) {
                const std::vector<double> v = values<double>(c, key, "numbers", "a number", config_get_double_array, converts_to_double);
                return array_copy(v.data(), {static_cast<py::ssize_t>(v.size())});
            },
            py::arg("key"), "Every value of the key as a float64 array; as get_ints.")
        .def(
            "get_strs",
            [](const PyConfig &c, const std::string &key) {
                // The pointers are borrowed from the Config, so the texts are copied into strings
                // before they leave this function.
                const std::vector<const char *> v = values<const char *>(c, key, "texts", "a text", config_get_str_array, converts_to_text);
                return std::vector<std::string>(v.begin(), v.end());
            },
            py::arg("key"), "Every value of the key as a list of str; as get_ints.")
        .def(
            "sensor_transform",
            [](const PyConfig &c, const std::string &name) {
                double m[16];
                if (config_util_get_matrix(c.config.get(), name.c_str(), m) != 0)
                    throw py::key_error("the configuration has no usable calibration." + name +
                                        " (a position and an orientation)");
                return matrix_of(m);
            },
            py::arg("name"),
            "The 4x4 matrix of calibration.NAME: from the sensor's frame into the frame its relative_to names.")
        .def(
            "sensor_to_local",
            [](const PyConfig &c, const std::string &name, const py::object &pose) {
                // Read first, so a malformed pose is reported as ValueError before the sensor's
                // name is looked at.
                const tvktypes_pose_t p = pose_of(pose);
                // The lambda, called on the spot, limits the try to the constructor, so that just
                // a Failure from looking up the sensor becomes KeyError. It also lets `placement`
                // be initialised directly with the result.
                SensorPlacement placement = [&] {
                    try {
                        return SensorPlacement(c.config.get(), name);
                    } catch (const Failure &e) {
                        throw py::key_error(e.what());
                    }
                }();
                double m[16];
                placement.local_T_sensor(p, m);
                return matrix_of(m);
            },
            py::arg("name"), py::arg("pose") = py::none(),
            "The 4x4 local_T_sensor of calibration.NAME for the vehicle pose (a Pose, a row of log.poses(), or "
            "None for the body frame); KeyError when the entry or what its relative_to names cannot give a matrix.")
        .def("__repr__", [](const PyConfig &c) { return "<ostrel.Config " + py::repr(py::str(c.name)).cast<std::string>() + ">"; });

    py::class_<PyCalibration>(m, "Calibration", "A 64-laser lidar calibration, precomputed for decoding.")
        .def_static(
            "default", [] { return calibration_of(make_calibration()); }, "The library's default table.")
        .def_static(
            "load",
            [](const py::object &file) {
                const std::string path = path_of(file);
                // Loading and building run without the GIL, and a Failure from either comes out as
                // ostrel.Error with its message.
                return without_gil([&] { return calibration_of(make_calibration(load_calibration_file(path))); });
            },
            py::arg("path"),
            "A calibration file, in either form the tool reads: the library's calibration dump or the maker's "
            "db.xml; ostrel.Error naming the line for a malformed one.")
        .def_property_readonly(
            "lasers",
            [](const PyCalibration &c) {
                static const py::dtype *dtype = new py::dtype(laser_row_dtype());
                // A copy of the 64 rows, which the array then owns. Writing to it from Python does
                // not change the calibration used for decoding, and the array may outlive the
                // Calibration.
                std::vector<velodyne_laser_calib> rows(c.calib->lasers, c.calib->lasers + 64);
                return array_owning(std::move(rows), *dtype, sizeof(velodyne_laser_calib));
            },
            "The 64 lasers' rows, by physical index: azimuth_offset, elevation (radians), lateral_offset, "
            "range_offset (metres), range_gain.")
        .def_property_readonly(
            "logical_to_physical",
            [](const PyCalibration &c) { return array_copy(c.calib->logical_to_physical, {64}); },
            "The physical lasers by rising elevation.");

    m.def(
        "pose_matrix",
        [](const Points &orientation, const Points &position) {
            // Counts elements as pose_of does, so nested shapes pass; the conversion below reads 4
            // and 3 doubles through bare pointers.
            if (orientation.size() != 4 || position.size() != 3)
                throw py::value_error("a pose needs 4 numbers of orientation (w, x, y, z) and 3 of position");
            double m[16];
            rot_quat_pos_to_matrix(orientation.data(), position.data(), m);
            return matrix_of(m);
        },
        py::arg("orientation"), py::arg("position"), "The 4x4 matrix of a rotation and a translation.");
    // pybind11 passes None to a pointer parameter as nullptr, which decode_packet takes as the
    // request for its default table.
    m.def(
        "decode_packet", [](const py::bytes &data, const PyCalibration *calibration) { return decode_packet(data, calibration); },
        py::arg("data"), py::arg("calibration") = nullptr,
        "The returns of one 1206-byte lidar packet as a structured array (xyz in the sensor frame, raw_range, "
        "range, block_azimuth, azimuth, elevation, intensity, physical, logical), with the calibration or the "
        "default table; ValueError for a packet of another length or with an unknown block.");

    py::class_<PyCamera>(m, "Camera", "A camera of the configuration, as the library models it.")
        .def_static(
            "from_config",
            [](const PyConfig &config, const std::string &name, const py::object &pose) {
                // Stays outside translating because it raises Python exceptions of its own, such
                // as ValueError for a wrong number of elements.
                const tvktypes_pose_t p = pose_of(pose);
                // A Failure from the section, the placement or the model becomes an ostrel
                // exception here, whereas Config.sensor_to_local turns a failed placement into
                // KeyError.
                return translating([&] {
                    auto camera = std::make_unique<PyCamera>();
                    camera->name = name;
                    camera->section = camera_section(config.config.get(), name);
                    const SensorPlacement placement(config.config.get(), name);
                    double local_T_camera[16];
                    placement.local_T_sensor(p, local_T_camera);
                    // Needs both halves: the section read from cameras.NAME and the matrix that
                    // places calibration.NAME for the pose. With no pose that matrix is computed
                    // from the identity, so the camera stands in the body frame.
                    camera->model = make_camera(camera->section, local_T_camera);
                    return camera;
                });
            },
            py::arg("config"), py::arg("name"), py::arg("pose") = py::none(),
            "The camera of the section cameras.NAME, placed by calibration.NAME (z forward, x right, y down) "
            "for the vehicle pose, or in the body frame when pose is None; ostrel.Error naming the key that is "
            "missing or unusable.")
        .def_readonly("name", &PyCamera::name)
        .def_property_readonly("width", [](const PyCamera &c) { return c.section.width; })
        .def_property_readonly("height", [](const PyCamera &c) { return c.section.height; })
        .def_property_readonly("channel", [](const PyCamera &c) { return c.section.channel; },
                               "The image channel its section names, or '' for the first carrying images.")
        .def_property_readonly(
            "position",
            [](const PyCamera &c) {
                // The model writes into a stack array, so the result is copied into a new numpy
                // array; orientation and projection do the same.
                double p[3];
                camtrans_get_position(c.model.get(), p);
                return array_copy(p, {3});
            },
            "The camera centre in the frame it was placed in.")
        .def_property_readonly(
            "orientation",
            [](const PyCamera &c) {
                double q[4];
                camtrans_get_orientation(c.model.get(), q);
                return array_copy(q, {4});
            },
            "The quaternion w, x, y, z turning camera-frame vectors into that frame.")
        .def_property_readonly(
            "projection",
            [](const PyCamera &c) {
                // The 12 numbers become 3 rows of 4, so p[4 * r + c] is element [r, c] and p[3],
                // p[7] and p[11] form the last column.
                double p[12];
                camtrans_get_world_to_cam_matrix(c.model.get(), p);
                return array_copy(p, {3, 4});
            },
            "The 3x4 matrix from homogeneous points to undistorted pixels.")
        .def("project", &project, py::arg("points"), py::arg("distort") = true,
             "Pixels (N x 2) and depths (N) of N x 3 points; distorted through the lens unless distort=False. A point "
             "behind the camera has a negative depth; one at depth 0 gives NaN.")
        .def("rays", &rays, py::arg("pixels"),
             "The viewing rays (N x 3, unit depth, not normalised) through N x 2 distorted pixels.")
        .def("__repr__", [](const PyCamera &c) {
            // A camera "front" of 640 by 480 pixels shows as <ostrel.Camera front 640x480>.
            return "<ostrel.Camera " + c.name + " " + std::to_string(c.section.width) + "x" +
                   std::to_string(c.section.height) + ">";
        });

    // Reading `points` gives the same array object each time and no copy, so changes made through
    // it are seen by later reads.
    py::class_<PySweep>(m, "Sweep", "One revolution of the lidar: its points and when it started.")
        .def_readonly("index", &PySweep::index,
                      "Its number, counted from the first sweep of the log or of the window (start, end).")
        .def_readonly("time", &PySweep::time, "The time of the packet it starts in, in the log's ticks.")
        .def_readonly("seconds", &PySweep::seconds, "The same in seconds from the log's start.")
        .def_readonly("points", &PySweep::points,
                      "Its points as a structured array of POINT_DTYPE: the fields, order and values of the tool's "
                      "point files.")
        .def("__len__", [](const PySweep &s) { return s.points.size(); })
        .def("__repr__", [](const PySweep &s) {
            // The length is the number of records and not of bytes, as the array has one element
            // for each point.
            return "Sweep(index=" + std::to_string(s.index) + ", time=" + std::to_string(s.time) + ", " +
                   std::to_string(s.points.size()) + " points)";
        });

    // The iterator returns itself from __iter__, so a second loop over it goes on where the first
    // one stopped. Starting over takes a new call of log.sweeps().
    py::class_<SweepIterator>(m, "SweepIterator", "The sweeps of a log, in order.")
        .def("__iter__", [](SweepIterator &it) -> SweepIterator & { return it; })
        .def("__next__", &SweepIterator::next)
        .def_property_readonly("counts", &SweepIterator::counts,
                               "What the replay has done so far: packets read, placed and skipped, points, sweeps.");

    // The keep_alive numbers below count the arguments from the log as 1, so 2 is config and 5 is
    // calibration; they tie both to the returned iterator, whose session uses borrowed pointers
    // into them. Moving a parameter means changing these numbers. The log is not tied, as the
    // session is opened from its path.
    log_class.def(
        "sweeps",
        [](const Log &log, const py::object &config, const std::string &frame, const std::string &pose,
           const py::object &calibration, const std::string &sensor, const py::object &start, const py::object &end,
           bool whole, const std::string &lidar_channel, const std::string &pose_channel, double min_range,
           const py::object &threads) {
            return sweeps(log, config, frame, pose, calibration, sensor, start, end, whole, lidar_channel,
                          pose_channel, min_range, threads);
        },
        py::arg("config"), py::arg("frame") = "local", py::arg("pose") = "interpolate",
        py::arg("calibration") = py::none(), py::arg("sensor") = "velodyne", py::arg("start") = py::none(),
        py::arg("end") = py::none(), py::arg("whole") = false, py::arg("lidar_channel") = "",
        py::arg("pose_channel") = "", py::arg("min_range") = 0.5, py::arg("threads") = py::none(),
        py::keep_alive<0, 2>(), py::keep_alive<0, 5>(),
        "The lidar's sweeps, as `ostrel points` places them: config is a Config or a path; frame 'local', "
        "'body' or 'sensor'; pose 'interpolate' or 'latest'; calibration a Calibration, a path or None for the "
        "default table; start and end as for events(). The first and last sweeps are cut where the window "
        "cuts them, unless whole=True: then only the sweeps that start in the window come, each whole, as a "
        "reading of the whole log has them. Placing runs on `threads` threads (default: every one the process "
        "may use), without the GIL.");
}

}  // namespace ostrel::python
