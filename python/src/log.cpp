// Logs from Python: the summary, events with their decoded records, and
// every pose as one array.
#include <mutex>
#include <unordered_map>

#include "binding.h"
#include "camera.h"
#include "decoded_message.h"
#include "lidar_replay.h"
#include "log_info.h"
#include "log_reader.h"
#include "log_summary.h"
#include "message_type.h"

namespace ostrel::python {

namespace {

// The classes that decode_payload() calls to build its results, held as references to the
// attributes of ostrel._records.
struct Records {
    py::object pose, gps_to_local, image, laser, velodyne;
};
const Records &records() {
    // The import runs on the first call, and if it throws, the static stays unset and the next
    // call tries again. The object is never deleted, so no Python reference is dropped during
    // static destruction, when the interpreter may be gone.
    static const Records *loaded = [] {
        const py::module_ m = py::module_::import("ostrel._records");
        return new Records{m.attr("Pose"), m.attr("GpsToLocal"), m.attr("Image"), m.attr("Laser"),
                           m.attr("Velodyne")};
    }();
    return *loaded;
}

// Copies the memory into a new bytes object, so the source may be freed as soon as this returns.
py::bytes bytes_of(const void *data, size_t size) {
    return {static_cast<const char *>(data), size};
}

// The record a payload holds, as the package's record classes; None for a
// payload of no known type.
py::object decode_payload(std::span<const uint8_t> payload) {
    const DecodedMessage message(payload);
    // The type is tested before the outcome: an unknown type gives None whatever ok() says, and
    // only a payload of a known type can raise Failure.
    if (message.type() == MessageType::unknown) return py::none();
    if (!message.ok())
        throw Failure("the payload does not decode as " + std::string(message_type_name(message.type())));
    const Records &r = records();
    const auto &record = message.record();
    // The arguments are positional, so their order here must match the parameters of the class in
    // ostrel._records.
    if (const auto *p = std::get_if<tvktypes_pose_t>(&record))
        return r.pose(p->timestamp, array_copy(p->position, {3}), array_copy(p->velocity, {3}),
                      array_copy(p->orientation, {4}), array_copy(p->angular_rate, {3}),
                      array_copy(p->acceleration, {3}));
    if (const auto *g = std::get_if<tvktypes_gps_to_local_t>(&record))
        return r.gps_to_local(g->timestamp, array_copy(g->local_position, {3}), array_copy(g->gps_fix, {4}),
                              array_copy(&g->gps_covariance[0][0], {4, 4}));
    if (const auto *i = std::get_if<tvktypes_image_t>(&record))
        return r.image(i->timestamp, i->width, i->height, i->stride, i->pixel_format,
                       bytes_of(i->data, static_cast<size_t>(i->data_size)));
    if (const auto *l = std::get_if<tvktypes_laser_t>(&record))
        return r.laser(l->timestamp, array_copy(l->ranges, {l->range_count}),
                       array_copy(l->intensities, {l->intensity_count}), l->first_angle, l->angle_step);
    // The last alternative is taken without a test. std::get throws if the record holds something
    // else, so a further record type needs its own branch above this line.
    const auto &v = std::get<tvktypes_velodyne_t>(record);
    return r.velodyne(v.timestamp, bytes_of(v.data, static_cast<size_t>(v.data_length)));
}

// Holds Python objects, so an Event must be made, copied and destroyed with the GIL held.
struct Event {
    int64_t number;
    int64_t time;
    py::str channel;
    py::bytes data;
};

// Events of a selection, read a chunk at a time without the GIL.
class EventIterator {
public:
    // The file is opened again by path and the bounds are copied, which lets an iterator outlive
    // the closing of its Log. The members are initialised in the order of their declaration, so
    // file_, bounds_ and channels_ must stay declared above events_.
    EventIterator(const Log &log, ChannelFilter channels, TimeWindow window)
        : file_(log.path), bounds_(log.bounds), channels_(std::move(channels)),
          events_(file_, bounds_, channels_, window, log.unit) {}

