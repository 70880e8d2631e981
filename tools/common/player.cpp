/*
 * Answers requests for a recorded log's summary, timeline, trajectory, frames, images and messages
 * with JSON, PNG or binary bodies. The constructor checks the log and starts a thread whose single
 * pass fills scan_ under scan_mutex_, while get() can already answer from whatever has been
 * gathered. Requests that read the log open sessions of their own, borrowing the configuration and
 * calibration the player owns. Sweeps are found by their start in sweep_at, which takes them from
 * cache_, waits for a placing under way or calls place_sweep, with cache_mutex_ guarding both
 * tables.
 */
#include "player.h"

#include <charconv>
#include <cstring>

#include "failure.h"
#include "log_info.h"
#include "message_json.h"
#include "message_type.h"
#include "pose_track.h"
#include "text_escape.h"

namespace ostrel {
namespace {

// Frames a listener may ask for again soon: the playhead dragged to and
// fro, several clients at the same time.
constexpr size_t kCachedSweeps = 8;
// Placing threads for one frame: enough to place a sweep in a few
// milliseconds, few enough that many clients at once do not swamp the
// machine with threads.
constexpr unsigned kFrameThreads = 4;

using Json = nlohmann::ordered_json;

PlayerResponse json_response(const Json &body, int status = 200) {
    return {status, "application/json", body.dump()};
}

PlayerResponse error_response(int status, const std::string &message) {
    Json body;
    set_text_field(body, "error", message);
    return json_response(body, status);
}

// Times go out as text because a client that reads JSON numbers as doubles is exact only up to
// 2^53, about 9.0e15, while nanoseconds since 1970 are around 1.7e18.
std::string ticks_text(int64_t ticks) { return std::to_string(ticks); }

// A query parameter, or nothing when absent.
const std::string *parameter(const PlayerQuery &query, const std::string &name) {
    const auto found = query.find(name);
    return found == query.end() ? nullptr : &found->second;
}

struct BadRequest {
    std::string message;
};

// Returns `t` as a tick count within the log, both ends included. from_chars takes no leading
// blank or plus sign and stops at the first character it cannot use, so the comparison with the
// end of the text is what rejects `12x`.
int64_t time_parameter(const PlayerQuery &query, const LogBounds &bounds) {
    const std::string *text = parameter(query, "t");
    if (text == nullptr) throw BadRequest{"t: a time in the log's ticks is needed"};
    int64_t t = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), t);
    if (error != std::errc() || end != text->data() + text->size())
        throw BadRequest{"t: '" + *text + "' is not an integer time in the log's ticks"};
    if (t < bounds.first_time || t > bounds.last_time)
        throw BadRequest{"t: " + *text + " is outside the log (" + ticks_text(bounds.first_time) + " to " +
                         ticks_text(bounds.last_time) + ")"};
    return t;
}

// Whether the log has poses to place the points with, looked for in its
// first and last two seconds, where a drive's log always has them; the
// background pass settles it.
bool poses_near_ends(LogFile &log, const LogBounds &bounds, const LidarOptions &options) {
    const int64_t second = ticks_per_second(options.unit);
    ChannelChoice poses(options.pose_channel);
    const auto look = [&](int64_t until) {
        IntactEvents events(log);
        while (EventPtr event = events.next()) {
            if (poses.take(channel_of(*event), message_type_of(payload_of(*event)) == MessageType::pose)) return true;
            if (event->timestamp > until) return false;
        }
        return false;
    };
    log.seek(0);
    if (look(bounds.first_time + 2 * second)) return true;
    seek_before(log, bounds.last_time - 2 * second, second, bounds);
    return look(bounds.last_time);
}

Json vector_json(const double *values, int n) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(values[i]);
    return out;
}

}  // namespace

