#include "lidar_replay.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "config_util.h"
#include "failure.h"
#include "message_type.h"
#include "progress.h"
#include "tvktypes_velodyne_t.h"

namespace ostrel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kReturnsPerBlock = 32;
constexpr int kBlockBytes = 100;
// Packets a thread takes at a time: about a millisecond of work, so that
// handing batches over costs little beside it.
constexpr size_t kBatchPackets = 32;
// Batches in flight per thread: one being placed, one queued or waiting
// for its turn with the sink.
constexpr size_t kBatchesPerThread = 2;

// A packet that would make the sample iterator print (wrong length, an
// unknown block) is placed on the reading thread, between the batches
// before and after it, so that the messages come in log order whatever
// the number of threads.
bool walks_silently(const uint8_t *data, int length) {
    return length == kPacketBytes && first_unknown_block(data, length) < 0;
}

struct VelodyneCleanup {
    tvktypes_velodyne_t *record;
    ~VelodyneCleanup() { tvktypes_velodyne_t_decode_cleanup(record); }
};

}  // namespace

int first_unknown_block(const uint8_t *data, int length) {
    for (int block = 0; block < kBlocksPerPacket && (block + 1) * kBlockBytes <= length; ++block) {
        const uint8_t *id = data + kBlockBytes * block;
        if (id[0] != 0xFF || (id[1] != 0xDD && id[1] != 0xEE)) return block;
    }
    return -1;
}

ConfigPtr load_config(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) throw Failure("cannot open the configuration " + path + ": " + std::strerror(errno));
    ConfigPtr config(config_parse_file(file, path.c_str()));
    std::fclose(file);
    if (!config) throw Failure("cannot parse the configuration " + path);
    return config;
}

tvktypes_pose_t identity_pose() {
    tvktypes_pose_t pose{};
    pose.orientation[0] = 1.0;
    return pose;
}

SensorPlacement::SensorPlacement(const Config *config, std::string sensor) : config_(config), sensor_(std::move(sensor)) {
    const std::string entry = "calibration." + sensor_;
    double m[16];
    if (config_util_get_matrix(config_, sensor_.c_str(), m) != 0)
        throw Failure("the configuration has no usable " + entry + " (a position and an orientation)");
    const char *reference = nullptr;
    if (config_get_str(config_, (entry + ".relative_to").c_str(), &reference) != 0)
        throw Failure("the configuration has no " + entry + ".relative_to");
    if (std::strcmp(reference, "body") != 0 && config_util_get_matrix(config_, reference, m) != 0)
        throw Failure(entry + ".relative_to names '" + reference + "', which has no usable calibration entry");
    const tvktypes_pose_t pose = identity_pose();
    if (config_util_sensor_to_local_with_pose(config_, sensor_.c_str(), m, &pose) != 0)
        throw Failure("cannot place " + sensor_ + " with its calibration entry");
}

void SensorPlacement::local_T_sensor(const tvktypes_pose_t &pose, double out[16]) const {
    config_util_sensor_to_local_with_pose(config_, sensor_.c_str(), out, &pose);
}

void SensorPlacement::transform(Frame frame, const tvktypes_pose_t &pose, double frame_T_sensor[16]) const {
    switch (frame) {
    case Frame::sensor:
        for (int i = 0; i < 16; ++i) frame_T_sensor[i] = i % 5 == 0 ? 1.0 : 0.0;
        return;
    case Frame::body: local_T_sensor(identity_pose(), frame_T_sensor); return;
    case Frame::local: local_T_sensor(pose, frame_T_sensor); return;
    }
}

LidarReplay::LidarReplay(const SensorPlacement &placement, const velodyne_calib_t &calib,
                         const ReplayOptions &options, PointSink &sink)
    : options_(options), records_(sink.wants_records()), placer_(placement, calib, options_, records_), sink_(sink),
      max_gap_(ticks_per_second(options.unit)) {
    if (options_.threads <= 1) return;
    const auto work = [this](Batch &batch) {
        for (size_t i = 0; i < batch.size; ++i) {
            const Job &job = batch.jobs[i];
            placer_.place(job.time, job.bytes.data(), kPacketBytes, job.pose, batch.placed[i]);
        }
    };
    // The pool's threads also hand the batches to the sink, in order, so
    // that this thread only reads the log.
    pool_ = std::make_unique<OrderedPool<Batch>>(options_.threads, kBatchesPerThread * options_.threads, work,
                                                 [this](const Batch &batch) { emit_batch(batch); });
    batch_.jobs.resize(kBatchPackets);
    batch_.placed.resize(kBatchPackets);
}