    Event next() {
        // The lock is tried and not waited for. A thread that waited here would keep the GIL,
        // while the thread reading a chunk holds busy_ and needs the GIL back to finish, so both
        // would hang.
        std::unique_lock lock(busy_, std::try_to_lock);
        if (!lock) throw py::value_error("the iterator is already running on another thread");
        // Refills once every event of the chunk has been handed out. A selection of 600 events is
        // read as 256, 256 and 88, and the 601st call reads nothing and stops the iteration.
        if (taken_ == chunk_.size()) {
            chunk_.clear();
            taken_ = 0;
            // Runs without the GIL, so only native events may be touched here; the Python objects
            // are made further down.
            without_gil([&] {
                ScanItem item;
                while (chunk_.size() < kChunk && events_.next(item)) chunk_.push_back(std::move(item.event));
            });
            if (chunk_.empty()) throw py::stop_iteration();
        }
        // The pointer leaves its slot, so the chunk no longer holds an event that has been handed
        // out. The channel name and payload are read from the event here, before this local
        // pointer goes away.
        const EventPtr event = std::move(chunk_[taken_++]);
        return {event->event_number, event->timestamp, channel(channel_of(*event)),
                bytes_of(event->data, static_cast<size_t>(event->data_length))};
    }

private:
    // Sets how many events are read for each release of the GIL, and so also how many undelivered
    // events an iterator can hold in memory at once.
    static constexpr size_t kChunk = 256;

    // Channels are few and events many: each name is made once.
    const py::str &channel(std::string_view name) {
        // The lookup takes the view as it is, and a std::string key is built only the first time a
        // name is seen. References to elements of an unordered_map survive a rehash, so the
        // returned one stays good as the map grows.
        auto found = names_.find(name);
        if (found == names_.end()) found = names_.emplace(std::string(name), channel_text(name)).first;
        return found->second;
    }