// Takes over the configuration and calibration of a first session, which later sessions borrow.
// The frame chosen here is provisional until scan() ends. The scanning thread starts last, because
// it uses bounds_, size_, options_ and frame_, which must be set by then.
Player::Player(const LidarOptions &options) : options_(options) {
    // The session's own checks: times, the configuration, the lidar's
    // calibration entry, the log and its first and last events.
    LidarSession first(options_, Frame::local);
    config_ = std::move(first.owned_config);
    calibration_ = std::move(first.owned_calibration);
    bounds_ = first.bounds;
    size_ = first.log.size();
    if (!poses_near_ends(first.log, bounds_, options_)) frame_ = Frame::body;
    if (options_.jobs == 0) options_.jobs = std::min(kFrameThreads, available_threads());
    if (char **names = config_get_subkeys(config_.get(), "cameras")) {
        for (char **name = names; *name != nullptr; ++name) {
            try {
                // Built only to see whether it throws: a camera without a usable placement or
                // section is reported and left out, and the others stay available.
                SensorPlacement placement(config_.get(), *name);
                cameras_.push_back({*name, camera_section(config_.get(), *name)});
            } catch (const Failure &e) {
                std::fprintf(stderr, "ostrel play: camera %s left out: %s\n", *name, e.what());
            }
        }
        config_str_array_free(names);
    }
    scanner_ = std::thread([this] { scan(); });
}

// The thread uses this object's members, so it has to be joined before they go. scan() looks at
// stopping_ before handling each item and returns at the next one.
Player::~Player() {
    stopping_ = true;
    scanner_.join();
}

