// From a log's lidar packets and poses to points in a chosen frame, one
// event at a time: packets are decoded with the library's sample iterator
// and placed with config_util_sensor_to_local_with_pose, on several threads
// if asked, with the points reaching the sink in log order either way.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config.h"
#include "lidar_calibration.h"
#include "log_reader.h"
#include "ordered_pool.h"
#include "point_cloud.h"
#include "pose_track.h"
#include "progress.h"
#include "selection.h"
#include "time_format.h"
#include "tvktypes_pose_t.h"

namespace ostrel {

struct ConfigFree {
    void operator()(Config *config) const { config_free(config); }
};
using ConfigPtr = std::unique_ptr<Config, ConfigFree>;

// Parses the configuration file; throws Failure when it cannot be read or
// parsed (the parser has printed its message).
ConfigPtr load_config(const std::string &path);

enum class Frame { sensor, body, local };
enum class PoseMode { interpolate, latest };

// Where a configured sensor sits. The checks are made once, up front, so
// that the library's lookups cannot fail (or end the process on a missing
// relative_to) in the middle of a log.
class SensorPlacement {
public:
    // Throws Failure when the sensor's calibration entry, its relative_to
    // or the entry that names cannot give a matrix.
    SensorPlacement(const Config *config, std::string sensor);