    LogFile file_;
    LogBounds bounds_;
    ChannelFilter channels_;
    SelectedEvents events_;
    std::vector<EventPtr> chunk_;
    size_t taken_ = 0;
    // Held for the whole of next(), so it guards the chunk, the position in it, the reader and the
    // name cache together.
    std::mutex busy_;
    // The is_transparent tag, together with std::equal_to<>, lets find() accept a string_view.
    // This works because the standard gives a string and a view of the same characters the same
    // hash.
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    std::unordered_map<std::string, py::str, Hash, std::equal_to<>> names_;
};

// A pose with the time of its event, as log.poses() lays them out.
struct PoseRow {
    int64_t time;
    tvktypes_pose_t pose;
};

py::dtype pose_dtype() {
    // Adds the place of the pose within the row to the place of a member within the pose: with the
    // pose at offset 8, a member at offset 16 lands at 24. Taking offsets from the compiler keeps
    // numpy in step with any padding. The format strings do not follow by themselves, so a change
    // of a member's type or length must be repeated here.
    const auto at = [](size_t member) { return offsetof(PoseRow, pose) + member; };
    return structured_dtype({{"time", "<i8", offsetof(PoseRow, time)},
                             {"timestamp", "<i8", at(offsetof(tvktypes_pose_t, timestamp))},
                             {"position", "(3,)<f8", at(offsetof(tvktypes_pose_t, position))},
                             {"velocity", "(3,)<f8", at(offsetof(tvktypes_pose_t, velocity))},
                             {"orientation", "(4,)<f8", at(offsetof(tvktypes_pose_t, orientation))},
                             {"angular_rate", "(3,)<f8", at(offsetof(tvktypes_pose_t, angular_rate))},
                             {"acceleration", "(3,)<f8", at(offsetof(tvktypes_pose_t, acceleration))}},
                            sizeof(PoseRow));
}

Log open_log(const std::string &path, const std::string &time_unit) {
    // The unit is parsed before the log is opened, so a bad unit name is reported without touching
    // the file.
    const TimeUnit unit = translating([&] { return time_unit_of(time_unit); });
    return without_gil([&] { return Log(path, unit); });
}

}  // namespace

py::class_<Log> add_log(py::module_ &m) {
    py::class_<Event>(m, "Event", "One event of a log: its number, time, channel and payload.")
        .def_readonly("number", &Event::number, "The event's number, as the recorder counted.")
        .def_readonly("time", &Event::time, "The event's time in the log's ticks.")
        .def_readonly("channel", &Event::channel,
                      "The channel's name (bytes that are not UTF-8 kept as surrogate escapes).")
        .def_readonly("data", &Event::data, "The payload.")
        .def_property_readonly(
            "type",
            [](const Event &e) {
                // A view into the bytes the event holds, not a copy. The type is worked out again
                // on each read of the property.
                const std::string_view data = e.data;
                return std::string(message_type_name(
                    message_type_of({reinterpret_cast<const uint8_t *>(data.data()), data.size()})));
            },
            "The payload's type by its fingerprint: 'pose', 'gps_to_local', 'image', 'laser', 'velodyne' or "
            "'unknown'.")
        .def(
            "decode",
            [](const Event &e) {
                const std::string_view data = e.data;
                // Keeps the GIL, since decoding ends in building Python objects. Each call builds
                // a new record, so a caller that needs it twice should keep it.
                return translating(
                    [&] { return decode_payload({reinterpret_cast<const uint8_t *>(data.data()), data.size()}); });
            },
            "The payload as the record its fingerprint names (Pose, GpsToLocal, Image, Laser or Velodyne), "
            "or None for a payload of no known type. Raises ostrel.Error when a known payload is damaged.")
        .def("__repr__", [](const Event &e) {
            // Going through repr() matters for names that are not UTF-8: byte 0xFF is held as the
            // lone surrogate U+DCFF, which repr() writes as an escape, so the cast to a UTF-8
            // string succeeds.
            return "Event(number=" + std::to_string(e.number) + ", time=" + std::to_string(e.time) +
                   ", channel=" + py::repr(e.channel).cast<std::string>() + ", " +
                   std::to_string(py::len(e.data)) + " bytes)";
        });

    py::class_<EventIterator>(m, "EventIterator", "The events of a selection, in file order.")
        .def("__iter__", [](EventIterator &it) -> EventIterator & { return it; })
        .def("__next__", &EventIterator::next);

    py::class_<Log> log_class(m, "Log", "An open log; see ostrel.open.");
    log_class
        .def(py::init(&open_log), py::arg("path"), py::arg("time_unit") = "us")
        .def_readonly("path", &Log::path, "The path it was opened with.")
        .def_property_readonly(
            "time_unit", [](const Log &log) { return std::string(time_unit_name(log.unit)); },
            "The unit of the log's integer times.")
        .def_property_readonly(
            "start", [](const Log &log) { return log.open_bounds().first_time; }, "The first event's time.")
        .def_property_readonly(
            "end", [](const Log &log) { return log.open_bounds().last_time; }, "The last event's time.")
        .def(
            "info",
            [](const Log &log, bool fast) {
                // The result is not used; an exception from this call ends info() before the file
                // is opened again.
                log.open_bounds();
                // Reads through a file of its own and hands over the result as JSON text, since
                // text can be made without the GIL while a dict cannot. The json module turns it
                // into Python objects once the GIL is back.
                const std::string text = without_gil([&] {
                    LogFile file(log.path);
                    if (fast) {
                        const LogBounds bounds = find_bounds(file);
                        return bounds_json(log.path, log.unit, file.size(), bounds.first_time, bounds.last_time)
                            .dump();
                    }
                    return summary_json(log.path, log.unit, summarize_log(file, nullptr)).dump();
                });
                return py::module_::import("json").attr("loads")(text);
            },
            py::arg("fast") = false,
            "What `ostrel info --json` prints, as a dict: one pass over the whole log, or with fast=True "
            "only the size and the first and last events.")
        .def(
            "events",
            [](const Log &log, const py::object &channels, const py::object &exclude, const py::object &start,
               const py::object &end) {
                // The arguments are Python objects, so they are all turned into a filter and a
                // window while the GIL is held; only then is the iterator built without it.
                return translating([&] {
                    const LogBounds &bounds = log.open_bounds();
                    ChannelFilter filter;
                    for (const std::string &e : expressions_of(channels, "channels")) filter.include(e);
                    for (const std::string &e : expressions_of(exclude, "exclude")) filter.exclude(e);
                    const TimeWindow window = window_of(start, end, log.unit, bounds);
                    return without_gil([&] { return std::make_unique<EventIterator>(log, std::move(filter), window); });
                });
            },
            py::arg("channels") = py::none(), py::arg("exclude") = py::none(), py::arg("start") = py::none(),
            py::arg("end") = py::none(),
            "The intact events of the channels matching any of `channels` and none of `exclude` (regular "
            "expressions, matched anywhere in the name), from `start` to before `end`, in file order. Times as "
            "the tool takes them: raw ints, '+5s', 'end-2s', ISO-8601 text or a datetime. Damaged stretches "
            "are skipped, as the tool does; the window is found by bisection.")
        .def(
            "poses",
            [](const Log &log, const std::string &channel, const py::object &start, const py::object &end) {
                return translating([&] {
                    const LogBounds &bounds = log.open_bounds();
                    const TimeWindow window = window_of(start, end, log.unit, bounds);
                    std::vector<PoseRow> rows = without_gil([&] {
                        LogFile file(log.path);
                        // Left without expressions, because the channel is picked by `choice` from
                        // each event's name and whether it carries a pose.
                        ChannelFilter all;
                        ChannelChoice choice(channel);
                        SelectedEvents events(file, bounds, all, window, log.unit);
                        std::vector<PoseRow> out;
                        ScanItem item;
                        while (events.next(item)) {
                            const std::span<const uint8_t> payload = payload_of(*item.event);
                            if (!choice.take(channel_of(*item.event), message_type_of(payload) == MessageType::pose))
                                continue;
                            // The row takes the time of the event, while the timestamp inside the
                            // pose is the record's own; the two can differ.
                            PoseRow row{item.event->timestamp, {}};
                            // An event whose payload does not decode is left out without an error,
                            // unlike Event.decode, which raises. The array can therefore have
                            // fewer rows than the channel has events.
                            if (tvktypes_pose_t_decode(payload.data(), 0, static_cast<int>(payload.size()),
                                                       &row.pose) > 0)
                                out.push_back(row);
                        }
                        return out;
                    });
                    // Built on the first call and never deleted, for the same reason as the record
                    // classes. The row size passed below must equal the itemsize of this dtype;
                    // both are sizeof(PoseRow).
                    static const py::dtype *dtype = new py::dtype(pose_dtype());
                    return array_owning(std::move(rows), *dtype, sizeof(PoseRow));
                });
            },
            py::arg("channel") = "", py::arg("start") = py::none(), py::arg("end") = py::none(),
            "Every pose of the pose channel (the first carrying poses, or the first matching `channel`) as one "
            "structured array: time (of the event), then the record's timestamp, position, velocity, "
            "orientation (w, x, y, z), angular_rate and acceleration.")
        .def("close", [](Log &log) { log.file.reset(); }, "Releases the log; iterators already made go on.")
        .def("__enter__", [](Log &log) -> Log & { return log; })
        .def("__exit__", [](Log &log, const py::args &) { log.file.reset(); })
        .def("__repr__", [](const Log &log) {
            return "<ostrel.Log " + py::repr(py::str(log.path)).cast<std::string>() + (log.file ? "" : " closed") +
                   ">";
        });

    m.def(
        "decode",
        [](const py::bytes &payload) {
            const std::string_view data = payload;
            return translating(
                [&] { return decode_payload({reinterpret_cast<const uint8_t *>(data.data()), data.size()}); });
        },
        py::arg("payload"), "A payload as the record its fingerprint names, or None; as Event.decode.");
    m.def(
        "pixels",
        [](const py::object &image) {
            // Only the header fields and the data size are filled in, which is what pixel_layout()
            // has to work from; the data member is not set.
            tvktypes_image_t record{};
            record.timestamp = image.attr("timestamp").cast<int64_t>();
            // The casts check the range: a width of 40000 does not fit 16 bits and raises instead
            // of wrapping to a negative number.
            record.width = image.attr("width").cast<int16_t>();
            record.height = image.attr("height").cast<int16_t>();
            record.stride = image.attr("stride").cast<int16_t>();
            record.pixel_format = image.attr("pixel_format").cast<int32_t>();
            const py::bytes data = image.attr("data");
            const std::string_view bytes = data;
            record.data_size = static_cast<int32_t>(bytes.size());
            // py::array below gets a pointer, a shape and strides but no length, so a layout has
            // to fit within data_size before it gets there.
            const PixelLayout layout = translating([&] { return pixel_layout(record, record.timestamp); });
            // For 640 by 480 pixels of 3 bytes with a stride of 1936, the shape is (480, 640, 3)
            // and the strides are (1936, 3, 1), which skips the 16 bytes of padding after each
            // row's 1920. With one byte per pixel there is no third axis.
            std::vector<py::ssize_t> shape{layout.height, layout.width};
            std::vector<py::ssize_t> strides{layout.stride, layout.bytes_per_pixel};
            if (layout.bytes_per_pixel == 3) shape.push_back(3), strides.push_back(1);
            // Naming `data` as the base makes this a view instead of a copy and keeps the bytes
            // object alive as long as the array.
            py::array view(py::dtype::of<uint8_t>(), shape, strides, bytes.data(), data);
            // Python treats bytes as immutable, but pybind11 marks an array over a base that is
            // not an array as writeable. The flag is cleared before the slice below, which takes
            // it over from this view.
            py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
            // Indexing with [..., ::-1] reverses the last axis without a copy, so stored bytes 10,
            // 20, 30 read as 30, 20, 10. It relies on the third axis: with two axes it would
            // mirror the columns.
            if (layout.bgr) {
                const py::object reversed = py::module_::import("builtins").attr("slice")(py::none(), py::none(), -1);
                return py::array(view[py::make_tuple(py::ellipsis(), reversed)]);
            }
            return view;
        },
        py::arg("image"), "An Image's pixels; see Image.array.");
    return log_class;
}

}  // namespace ostrel::python