LidarReplay::~LidarReplay() = default;

void LidarReplay::add_pose(const tvktypes_pose_t &pose) {
    ++counts_.poses;
    if (pool_)
        batch_.passed.emplace_back(batch_.size, pose);
    else
        sink_.pose(pose);
    if (options_.pose_mode == PoseMode::latest) {
        latest_ = pose;
        return;
    }
    track_.add(pose);
    // Packets given up on lie before this pose, too far from the one before.
    counts_.in_pose_gaps += abandoned_;
    abandoned_ = 0;
    while (!pending_.empty() && pending_.front().time <= track_.newest().timestamp) {
        const Pending &p = pending_.front();
        if (const auto at = track_.at(p.time, max_gap_))
            place(p.time, p.bytes.data(), static_cast<int>(p.bytes.size()), *at);
        else
            ++counts_.in_pose_gaps;
        pending_.pop_front();
    }
    // A little history stays for packets that the file holds just after a
    // later pose.
    track_.forget_before((pending_.empty() ? track_.newest().timestamp : pending_.front().time) - max_gap_);
}

void LidarReplay::pass(EventPtr event) {
    if (pool_)
        batch_.passed.emplace_back(batch_.size, std::move(event));
    else
        sink_.event(*event);
}

void LidarReplay::add_packet(int64_t time, const uint8_t *data, int length) {
    if (!options_.window.contains(time)) return;
    ++counts_.packets;
    if (options_.frame != Frame::local) {
        place(time, data, length, identity_pose());
        return;
    }
    if (options_.pose_mode == PoseMode::latest) {
        if (latest_)
            place(time, data, length, *latest_);
        else
            ++counts_.before_first_pose;
        return;
    }
    if (track_.empty() || time < *track_.first_time()) {
        ++counts_.before_first_pose;
        return;
    }
    if (time <= track_.newest().timestamp) {
        if (const auto at = track_.at(time, max_gap_))
            place(time, data, length, *at);
        else
            ++counts_.in_pose_gaps;
        return;
    }
    pending_.push_back({time, std::vector<uint8_t>(data, data + length)});
    // File order strays from time order by a second at most, so once the
    // packets run two seconds past the newest pose, the next pose will be
    // too far from it for any waiting packet. Let them go, so that memory
    // stays bounded when the poses stop.
    if (time - track_.newest().timestamp > 2 * max_gap_) {
        abandoned_ += pending_.size();
        pending_.clear();
    }
}

void LidarReplay::finish() {
    counts_.after_last_pose += pending_.size() + abandoned_;
    pending_.clear();
    abandoned_ = 0;
    drain();
}

void LidarReplay::place(int64_t time, const uint8_t *data, int length, const tvktypes_pose_t &pose) {
    if (pool_ && walks_silently(data, length)) {
        Job &job = batch_.jobs[batch_.size++];
        job.time = time;
        job.pose = pose;
        std::memcpy(job.bytes.data(), data, kPacketBytes);
        if (batch_.size == kBatchPackets) flush_batch();
        return;
    }
    drain();
    placer_.place(time, data, length, pose, placed_);
    emit(placed_);
}

void LidarReplay::flush_batch() {
    if (batch_.size == 0 && batch_.passed.empty()) return;
    pool_->submit(batch_);
    // The batch that came back was handed on before; its storage is reused.
    batch_.size = 0;
    batch_.passed.clear();
    batch_.jobs.resize(kBatchPackets);
    batch_.placed.resize(kBatchPackets);
}

void LidarReplay::drain() {
    if (!pool_) return;
    flush_batch();
    pool_->drain();
}