// Polls every 10 ms, with the mutex released while asleep so that scan() can go on. Returns after
// a failed scan too, since that also sets `done`.
void Player::wait_for_scan() {
    for (;;) {
        {
            std::lock_guard lock(scan_mutex_);
            if (scan_.done) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Each session has a log position of its own, so requests and the scanning thread do not move each
// other's. The player keeps ownership of the configuration and calibration, so a session must not
// outlive it.
std::unique_ptr<LidarSession> Player::session() const {
    return std::make_unique<LidarSession>(options_, frame_, config_.get(), calibration_.get());
}

// One pass for the timeline, the trajectory and the summary.
void Player::scan() {
    try {
        LogFile log(options_.log);
        LogScanner scanner(log);
        LogSummarizer summarizer(size_);
        const int64_t span = std::max<int64_t>(1, bounds_.last_time - bounds_.first_time);
        // The last time would land in bin kBins (span * kBins / span), one past the end, and times
        // out of order may fall outside the bounds altogether; the clamp puts both in the nearest
        // bin.
        const auto bin_of = [&](int64_t t) {
            const int64_t bin = (t - bounds_.first_time) * kBins / span;
            return static_cast<size_t>(std::clamp<int64_t>(bin, 0, kBins - 1));
        };
        ChannelChoice poses(options_.pose_channel);
        ChannelChoice lidar(options_.lidar_channel);
        const double duration = ticks_to_seconds(span, options_.unit);
        double next_kept = 0;
        int64_t last_time = bounds_.first_time;
        ScanItem item;
        for (uint64_t n = 0; scanner.next(item); ++n) {
            if (stopping_) return;
            summarizer.add(item);
            // Taken for one item at a time so that requests get their turn, and held over all
            // changes an item makes so that they see counts and channels that agree. summarizer
            // belongs to this thread and needs no lock.
            std::lock_guard lock(scan_mutex_);
            if (n % 1024 == 0) scan_.progress = static_cast<double>(scanner.position()) / static_cast<double>(size_);
            if (item.kind != ScanItem::Kind::event) {
                const char *kind = item.kind == ScanItem::Kind::skipped     ? "skipped"
                                   : item.kind == ScanItem::Kind::truncated ? "truncated"
                                                                            : "bad_length";
                // Damaged bytes have no time of their own, so they are placed at the last intact
                // event before them, or at the log's first time.
                scan_.damage.emplace_back(last_time, kind, item.bytes);
                continue;
            }
            const tvk_eventlog_event_t &event = *item.event;
            last_time = event.timestamp;
            const std::string channel(channel_of(event));
            const std::span<const uint8_t> payload = payload_of(event);
            const MessageType type = message_type_of(payload);
            auto counts = scan_.counts.find(channel);
            // The first event of a channel creates its zeroed bins and its entry in `channels`
            // together; timeline() depends on that when it looks up the counts of each name with
            // at(). The channel's type is that of this first event.
            if (counts == scan_.counts.end()) {
                counts = scan_.counts.emplace(channel, std::vector<uint32_t>(kBins)).first;
                scan_.channels.emplace_back(channel, std::string(message_type_name(type)));
            }
            ++counts->second[bin_of(event.timestamp)];
            if (lidar.take(channel, type == MessageType::velodyne)) scan_.lidar_channel = channel;
            if (!poses.take(channel, type == MessageType::pose)) continue;
            tvktypes_pose_t pose;
            if (tvktypes_pose_t_decode(payload.data(), 0, static_cast<int>(payload.size()), &pose) <= 0) continue;
            const double seconds = ticks_to_seconds(event.timestamp - bounds_.first_time, options_.unit);
            // Thins the trajectory: a pose is kept once duration / kTrajectoryPoints seconds have
            // passed since the last one kept. Poses that step back in time are passed over as
            // well.
            if (seconds < next_kept) continue;
            scan_.trajectory.push_back({seconds, pose.position[0], pose.position[1], pose.position[2]});
            next_kept = seconds + duration / kTrajectoryPoints;
        }
        LogSummary summary = summarizer.finish(options_.log);
        // The whole log has now been read, so this replaces the guess of poses_near_ends: local if
        // a pose channel was chosen, otherwise body.
        const Frame frame = poses.chosen() ? Frame::local : Frame::body;
        if (frame_.exchange(frame) != frame) {
            std::lock_guard lock(cache_mutex_);
            cache_.clear();
        }
        std::lock_guard lock(scan_mutex_);
        // Set under one lock, so that whoever sees `done` also finds the summary.
        scan_.summary = std::move(summary);
        scan_.progress = 1;
        scan_.done = true;
    } catch (const Failure &e) {
        std::lock_guard lock(scan_mutex_);
        scan_.error = e.what();
        scan_.done = true;
    }
}

// Runs the handler for a path and turns what it throws into a status: 400 for a bad parameter, 500
// for a Failure, 503 when memory runs out. Other exceptions pass to the caller.
PlayerResponse Player::get(const std::string &path, const PlayerQuery &query) {
    try {
        if (path == "/api/summary") return summary();
        if (path == "/api/timeline") return timeline();
        if (path == "/api/trajectory") return trajectory();
        if (path == "/api/frame") return frame(time_parameter(query, bounds_));
        if (path == "/api/image") {
            const std::string *name = parameter(query, "camera");
            if (name == nullptr) throw BadRequest{"camera: a camera's name is needed"};
            const std::string *overlay = parameter(query, "overlay");
            if (overlay != nullptr && *overlay != "0" && *overlay != "1") throw BadRequest{"overlay: 0 or 1"};
            for (const CameraEntry &camera : cameras_)
                if (camera.name == *name)
                    return image(camera, time_parameter(query, bounds_), overlay != nullptr && *overlay == "1");
            return error_response(404, "no camera " + *name);
        }
        if (path == "/api/message") {
            const std::string *channel = parameter(query, "channel");
            if (channel == nullptr) throw BadRequest{"channel: a channel's name is needed"};
            return message(*channel, time_parameter(query, bounds_));
        }
        return error_response(404, "no such path: " + path);
    } catch (const BadRequest &e) {
        return error_response(400, e.message);
    } catch (const Failure &e) {
        return error_response(500, e.what());
    } catch (const std::bad_alloc &) {
        return error_response(503, "out of memory");
    }
}

PlayerResponse Player::summary() {
    Json out;
    Json cameras = Json::array();
    for (const CameraEntry &camera : cameras_) cameras.push_back(camera.name);
    std::lock_guard lock(scan_mutex_);
    out["info"] = scan_.summary ? summary_json(options_.log, options_.unit, *scan_.summary)
                                : bounds_json(options_.log, options_.unit, size_, bounds_.first_time, bounds_.last_time);
    out["scan"] = {{"done", scan_.done}, {"progress", scan_.progress}};
    if (!scan_.error.empty()) out["scan"]["error"] = scan_.error;
    out["start"] = ticks_text(bounds_.first_time);
    out["end"] = ticks_text(bounds_.last_time);
    out["ticks_per_second"] = ticks_per_second(options_.unit);
    out["cameras"] = std::move(cameras);
    out["frame"] = frame_ == Frame::local ? "local" : "body";
    if (scan_.lidar_channel)
        set_text_field(out, "lidar_channel", *scan_.lidar_channel);
    else
        out["lidar_channel"] = nullptr;
    return json_response(out);
}

PlayerResponse Player::timeline() {
    Json out;
    std::lock_guard lock(scan_mutex_);
    out["done"] = scan_.done;
    out["bins"] = kBins;
    out["start"] = ticks_text(bounds_.first_time);
    out["end"] = ticks_text(bounds_.last_time);
    Json channels = Json::array();
    for (const auto &[name, type] : scan_.channels) {
        Json c;
        set_text_field(c, "name", name);
        c["type"] = type;
        c["counts"] = scan_.counts.at(name);
        channels.push_back(std::move(c));
    }
    out["channels"] = std::move(channels);
    Json damage = Json::array();
    for (const auto &[time, kind, bytes] : scan_.damage)
        damage.push_back({{"time", ticks_text(time)}, {"kind", kind}, {"bytes", bytes}});
    out["damage"] = std::move(damage);
    return json_response(out);
}

PlayerResponse Player::trajectory() {
    Json out;
    std::lock_guard lock(scan_mutex_);
    out["done"] = scan_.done;
    out["points"] = scan_.trajectory;
    return json_response(out);
}

// Returns the sweep under way at `time`, or null when none is found. The start is looked up first
// because it is the key for both cache_ and placing_, so different times within one sweep lead to
// the same entry.
std::shared_ptr<const Player::SweepFrame> Player::sweep_at(int64_t time) {
    const int64_t second = ticks_per_second(options_.unit);
    std::unique_ptr<LidarSession> starts_session = session();
    // Where the sweep under way began: looked for a little way back, then
    // further when the lidar was silent.
    std::optional<int64_t> start;
    // Looks back 0.25 s, then 2 s, 16 s and so on. The inner loop runs to the end of the window,
    // so `start` is the last sweep in it, and the search gives up once the window reaches the
    // log's first time.
    for (int64_t reach = second / 4; !start; reach *= 8) {
        SweepSource starts(*starts_session, TimeWindow{time - reach, time + 1}, false);
        while (std::optional<Sweep> sweep = starts.next()) start = sweep->time;
        if (time - reach <= bounds_.first_time) break;
    }
    if (!start) return nullptr;
    {
        std::lock_guard lock(cache_mutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it)
            if ((*it)->time == *start) {
                // Moves the entry to the front, which leaves the least recently used sweep at the
                // back, where it is dropped when the cache is over its limit.
                cache_.splice(cache_.begin(), cache_, it);
                return cache_.front();
            }
    }
    // One placing of a sweep however many ask for it at once, and only a
    // few placings at a time, so that memory stays bounded under load.
    std::promise<std::shared_ptr<const SweepFrame>> promise;
    {
        std::unique_lock lock(cache_mutex_);
        const auto pending = placing_.find(*start);
        if (pending != placing_.end()) {
            std::shared_future<std::shared_ptr<const SweepFrame>> placed = pending->second;
            // Must be released before waiting: the placing thread takes the same mutex before it
            // sets the result, so waiting with it held would be a deadlock.
            lock.unlock();
            return placed.get();
        }
        placing_.emplace(*start, promise.get_future().share());
    }
    std::shared_ptr<const SweepFrame> frame;
    try {
        frame = place_sweep(*start);
    } catch (...) {
        // The entry is removed before the waiters get the exception, so a later request tries
        // afresh instead of inheriting the failure.
        std::lock_guard lock(cache_mutex_);
        placing_.erase(*start);
        promise.set_exception(std::current_exception());
        throw;
    }
    std::lock_guard lock(cache_mutex_);
    placing_.erase(*start);
    promise.set_value(frame);
    if (frame) {
        cache_.push_front(frame);
        if (cache_.size() > kCachedSweeps) cache_.pop_back();
    }
    return frame;
}

std::shared_ptr<const Player::SweepFrame> Player::place_sweep(int64_t start) {
    // May block until a slot is free. `release` is declared before the session and therefore
    // destroyed after it, so the slot is returned only once the session is gone, on every way out.
    placings_.acquire();
    struct Release {
        std::counting_semaphore<> &slots;
        ~Release() { slots.release(); }
    } release{placings_};
    std::unique_ptr<LidarSession> points_session = session();
    SweepSource source(*points_session, TimeWindow{start, start + 1});
    std::optional<Sweep> sweep = source.next();
    if (!sweep) return nullptr;
    auto frame = std::make_shared<SweepFrame>();
    frame->time = sweep->time;
    frame->seconds = sweep->seconds;
    const size_t n = sweep->size();
    // Two forms of each point: five floats in a row (x, y, z, intensity, ring) that frame() copies
    // out as they are, so point 2 begins at index 10, and the LidarPoint that image() draws from.
    frame->values.resize(5 * n);
    frame->points.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const LidarPoint p = unpack_record(sweep->records.data() + i * kBinaryPointBytes);
        frame->points[i] = p;
        float *v = &frame->values[5 * i];
        v[0] = p.x, v[1] = p.y, v[2] = p.z, v[3] = p.intensity, v[4] = static_cast<float>(p.ring);
    }
    give_back_sweep_buffer(std::move(sweep->records));
    return frame;
}

// Feeds the track with poses from about a second before `time` up to the first one after it,
// reading at most two seconds past when no such pose comes. The track then gives the latest pose
// or an interpolated one, as the options ask.
std::optional<tvktypes_pose_t> Player::pose_at(LidarSession &session, int64_t time) const {
    const int64_t second = ticks_per_second(options_.unit);
    seek_before(session.log, time - second, second, session.bounds);
    ChannelChoice poses(options_.pose_channel);
    PoseTrack track;
    IntactEvents events(session.log);
    while (EventPtr event = events.next()) {
        if (event->timestamp > time + 2 * second) break;
        const std::span<const uint8_t> payload = payload_of(*event);
        if (!poses.take(channel_of(*event), message_type_of(payload) == MessageType::pose)) continue;
        tvktypes_pose_t pose;
        if (tvktypes_pose_t_decode(payload.data(), 0, static_cast<int>(payload.size()), &pose) <= 0) continue;
        track.add(pose);
        // The pose after the time is the last one interpolation needs.
        if (pose.timestamp > time) break;
    }
    return options_.pose == "latest" ? track.latest_at(time) : track.at(time, second);
}

PlayerResponse Player::frame(int64_t time) {
    const int64_t second = ticks_per_second(options_.unit);
    const std::shared_ptr<const SweepFrame> sweep = sweep_at(time);
    std::unique_ptr<LidarSession> reading = session();
    Json out;
    out["time"] = ticks_text(time);
    if (sweep)
        out["sweep"] = {{"time", ticks_text(sweep->time)}, {"seconds", sweep->seconds}, {"count", sweep->points.size()}};
    else
        out["sweep"] = nullptr;
    if (const auto pose = pose_at(*reading, time))
        out["pose"] = {{"time", ticks_text(pose->timestamp)},
                       {"position", vector_json(pose->position, 3)},
                       {"orientation", vector_json(pose->orientation, 4)}};
    else
        out["pose"] = nullptr;
    Json images = Json::array();
    for (const CameraEntry &camera : cameras_) {
        Json entry;
        entry["camera"] = camera.name;
        const EventPtr event = nearest_image(reading->log, reading->bounds, camera.section.channel, time, second / 2, second);
        if (event)
            entry["time"] = ticks_text(event->timestamp);
        else
            entry["time"] = nullptr;
        images.push_back(std::move(entry));
    }
    out["images"] = std::move(images);

    // u32 length, the JSON padded with spaces to a multiple of four bytes,
    // then the points as float32, all little-endian.
    std::string text = out.dump();
    // A text of 30 bytes gets (4 - 2) % 4 = 2 spaces, one of 32 gets (4 - 0) % 4 = 0. With the
    // 4-byte length in front, the floats start at a multiple of four, so a client can view them in
    // place.
    text.append((4 - text.size() % 4) % 4, ' ');
    const uint32_t length = static_cast<uint32_t>(text.size());
    PlayerResponse response{200, "application/octet-stream", {}};
    const size_t values = sweep ? sweep->values.size() : 0;
    response.body.resize(4 + text.size() + 4 * values);
    char *body = response.body.data();
    for (int i = 0; i < 4; ++i) body[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    std::memcpy(body + 4, text.data(), text.size());
    if (values > 0) std::memcpy(body + 4 + text.size(), sweep->values.data(), 4 * values);
    return response;
}

PlayerResponse Player::image(const CameraEntry &camera, int64_t time, bool overlay) {
    const int64_t second = ticks_per_second(options_.unit);
    std::unique_ptr<LidarSession> reading = session();
    EventPtr event = nearest_image(reading->log, reading->bounds, camera.section.channel, time, second / 2, second);
    if (!event) event = nearest_image(reading->log, reading->bounds, camera.section.channel, time, 5 * second, second);
    if (!event) return error_response(404, "no image of " + camera.name + " within 5 s");
    RgbImage picture = image_rgb(*event);
    if (overlay) {
        // The picture's own time, not the one asked for, which may be up to 5 s away, so the
        // points match what the camera saw.
        const std::shared_ptr<const SweepFrame> sweep = sweep_at(event->timestamp);
        const std::optional<tvktypes_pose_t> pose = pose_at(*reading, event->timestamp);
        if (sweep && pose) {
            double local_T_camera[16];
            SensorPlacement(config_.get(), camera.name).local_T_sensor(*pose, local_T_camera);
            const CameraPtr model = make_camera(camera.section, local_T_camera);
            draw_returns(picture, camera.section, *model, sweep->points, 40);
        }
    }
    const std::vector<uint8_t> png = png_bytes(picture);
    return {200, "image/png", std::string(png.begin(), png.end())};
}

PlayerResponse Player::message(const std::string &channel, int64_t time) {
    const int64_t second = ticks_per_second(options_.unit);
    std::unique_ptr<LidarSession> reading = session();
    // The latest event at or before the time, looked for a little way
    // back, then further for a quiet channel.
    for (int64_t reach = second;; reach *= 8) {
        seek_before(reading->log, time - reach, second, reading->bounds);
        IntactEvents events(reading->log);
        EventPtr latest;
        while (EventPtr event = events.next()) {
            // Reads a second past `time`, as events may be slightly out of order; among those at
            // or before it, the last in file order wins.
            if (event->timestamp > time + second) break;
            if (event->timestamp <= time && channel_of(*event) == channel) latest = std::move(event);
        }
        if (latest) {
            const DecodedMessage decoded(payload_of(*latest));
            return json_response(event_json(*latest, decoded, options_.unit));
        }
        // Windows grow from 1 s to 8 s, 64 s and on; the search ends once one has reached back to
        // the log's first time.
        if (time - reach <= bounds_.first_time) break;
    }
    return error_response(404, "no event of " + escaped_text(channel) + " at or before " + ticks_text(time));
}

}  // namespace ostrel
