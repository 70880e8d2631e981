// What `ostrel play` serves about one log: its summary, the timeline of its
// channels, the trajectory, and the frame at any time (the lidar sweep,
// the vehicle pose, each camera's nearest image), read straight from the
// log by bisection, never all of it at once. Answers are JSON, PNG or the
// frame's binary form; a background pass over the whole log fills in the
// summary, the timeline and the trajectory while the frames are served.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <semaphore>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "lidar_session.h"
#include "log_summary.h"
#include "sweep_source.h"

namespace ostrel {

struct PlayerResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

using PlayerQuery = std::map<std::string, std::string>;

class Player {
public:
    // Opens the log, the configuration and the calibration and checks the
    // lidar's and the cameras' entries, as the lidar commands do; throws
    // Failure. Starts the background pass.
    explicit Player(const LidarOptions &options);
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    // The answer to GET `path` with its query parameters, for any thread:
    // 404 for an unknown path or nothing found, 400 for malformed or
    // out-of-range parameters, each with a JSON {"error": ...}.
    PlayerResponse get(const std::string &path, const PlayerQuery &query);

    // Until the background pass has read the whole log.
    void wait_for_scan();

    // Bins of the timeline.
    static constexpr int kBins = 1000;
    // Poses the trajectory keeps at most.
    static constexpr int kTrajectoryPoints = 4000;

private:
    struct CameraEntry {
        std::string name;
        CameraSection section;
    };
    // A sweep as the page draws it: x, y, z, intensity and ring of every
    // point as float32.
    struct SweepFrame {
        int64_t time = 0;
        double seconds = 0;
        std::vector<float> values;
        std::vector<LidarPoint> points;  // for the cameras' overlay
    };
    struct Scan {
        double progress = 0;
        bool done = false;
        std::string error;
        std::vector<std::pair<std::string, std::string>> channels;  // name, type, in order first seen
        std::map<std::string, std::vector<uint32_t>> counts;
        std::vector<std::tuple<int64_t, std::string, int64_t>> damage;  // time, kind, bytes
        std::vector<std::array<double, 4>> trajectory;                  // seconds, x, y, z
        std::optional<LogSummary> summary;
        std::optional<std::string> lidar_channel;
    };

    std::unique_ptr<LidarSession> session() const;
    void scan();
    PlayerResponse summary();
    PlayerResponse timeline();
    PlayerResponse trajectory();
    PlayerResponse frame(int64_t time);
    PlayerResponse image(const CameraEntry &camera, int64_t time, bool overlay);
    PlayerResponse message(const std::string &channel, int64_t time);
    // The sweep under way at `time`: the last that starts at or before it.
    std::shared_ptr<const SweepFrame> sweep_at(int64_t time);
    std::shared_ptr<const SweepFrame> place_sweep(int64_t start);
    std::optional<tvktypes_pose_t> pose_at(LidarSession &session, int64_t time) const;

    LidarOptions options_;
    ConfigPtr config_;
    CalibrationPtr calibration_;
    LogBounds bounds_;
    int64_t size_ = 0;
    std::vector<CameraEntry> cameras_;
    // Sweeps are placed in the local frame, or in the body frame for a log
    // without poses (a lidar capture imported alone).
    std::atomic<Frame> frame_{Frame::local};

    std::mutex cache_mutex_;
    std::list<std::shared_ptr<const SweepFrame>> cache_;  // most recent first
    std::map<int64_t, std::shared_future<std::shared_ptr<const SweepFrame>>> placing_;  // by start
    std::counting_semaphore<> placings_{2};

    mutable std::mutex scan_mutex_;
    Scan scan_;
    std::atomic<bool> stopping_{false};
    std::thread scanner_;
};

}  // namespace ostrel