void LidarReplay::emit_batch(const Batch &batch) {
    auto passed = batch.passed.begin();
    for (size_t i = 0;; ++i) {
        for (; passed != batch.passed.end() && passed->first == i; ++passed) {
            if (const auto *pose = std::get_if<tvktypes_pose_t>(&passed->second))
                sink_.pose(*pose);
            else
                sink_.event(*std::get<EventPtr>(passed->second));
        }
        if (i == batch.size) return;
        emit(batch.placed[i]);
    }
}

void PacketPlacer::place(int64_t time, const uint8_t *data, int length, const tvktypes_pose_t &pose,
                         PlacedPacket &out) const {
    out.count = 0;
    out.blocks = 0;
    out.returns = out.no_echo = out.too_near = 0;
    velodyne_decoder decoder;
    if (velodyne_decoder_init(&calib_, &decoder, data, length) != 0) {
        out.bad = true;
        return;
    }
    out.time = time;
    out.seconds = ticks_to_seconds(time - options_.log_start, options_.unit);
    if (options_.points_from && time < *options_.points_from) {
        // The first return of each block, whose azimuth the whole block
        // shares; marking the block used up moves the iterator to the next.
        velodyne_sample first;
        int status = 0;
        while (out.blocks < kBlocksPerPacket && (status = velodyne_decoder_next(&calib_, &decoder, &first)) == 0) {
            out.block_first[out.blocks] = 0;
            out.block_azimuth[out.blocks++] = first.block_azimuth;
            decoder.laser_in_block = kReturnsPerBlock;
        }
        out.bad = status == -2;
        return;
    }
    // The whole packet is decoded before any of it is placed: with nothing
    // waiting on each return's point, the processor overlaps the iterator's
    // calls, which placing every point as it comes would serialise.
    velodyne_sample samples[kReturnsPerPacket];
    int returns = 0;
    int status = 0;
    while (returns < kReturnsPerPacket && (status = velodyne_decoder_next(&calib_, &decoder, &samples[returns])) == 0)
        ++returns;

    double frame_T_sensor[16];
    placement_.transform(options_.frame, pose, frame_T_sensor);
    const double min_range = options_.min_range;
    uint32_t n = 0;
    uint64_t no_echo = 0;
    uint64_t too_near = 0;
    // A block's 32 returns share its azimuth, so a revolution can only end
    // between blocks.
    for (int first = 0; first < returns; first += kReturnsPerBlock) {
        out.block_first[out.blocks] = n;
        out.block_azimuth[out.blocks++] = samples[first].block_azimuth;
        const int end = std::min(first + kReturnsPerBlock, returns);
        for (const velodyne_sample &sample : std::span(samples + first, samples + end)) {
            if (sample.raw_range == 0) {
                ++no_echo;
                continue;
            }
            if (sample.range < min_range) {
                ++too_near;
                continue;
            }
            double p[3];
            apply_transform(frame_T_sensor, sample.xyz, p);
            LidarPoint &point = out.points[n++];
            point.x = static_cast<float>(p[0]);
            point.y = static_cast<float>(p[1]);
            point.z = static_cast<float>(p[2]);
            point.intensity = static_cast<float>(sample.intensity);
            point.ring = static_cast<uint16_t>(sample.logical);
            point.laser = static_cast<uint16_t>(sample.physical);
            point.time = out.seconds;
        }
    }
    if (pack_)
        for (uint32_t i = 0; i < n; ++i) pack_record(out.points[i], out.records.data() + i * kBinaryPointBytes);
    out.count = n;
    out.no_echo = no_echo;
    out.too_near = too_near;
    out.returns = static_cast<uint64_t>(returns);
    out.bad = status == -2;
}