    const std::string &sensor() const { return sensor_; }
    // frame_T_sensor. `pose` is read for the local frame only; the body
    // frame is the local frame of the vehicle at the origin.
    void transform(Frame frame, const tvktypes_pose_t &pose, double frame_T_sensor[16]) const;
    // The library's local_T_sensor for the pose.
    void local_T_sensor(const tvktypes_pose_t &pose, double out[16]) const;

private:
    const Config *config_;
    std::string sensor_;
};

// The identity pose: the vehicle at the local origin, unturned.
tvktypes_pose_t identity_pose();

inline void apply_transform(const double m[16], const double p[3], double out[3]) {
    const double x = p[0], y = p[1], z = p[2];
    out[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
    out[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
    out[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
}

// Receives what a replay produces, in log order. With more than one
// thread the calls come from the replay's threads, never two at once, each
// seeing what the calls before it did.
class PointSink {
public:
    virtual ~PointSink() = default;
    // Every pose read, in file order.
    virtual void pose(const tvktypes_pose_t &) {}
    // An event handed to the replay with LidarReplay::pass(), in its place
    // among the poses and points.
    virtual void event(const tvk_eventlog_event_t &) {}
    // A new revolution starts with the next point: at the first point, then
    // wherever the block azimuth wraps. `seconds` from the log's start and
    // `time` in the log's ticks are both of the packet it starts in.
    virtual void sweep(uint64_t /*index*/, double /*seconds*/, int64_t /*time*/) {}
    // The next points, in the order decoded.
    virtual void points(std::span<const LidarPoint> points) = 0;
    // A sink that writes the binary point files says so; it then receives
    // the next points through records() instead, also packed as those
    // files hold them (pack_record), which the placing threads do.
    virtual bool wants_records() const { return false; }
    virtual void records(std::span<const LidarPoint> points, std::span<const char> /*packed*/) {
        this->points(points);
    }
};

struct ReplayCounts {
    uint64_t packets = 0;             // lidar packets read in the window
    uint64_t placed_packets = 0;      // decoded and placed
    uint64_t before_first_pose = 0;   // skipped: no pose yet
    uint64_t after_last_pose = 0;     // skipped: no pose after them
    uint64_t in_pose_gaps = 0;        // skipped: the poses around them are too far apart
    uint64_t bad_packets = 0;         // wrong length or an unknown block
    uint64_t returns = 0;             // decoded from the placed packets
    uint64_t no_echo = 0;             // returns with a distance of 0
    uint64_t too_near = 0;            // returns closer than the minimum range
    uint64_t points = 0;              // handed to the sink
    uint64_t sweeps = 0;
    uint64_t poses = 0;
};

struct ReplayOptions {
    Frame frame = Frame::local;  // only the local frame needs poses
    PoseMode pose_mode = PoseMode::interpolate;
    double min_range = 0.5;  // metres
    // Ticks of the log's times. Poses more than a second apart are not
    // interpolated across.
    TimeUnit unit = TimeUnit::us;
    int64_t log_start = 0;
    // Packets outside it are not replayed (poses always are, so that the
    // window's first packets have one).
    TimeWindow window;
    // Packets before it are walked for their blocks' azimuths alone, which
    // is all that finding the sweeps needs: they give no points.
    std::optional<int64_t> points_from;
    // Threads that decode and place packets beside the one that reads the
    // log and feeds the sink; 1 does everything on the calling thread. The
    // points are the same, in the same order, for any number.
    unsigned threads = 1;
};

inline constexpr int kPacketBytes = 1206;
inline constexpr int kBlocksPerPacket = 12;
inline constexpr int kReturnsPerPacket = 384;

// The first of the packet's blocks whose identifier is neither the upper
// nor the lower block's, or -1 when every whole block is known.
int first_unknown_block(const uint8_t *data, int length);

// A packet's points, and what finding its revolutions and counting it need.
struct PlacedPacket {
    std::array<LidarPoint, kReturnsPerPacket> points;
    std::array<char, kReturnsPerPacket * kBinaryPointBytes> records;  // when packed
    uint32_t count = 0;  // points kept
    // The first point and the azimuth of each block the iterator walked.
    std::array<uint32_t, kBlocksPerPacket> block_first;
    std::array<double, kBlocksPerPacket> block_azimuth;
    int blocks = 0;
    int64_t time = 0;    // the packet's, in the log's ticks
    double seconds = 0;  // the same from the log's start
    uint64_t returns = 0;
    uint64_t no_echo = 0;
    uint64_t too_near = 0;
    bool bad = false;  // wrong length or an unknown block
};

// Decodes and places one packet: a pure function of the packet, its pose
// and the set-up, so any thread may call it.
class PacketPlacer {
public:
    // With `pack`, the points are also packed into the packet's records.
    PacketPlacer(const SensorPlacement &placement, const velodyne_calib_t &calib, const ReplayOptions &options,
                 bool pack)
        : placement_(placement), calib_(calib), options_(options), pack_(pack) {}
    void place(int64_t time, const uint8_t *data, int length, const tvktypes_pose_t &pose,
               PlacedPacket &out) const;

private:
    const SensorPlacement &placement_;
    const velodyne_calib_t &calib_;
    const ReplayOptions &options_;
    bool pack_;
};

class LidarReplay {
public:
    LidarReplay(const SensorPlacement &placement, const velodyne_calib_t &calib, const ReplayOptions &options,
                PointSink &sink);
    ~LidarReplay();

    void add_pose(const tvktypes_pose_t &pose);
    // Hands the event to the sink after everything added before it.
    void pass(EventPtr event);
    // The packet's bytes are copied while it waits for the pose after it,
    // or for a thread.
    void add_packet(int64_t time, const uint8_t *data, int length);
    // Settles the packets still waiting (there is no pose after them) and
    // hands the sink every point placed.
    void finish();

    const ReplayCounts &counts() const { return counts_; }

private:
    struct Pending {
        int64_t time;
        std::vector<uint8_t> bytes;
    };
    // Packets queued together for one of the threads.
    struct Job {
        int64_t time;
        tvktypes_pose_t pose;
        std::array<uint8_t, kPacketBytes> bytes;
    };
    struct Batch {
        std::vector<Job> jobs;
        std::vector<PlacedPacket> placed;
        size_t size = 0;
        // Poses and passed events read meanwhile, each with the number of
        // packets before it, for the sink in log order.
        std::vector<std::pair<size_t, std::variant<tvktypes_pose_t, EventPtr>>> passed;
    };
    void place(int64_t time, const uint8_t *data, int length, const tvktypes_pose_t &pose);
    void emit(const PlacedPacket &packet);
    void emit_batch(const Batch &batch);
    void flush_batch();
    // Hands the sink everything queued for the threads.
    void drain();

    ReplayOptions options_;
    bool records_;  // the sink takes packed records
    PacketPlacer placer_;
    PointSink &sink_;
    PoseTrack track_;
    std::optional<tvktypes_pose_t> latest_;
    std::deque<Pending> pending_;
    int64_t max_gap_;
    uint64_t abandoned_ = 0;  // waited too long for a pose; gap or end decides
    ReplayCounts counts_;
    double last_block_azimuth_ = -1;
    bool sweep_open_ = false;
    PlacedPacket placed_;  // packets placed on this thread
    Batch batch_;
    std::unique_ptr<OrderedPool<Batch>> pool_;
};

// Which channels a replay reads. A channel is taken when its payload has
// the type's fingerprint and it matches the expression, if one is given;
// the first such channel wins and later ones of that type are reported.
class ChannelChoice {
public:
    // Throws Failure with the usage status for a malformed expression.
    explicit ChannelChoice(const std::string &expression);
    bool take(std::string_view channel, bool right_type);
    const std::optional<std::string> &chosen() const { return chosen_; }
    const std::vector<std::string> &ignored() const { return ignored_; }

private:
    std::optional<std::regex> expression_;
    std::optional<std::string> chosen_;
    std::vector<std::string> ignored_;
};

struct ReplayInput {
    ChannelChoice lidar;
    ChannelChoice pose;
};

// Feeds a replay from the log an event at a time: the poses and lidar
// packets of the chosen channels, from the start of the window (less a
// second for the poses before it) to just past its end, past any damage.
class ReplayFeed {
public:
    // With a progress bar labelled `label` unless that is null.
    ReplayFeed(LogFile &log, const LogBounds &bounds, ReplayInput &input, LidarReplay &replay,
               const ReplayOptions &options, const char *label);
    // Reads the next event into the replay. At the end of what is to be
    // read it finishes the replay and returns false.
    bool step();

private:
    std::optional<IntactEvents> events_;  // made once the log is placed at the window
    ReplayInput &input_;
    LidarReplay &replay_;
    const ReplayOptions &options_;
    std::optional<Progress> progress_;
    uint64_t read_ = 0;
    bool finished_ = false;
};

// Feeds the whole window to the replay and finishes it.
void replay_log(LogFile &log, const LogBounds &bounds, ReplayInput &input, LidarReplay &replay,
                const ReplayOptions &options);

}  // namespace ostrel
