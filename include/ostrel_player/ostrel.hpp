// A C++20 interface over the library's C API, in this header alone: owners
// that release what the library hands out, ranges over a log's events and a
// packet's lidar returns, decoding into owning records, and configuration
// queries that return std::optional.
//
// Everything calls the library's exported functions; nothing is added to the
// shared object. Owners are movable, not copyable; a moved-from owner holds
// nothing (get() is null) and may only be destroyed or assigned to. Errors
// are thrown as ostrel::error, and only where the C API reports a failure.
// Nothing here is locked: use an object from one thread at a time, as the C
// functions it calls require.
#ifndef OSTREL_PLAYER_OSTREL_HPP
#define OSTREL_PLAYER_OSTREL_HPP

#if __cplusplus < 202002L
#error "ostrel.hpp needs C++20"
#endif

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "camtrans.h"
#include "config.h"
#include "config_util.h"
#include "eventlog.h"
#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"
#include "velodyne.h"

namespace ostrel {
// The inline namespace gives the header's classes mangled names of their
// own, so that a program which also defines names in ostrel (the tool's
// helpers do) never merges two definitions.
inline namespace v1 {

// A failure the C API reported: which call, on what (a path, a key, or
// empty), and why.
class error : public std::runtime_error {
public:
    error(std::string call, std::string subject, const std::string &reason)
        : std::runtime_error(call + ": " + (subject.empty() ? "" : subject + ": ") + reason),
          call_(std::move(call)),
          subject_(std::move(subject)) {}
    const std::string &call() const noexcept { return call_; }
    const std::string &subject() const noexcept { return subject_; }

private:
    std::string call_;
    std::string subject_;
};

// Row-major 4x4, translation at indices 3, 7 and 11, as config_util.h has it.
using Matrix = std::array<double, 16>;

namespace detail {

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    return a < std::numeric_limits<std::int64_t>::min() + b ? std::numeric_limits<std::int64_t>::min() : a - b;
}

// The C calls take int lengths; anything longer is refused by them anyway.
inline int clamped_length(std::size_t size) noexcept {
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

struct RecordAccess;

template <typename T>
inline constexpr bool is_vector = false;
template <typename E>
inline constexpr bool is_vector<std::vector<E>> = true;

}  // namespace detail

// Events ------------------------------------------------------------------

// One event of a log, owned: released with tvk_eventlog_free_event. It does
// not depend on the log it came from. The accessors need a non-empty event.
class Event {
public:
    Event() noexcept = default;
    // Takes ownership of a record from tvk_eventlog_read_next_event.
    explicit Event(tvk_eventlog_event_t *event) noexcept : event_(event) {}
    Event(Event &&other) noexcept : event_(std::exchange(other.event_, nullptr)) {}
    Event &operator=(Event &&other) noexcept {
        if (this != &other) {
            reset();
            event_ = std::exchange(other.event_, nullptr);
        }
        return *this;
    }
    ~Event() { reset(); }

    std::int64_t number() const noexcept { return event_->event_number; }
    std::int64_t time() const noexcept { return event_->timestamp; }
    // The name's bytes as the log holds them, which need not be UTF-8.
    std::string_view channel() const noexcept {
        return {event_->channel, static_cast<std::size_t>(event_->channel_length)};
    }
    std::span<const std::byte> data() const noexcept {
        return {static_cast<const std::byte *>(event_->data), static_cast<std::size_t>(event_->data_length)};
    }

    tvk_eventlog_event_t *get() const noexcept { return event_; }
    explicit operator bool() const noexcept { return event_ != nullptr; }
    void reset() noexcept {
        if (event_ != nullptr) ::tvk_eventlog_free_event(std::exchange(event_, nullptr));
    }

private:
    friend class Events;
    tvk_eventlog_event_t *event_ = nullptr;
};

// A half-open time window [start, end) in the log's ticks; a missing bound
// is open. `tolerance` is how far file order may stray from time order:
// the window's events all come when no event's time is more than
// `tolerance` below that of an event before it in the file. With 0 (times
// never decrease) reading stops at the first event at or past `end`;
// otherwise at the first one `tolerance` or more past it.
struct Window {
    std::optional<std::int64_t> start = std::nullopt;
    std::optional<std::int64_t> end = std::nullopt;
    std::int64_t tolerance = 0;
};

// The events of a log in file order, read one at a time: a single-pass
// range whose iterators refer to it. The event under the iterator is freed
// when the iterator advances (the library then reuses its blocks for the
// next one), unless it was moved out. Reading ends where the library's
// reading ends: at the end of the file, at a damaged event, or when memory
// runs out. The log must outlive the range.
class Events {
public:
    class iterator {
    public:
        using value_type = Event;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;

        iterator() noexcept = default;
        explicit iterator(Events *events) noexcept : events_(events) {}
        Event &operator*() const noexcept { return events_->current_; }
        Event *operator->() const noexcept { return &events_->current_; }
        iterator &operator++() {
            events_->advance();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept { return it.at_end(); }

    private:
        bool at_end() const noexcept { return !events_->current_; }
        Events *events_ = nullptr;
    };

    iterator begin() noexcept { return iterator(this); }
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    friend class Log;

    // Reads on from where the log stands.
    explicit Events(tvk_eventlog_t *log) : log_(log) { read_next(); }

    // The window's events, wherever the log stood. The library's bisection
    // may land past the window's start (on one of several events of the
    // same time, or beyond a long event), so a landing counts only when the
    // event there lies more than the tolerance before the start; otherwise
    // the search is repeated from earlier times, and failing that the log is
    // read from its first event. `path` is for messages.
    Events(tvk_eventlog_t *log, const std::string &path, const Window &window)
        : log_(log), window_(window), filtered_(window.start || window.end) {
        window_.tolerance = window.tolerance > 0 ? window.tolerance : 0;
        rewind(path);
        read_next();
        if (current_ && window_.start) {
            const std::int64_t target = detail::saturating_sub(*window_.start, window_.tolerance);
            if (current_.time() < target) land_before(target, path);
        }
        settle();
    }

    void read_next() {
        current_.reset();
        current_.event_ = ::tvk_eventlog_read_next_event(log_);
    }

    void advance() {
        read_next();
        if (filtered_) settle();
    }

    bool inside(std::int64_t time) const noexcept {
        return (!window_.start || time >= *window_.start) && (!window_.end || time < *window_.end);
    }

    bool past_end(std::int64_t time) const noexcept {
        return window_.end && time >= *window_.end &&
               static_cast<std::uint64_t>(time) - static_cast<std::uint64_t>(*window_.end) >=
                   static_cast<std::uint64_t>(window_.tolerance);
    }

    // Moves on to the first event inside the window, or to the end.
    void settle() {
        while (current_) {
            const std::int64_t time = current_.time();
            if (past_end(time)) {
                current_.reset();
                return;
            }
            if (inside(time)) return;
            read_next();
        }
    }

    // The bisection cannot be asked for the first event, so the stream is
    // put back to the start of the file.
    void rewind(const std::string &path) {
        if (std::fseek(log_->file, 0, SEEK_SET) != 0) throw error("fseek", path, std::strerror(errno));
    }

    // current_ holds the log's first event, earlier than `target`. Leaves
    // current_ on an event earlier than `target`, before which no event of
    // the window can stand.
    void land_before(std::int64_t target, const std::string &path) {
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        const std::int64_t first = current_.time();
        std::int64_t probe = target;
        for (std::int64_t step = 1; probe > first; step = step > kMax / 2 ? kMax : step * 2) {
            if (::tvk_eventlog_seek_to_timestamp(log_, probe) == 0) {
                read_next();
                if (current_ && current_.time() < target) return;
            }
            probe = detail::saturating_sub(probe, step);
        }
        rewind(path);
        read_next();
    }

    tvk_eventlog_t *log_;
    Window window_;
    bool filtered_ = false;
    Event current_;
};

// An open log, released with tvk_eventlog_destroy.
class Log {
public:
    // Throws error when the file cannot be opened or memory runs out.
    explicit Log(const std::string &path) : path_(path), log_(::tvk_eventlog_create(path.c_str(), "r")) {
        if (log_ == nullptr) throw error("tvk_eventlog_create", path, std::strerror(errno));
    }
    Log(Log &&other) noexcept : path_(std::move(other.path_)), log_(std::exchange(other.log_, nullptr)) {}
    Log &operator=(Log &&other) noexcept {
        if (this != &other) {
            if (log_ != nullptr) ::tvk_eventlog_destroy(log_);
            log_ = std::exchange(other.log_, nullptr);
            path_ = std::move(other.path_);
        }
        return *this;
    }
    ~Log() {
        if (log_ != nullptr) ::tvk_eventlog_destroy(log_);
    }

    // The events from where the log stands (a new log: all of them); the
    // first one is read here. A later call goes on after the last event an
    // earlier range read.
    [[nodiscard]] Events events() { return Events(log_); }
    // The events inside the window, found by the library's seek (see
    // Window), wherever the log stood. Throws error when the stream cannot
    // be moved back to the start of the file.
    [[nodiscard]] Events events(const Window &window) { return Events(log_, path_, window); }

    tvk_eventlog_t *get() const noexcept { return log_; }
    explicit operator bool() const noexcept { return log_ != nullptr; }

private:
    std::string path_;  // for messages; before log_, so that copying it cannot leak an open log
    tvk_eventlog_t *log_;
};

// Records ----------------------------------------------------------------

namespace detail {

// A decoded record in the record's own storage, released with the type's
// _decode_cleanup. A default or moved-from record is all zeros.
template <typename T, int (*Decode)(const void *, int, int, T *), int (*Cleanup)(T *),
          std::int64_t (*Fingerprint)()>
class Record {
public:
    using c_type = T;

    Record() noexcept = default;
    Record(Record &&other) noexcept : record_(std::exchange(other.record_, T{})) {}
    Record &operator=(Record &&other) noexcept {
        if (this != &other) {
            Cleanup(&record_);
            record_ = std::exchange(other.record_, T{});
        }
        return *this;
    }
    ~Record() { Cleanup(&record_); }

    const T &get() const noexcept { return record_; }
    std::int64_t timestamp() const noexcept { return record_.timestamp; }
    // The 8 bytes, big-endian, that a payload of this type starts with.
    static std::uint64_t fingerprint() { return static_cast<std::uint64_t>(Fingerprint()); }

protected:
    T record_{};

private:
    friend struct RecordAccess;
    int decode_from(std::span<const std::byte> payload) {
        return Decode(payload.data(), 0, clamped_length(payload.size()), &record_);
    }
};

}  // namespace detail

class Pose : public detail::Record<tvktypes_pose_t, ::tvktypes_pose_t_decode, ::tvktypes_pose_t_decode_cleanup,
                                   ::__tvktypes_pose_t_get_hash> {
public:
    std::span<const double, 3> position() const noexcept { return record_.position; }
    std::span<const double, 3> velocity() const noexcept { return record_.velocity; }
    // w, x, y, z
    std::span<const double, 4> orientation() const noexcept { return record_.orientation; }
    std::span<const double, 3> angular_rate() const noexcept { return record_.angular_rate; }
    std::span<const double, 3> acceleration() const noexcept { return record_.acceleration; }
};

class GpsToLocal
    : public detail::Record<tvktypes_gps_to_local_t, ::tvktypes_gps_to_local_t_decode,
                            ::tvktypes_gps_to_local_t_decode_cleanup, ::__tvktypes_gps_to_local_t_get_hash> {
public:
    std::span<const double, 3> local_position() const noexcept { return record_.local_position; }
    std::span<const double, 4> gps_fix() const noexcept { return record_.gps_fix; }
    // Four rows of four.
    std::span<const float[4], 4> gps_covariance() const noexcept { return record_.gps_covariance; }
};

class Image : public detail::Record<tvktypes_image_t, ::tvktypes_image_t_decode, ::tvktypes_image_t_decode_cleanup,
                                    ::__tvktypes_image_t_get_hash> {
public:
    std::int16_t width() const noexcept { return record_.width; }
    std::int16_t height() const noexcept { return record_.height; }
    std::int16_t stride() const noexcept { return record_.stride; }
    std::int32_t pixel_format() const noexcept { return record_.pixel_format; }
    std::span<const std::uint8_t> data() const noexcept {
        return {record_.data, static_cast<std::size_t>(record_.data_size)};
    }
};

class Laser : public detail::Record<tvktypes_laser_t, ::tvktypes_laser_t_decode, ::tvktypes_laser_t_decode_cleanup,
                                    ::__tvktypes_laser_t_get_hash> {
public:
    std::span<const float> ranges() const noexcept {
        return {record_.ranges, static_cast<std::size_t>(record_.range_count)};
    }
    std::span<const float> intensities() const noexcept {
        return {record_.intensities, static_cast<std::size_t>(record_.intensity_count)};
    }
    float first_angle() const noexcept { return record_.first_angle; }
    float angle_step() const noexcept { return record_.angle_step; }
};

class Velodyne
    : public detail::Record<tvktypes_velodyne_t, ::tvktypes_velodyne_t_decode, ::tvktypes_velodyne_t_decode_cleanup,
                            ::__tvktypes_velodyne_t_get_hash> {
public:
    // The raw packet, as velodyne.h reads it.
    std::span<const std::uint8_t> data() const noexcept {
        return {record_.data, static_cast<std::size_t>(record_.data_length)};
    }
};

namespace detail {

struct RecordAccess {
    template <typename R>
    static int decode(R &record, std::span<const std::byte> payload) {
        return record.decode_from(payload);
    }
};

}  // namespace detail

// The payload decoded as R (Pose, GpsToLocal, Image, Laser or Velodyne), or
// nullopt when it does not decode as one: another type's fingerprint, too
// few bytes, a negative count, or memory running out.
template <typename R>
std::optional<R> decode(std::span<const std::byte> payload) {
    std::optional<R> record(std::in_place);
    // Resetting also releases what a failed decode attached.
    if (detail::RecordAccess::decode(*record, payload) < 0) record.reset();
    return record;
}

template <typename R>
std::optional<R> decode(const Event &event) {
    return decode<R>(event.data());
}

// Any of the five records; monostate for an unknown payload or one that
// fails to decode.
using Message = std::variant<std::monostate, Pose, GpsToLocal, Image, Laser, Velodyne>;

namespace detail {

template <typename R>
Message message_of(std::span<const std::byte> payload) {
    std::optional<R> record = decode<R>(payload);
    if (!record) return {};
    return Message(std::in_place_type<R>, std::move(*record));
}

}  // namespace detail

// The payload decoded as the type its fingerprint names.
inline Message decode_any(std::span<const std::byte> payload) {
    if (payload.size() < 8) return {};
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) head = head << 8 | std::to_integer<std::uint64_t>(payload[i]);
    if (head == Pose::fingerprint()) return detail::message_of<Pose>(payload);
    if (head == GpsToLocal::fingerprint()) return detail::message_of<GpsToLocal>(payload);
    if (head == Image::fingerprint()) return detail::message_of<Image>(payload);
    if (head == Laser::fingerprint()) return detail::message_of<Laser>(payload);
    if (head == Velodyne::fingerprint()) return detail::message_of<Velodyne>(payload);
    return {};
}

inline Message decode_any(const Event &event) { return decode_any(event.data()); }

// Lidar ------------------------------------------------------------------

// A lidar calibration, released with free() as velodyne.h asks.
class Calibration {
public:
    // The default table, precomputed. Throws error when memory runs out.
    Calibration() : calib_(::velodyne_calib_create()) {
        if (calib_ == nullptr) throw error("velodyne_calib_create", "", "out of memory");
    }
    Calibration(Calibration &&other) noexcept : calib_(std::exchange(other.calib_, nullptr)) {}
    Calibration &operator=(Calibration &&other) noexcept {
        if (this != &other) {
            std::free(calib_);
            calib_ = std::exchange(other.calib_, nullptr);
        }
        return *this;
    }
    ~Calibration() { std::free(calib_); }

    // After changing lasers, precompute before decoding again.
    velodyne_calib_t &operator*() const noexcept { return *calib_; }
    velodyne_calib_t *operator->() const noexcept { return calib_; }
    void precompute() { ::velodyne_calib_precompute(calib_); }

    velodyne_calib_t *get() const noexcept { return calib_; }
    explicit operator bool() const noexcept { return calib_ != nullptr; }

private:
    velodyne_calib_t *calib_;
};

// The returns of one packet through the library's sample iterator, in the
// iterator's order: a single-pass range whose iterators refer to it. The
// packet and the calibration must outlive it. A packet the iterator refuses
// (a length other than 1206, an unknown block) ends the range early, after
// the library's message on standard output, and refused() says so.
class Samples {
public:
    class iterator {
    public:
        using value_type = velodyne_sample;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;

        iterator() noexcept = default;
        explicit iterator(Samples *samples) noexcept : samples_(samples) {}
        const velodyne_sample &operator*() const noexcept { return samples_->sample_; }
        const velodyne_sample *operator->() const noexcept { return &samples_->sample_; }
        iterator &operator++() {
            samples_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept { return it.at_end(); }

    private:
        bool at_end() const noexcept { return samples_->result_ != 0; }
        Samples *samples_ = nullptr;
    };

    Samples(const Calibration &calibration, std::span<const std::uint8_t> packet) : calib_(calibration.get()) {
        const int length = detail::clamped_length(packet.size());
        bad_length_ = ::velodyne_decoder_init(calib_, &decoder_, packet.data(), length) != 0;
        next();
    }

    iterator begin() noexcept { return iterator(this); }
    std::default_sentinel_t end() const noexcept { return {}; }
    bool refused() const noexcept { return bad_length_ || result_ == -2; }

private:
    void next() { result_ = ::velodyne_decoder_next(calib_, &decoder_, &sample_); }

    const velodyne_calib_t *calib_;
    velodyne_decoder decoder_{};
    velodyne_sample sample_{};
    int result_ = -1;
    bool bad_length_ = false;
};

inline Samples samples(const Calibration &calibration, std::span<const std::uint8_t> packet) {
    return Samples(calibration, packet);
}

inline Samples samples(const Calibration &calibration, const Velodyne &packet) {
    return Samples(calibration, packet.data());
}

// Configuration ----------------------------------------------------------

// A configuration tree, released with config_free. The queries look keys up
// as config.h describes (the last component inherited); a value that does
// not convert gives nullopt after the library's message on standard error.
// They never reach the library's *_or_fail functions.
class Config {
public:
    // An empty tree. Throws error when memory runs out.
    Config() : config_(::config_alloc()) {
        if (config_ == nullptr) throw error("config_alloc", "", "out of memory");
    }
    // Takes ownership of a tree from the C API.
    explicit Config(::Config *config) noexcept : config_(config) {}
    Config(Config &&other) noexcept : config_(std::exchange(other.config_, nullptr)) {}
    Config &operator=(Config &&other) noexcept {
        if (this != &other) {
            ::config_free(config_);
            config_ = std::exchange(other.config_, nullptr);
        }
        return *this;
    }
    ~Config() { ::config_free(config_); }

    // Throws error when the file cannot be opened, or does not parse (the
    // parser's message is on standard error) or memory runs out.
    static Config load(const std::string &path) {
        std::FILE *file = std::fopen(path.c_str(), "r");
        if (file == nullptr) throw error("fopen", path, std::strerror(errno));
        ::Config *config = ::config_parse_file(file, path.c_str());
        std::fclose(file);
        if (config == nullptr) throw error("config_parse_file", path, "does not parse, or memory ran out");
        return Config(config);
    }

    // The same for a text; `name` stands for it in the parser's messages.
    static Config parse(std::string_view text, const std::string &name = "text") {
        // A copy, as fmemopen wants a writable buffer even to read.
        std::string copy(text);
        std::FILE *file = ::fmemopen(copy.data(), copy.size(), "r");
        if (file == nullptr) throw error("fmemopen", name, std::strerror(errno));
        ::Config *config = ::config_parse_file(file, name.c_str());
        std::fclose(file);
        if (config == nullptr) throw error("config_parse_file", name, "does not parse, or memory ran out");
        return Config(config);
    }

    bool has(const std::string &key) const { return ::config_has_key(config_, key.c_str()) != 0; }

    // T is int, double, bool or std::string for the first value, or a
    // std::vector of one of them for all values. Nullopt when the key is
    // missing, names a container, holds no value (scalars) or a value that
    // does not convert.
    template <typename T>
    std::optional<T> get(const std::string &key) const {
        const char *k = key.c_str();
        if constexpr (std::is_same_v<T, int>) {
            int value;
            return ::config_get_int(config_, k, &value) == 0 ? std::optional<T>(value) : std::nullopt;
        } else if constexpr (std::is_same_v<T, double>) {
            double value;
            return ::config_get_double(config_, k, &value) == 0 ? std::optional<T>(value) : std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
            int value;
            return ::config_get_boolean(config_, k, &value) == 0 ? std::optional<T>(value != 0) : std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
            const char *value;
            return ::config_get_str(config_, k, &value) == 0 ? std::optional<T>(value) : std::nullopt;
        } else {
            static_assert(detail::is_vector<T>, "get<T>: int, double, bool, std::string or a std::vector of one");
            return array<typename T::value_type>(k);
        }
    }

    // The names of the children of the container `key` (empty: the top
    // level), in order; empty for a value. Nullopt when the key is missing.
    // Throws error when memory runs out.
    std::optional<std::vector<std::string>> subkeys(const std::string &key = "") const {
        char **list = ::config_get_subkeys(config_, key.c_str());
        if (list == nullptr) {
            if (!key.empty() && !has(key)) return std::nullopt;
            throw error("config_get_subkeys", key, "out of memory");
        }
        std::vector<std::string> names;
        for (char **name = list; *name != nullptr; ++name) names.emplace_back(*name);
        ::config_str_array_free(list);
        return names;
    }

    // local_T_sensor for the vehicle pose, from the sensor's calibration
    // entry as config_util_sensor_to_local_with_pose builds it. Nullopt,
    // where the C function would end the process or fail, when the entry,
    // its relative_to or the entry that names cannot give a matrix.
    std::optional<Matrix> sensor_to_local(const std::string &sensor, const tvktypes_pose_t &pose) const {
        // The C function builds its keys from the name as a C string.
        if (sensor.find('\0') != std::string::npos) return std::nullopt;
        Matrix m;
        if (::config_util_get_matrix(config_, sensor.c_str(), m.data()) != 0) return std::nullopt;
        const char *reference = nullptr;
        const std::string relative_to = "calibration." + sensor + ".relative_to";
        if (::config_get_str(config_, relative_to.c_str(), &reference) != 0) return std::nullopt;
        if (std::strcmp(reference, "body") != 0 && ::config_util_get_matrix(config_, reference, m.data()) != 0)
            return std::nullopt;
        if (::config_util_sensor_to_local_with_pose(config_, sensor.c_str(), m.data(), &pose) != 0)
            return std::nullopt;
        return m;
    }

    std::optional<Matrix> sensor_to_local(const std::string &sensor, const Pose &pose) const {
        return sensor_to_local(sensor, pose.get());
    }

    ::Config *get() const noexcept { return config_; }
    explicit operator bool() const noexcept { return config_ != nullptr; }

private:
    template <typename E>
    std::optional<std::vector<E>> array(const char *key) const {
        const int n = ::config_get_array_len(config_, key);
        if (n < 0) return std::nullopt;
        if constexpr (std::is_same_v<E, std::string>) {
            std::vector<const char *> texts(static_cast<std::size_t>(n));
            if (::config_get_str_array(config_, key, texts.data(), n) != n) return std::nullopt;
            return std::vector<std::string>(texts.begin(), texts.end());
        } else if constexpr (std::is_same_v<E, bool>) {
            std::vector<int> values(static_cast<std::size_t>(n));
            if (::config_get_boolean_array(config_, key, values.data(), n) != n) return std::nullopt;
            return std::vector<bool>(values.begin(), values.end());
        } else if constexpr (std::is_same_v<E, int>) {
            std::vector<int> values(static_cast<std::size_t>(n));
            if (::config_get_int_array(config_, key, values.data(), n) != n) return std::nullopt;
            return values;
        } else {
            static_assert(std::is_same_v<E, double>, "get<T>: int, double, bool, std::string or a std::vector of one");
            std::vector<double> values(static_cast<std::size_t>(n));
            if (::config_get_double_array(config_, key, values.data(), n) != n) return std::nullopt;
            return values;
        }
    }

    ::Config *config_;
};

// Camera -----------------------------------------------------------------

// What camtrans_new_spherical takes; see camtrans.h.
struct CameraModel {
    double width = 0;
    double height = 0;
    double focal_length_x = 0;
    double focal_length_y = 0;
    double principal_x = 0;
    double principal_y = 0;
    double skew = 0;
    std::array<double, 3> position{};
    std::array<double, 4> orientation{1, 0, 0, 0};  // w, x, y, z, camera to world
    double distortion_center_x = 0;
    double distortion_center_y = 0;
    double distortion_param = 0;
};

// A pixel and its depth along the viewing axis.
struct Projection {
    double x;
    double y;
    double depth;
};

// A camera with the spherical lens model, released with camtrans_destroy.
class Camera {
public:
    // Throws error when memory runs out.
    explicit Camera(const CameraModel &m)
        : camera_(::camtrans_new_spherical(m.width, m.height, m.focal_length_x, m.focal_length_y, m.principal_x,
                                           m.principal_y, m.skew, m.position.data(), m.orientation.data(),
                                           m.distortion_center_x, m.distortion_center_y, m.distortion_param)) {
        if (camera_ == nullptr) throw error("camtrans_new_spherical", "", "out of memory");
    }
    Camera(Camera &&other) noexcept : camera_(std::exchange(other.camera_, nullptr)) {}
    Camera &operator=(Camera &&other) noexcept {
        if (this != &other) {
            ::camtrans_destroy(camera_);
            camera_ = std::exchange(other.camera_, nullptr);
        }
        return *this;
    }
    ~Camera() { ::camtrans_destroy(camera_); }

    // The world point's pixel (distorted unless `distort` is false) and
    // depth; nullopt for a point within 1e-10 of the camera's plane.
    std::optional<Projection> project(const std::array<double, 3> &point, bool distort = true) const {
        Projection p;
        if (::camtrans_project_point(camera_, point.data(), distort ? 1 : 0, &p.x, &p.y, &p.depth) != 0)
            return std::nullopt;
        return p;
    }

    // The world-axis direction of the ray through the distorted pixel.
    std::array<double, 3> ray(double x, double y) const {
        std::array<double, 3> r;
        ::camtrans_pixel_to_ray(camera_, x, y, r.data());
        return r;
    }

    _CamTrans *get() const noexcept { return camera_; }
    explicit operator bool() const noexcept { return camera_ != nullptr; }

private:
    _CamTrans *camera_;
};

}  // namespace v1
}  // namespace ostrel

#endif