void LidarReplay::emit(const PlacedPacket &packet) {
    // Points go to the sink a packet at a time, or in two pieces where a
    // revolution ends inside it.
    uint32_t sent = 0;
    const auto send_until = [&](uint32_t end) {
        if (end > sent && records_)
            sink_.records({packet.points.data() + sent, end - sent},
                          {packet.records.data() + sent * kBinaryPointBytes, (end - sent) * kBinaryPointBytes});
        else if (end > sent)
            sink_.points({packet.points.data() + sent, end - sent});
        counts_.points += end - sent;
        sent = end;
    };
    for (int block = 0; block < packet.blocks; ++block) {
        // The decoder gives position 0 the azimuth 0, not 2 pi: for a
        // turning sensor it is the top of the range, where a sweep starts.
        const double block_azimuth = packet.block_azimuth[block];
        const double azimuth = block_azimuth == 0 ? 2 * kPi : block_azimuth;
        if (azimuth == last_block_azimuth_) continue;
        // The azimuth falls as the sensor turns; a jump by more than half a
        // turn either way is the start of the next revolution.
        const bool wrapped = std::fabs(azimuth - last_block_azimuth_) > kPi;
        if (!sweep_open_ || wrapped) {
            send_until(packet.block_first[block]);
            sink_.sweep(counts_.sweeps++, packet.seconds, packet.time);
            sweep_open_ = true;
        }
        last_block_azimuth_ = azimuth;
    }
    send_until(packet.count);
    counts_.no_echo += packet.no_echo;
    counts_.too_near += packet.too_near;
    counts_.returns += packet.returns;
    if (packet.bad)
        ++counts_.bad_packets;
    else
        ++counts_.placed_packets;
}

ChannelChoice::ChannelChoice(const std::string &expression) {
    if (!expression.empty()) {
        try {
            expression_.emplace(expression, std::regex::ECMAScript);
        } catch (const std::regex_error &e) {
            throw Failure("'" + expression + "' is not a regular expression: " + e.what(), kExitUsage);
        }
    }
}

bool ChannelChoice::take(std::string_view channel, bool right_type) {
    if (!right_type) return false;
    if (chosen_) {
        if (channel == *chosen_) return true;
    } else if (!expression_ || std::regex_search(channel.begin(), channel.end(), *expression_)) {
        chosen_ = std::string(channel);
        return true;
    }
    for (const std::string &name : ignored_)
        if (name == channel) return false;
    if (!expression_ || std::regex_search(channel.begin(), channel.end(), *expression_))
        ignored_.emplace_back(channel);
    return false;
}

ReplayFeed::ReplayFeed(LogFile &log, const LogBounds &bounds, ReplayInput &input, LidarReplay &replay,
                       const ReplayOptions &options, const char *label)
    : input_(input), replay_(replay), options_(options) {
    const int64_t second = ticks_per_second(options.unit);
    if (options.window.start)
        seek_before(log, *options.window.start - second, second, bounds);
    else
        log.seek(0);
    events_.emplace(log);
    if (label != nullptr) progress_.emplace(label, log.size());
}

bool ReplayFeed::step() {
    if (finished_) return false;
    EventPtr event = events_->next();
    // File order may stray from time order by up to a second.
    if (!event || (options_.window.end && event->timestamp - *options_.window.end > ticks_per_second(options_.unit))) {
        finished_ = true;
        replay_.finish();
        return false;
    }
    if (progress_ && read_++ % 16 == 0) progress_->update(events_->position());
    const std::span<const uint8_t> payload = payload_of(*event);
    const MessageType type = message_type_of(payload);
    const std::string_view channel = channel_of(*event);
    if (input_.pose.take(channel, type == MessageType::pose)) {
        tvktypes_pose_t pose;
        if (tvktypes_pose_t_decode(payload.data(), 0, static_cast<int>(payload.size()), &pose) > 0)
            replay_.add_pose(pose);
    } else if (input_.lidar.take(channel, type == MessageType::velodyne)) {
        tvktypes_velodyne_t packet{};
        VelodyneCleanup cleanup{&packet};
        if (tvktypes_velodyne_t_decode(payload.data(), 0, static_cast<int>(payload.size()), &packet) > 0)
            replay_.add_packet(packet.timestamp, packet.data, packet.data_length);
    }
    return true;
}

void replay_log(LogFile &log, const LogBounds &bounds, ReplayInput &input, LidarReplay &replay,
                const ReplayOptions &options) {
    ReplayFeed feed(log, bounds, input, replay, options, "reading");
    while (feed.step()) {
    }
}

}  // namespace ostrel
