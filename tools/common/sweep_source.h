// A lidar replay's sweeps, one whole revolution at a time, for callers
// that ask for the next one rather than take points as they come (the
// Python package's iterator, the windows a cluster splits a log into).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lidar_session.h"

namespace ostrel {

struct Sweep {
    uint64_t index = 0;  // counted from the first sweep of the window
    int64_t time = 0;    // of the packet it starts in, in the log's ticks
    double seconds = 0;  // the same, from the log's start
    // Its points, packed as the binary point files hold them (pack_record).
    std::vector<char> records;
    size_t size() const { return records.size() / kBinaryPointBytes; }
};

// Buffers for sweeps' records, kept for the next sweeps when their owner
// is done with them, so that each sweep does not fault in fresh pages. At
// most a few dozen MiB are kept; the rest go back to the allocator.
std::vector<char> take_sweep_buffer();
void give_back_sweep_buffer(std::vector<char> buffer);

class SweepSource {
public:
    // The sweeps of the session's window, as `points --per-sweep` writes
    // them: the first and the last cut where the window cuts them.
    explicit SweepSource(LidarSession &session);
    // Only the sweeps that start inside `starting`, each whole, exactly as
    // a replay of the whole log has them: a log split into consecutive
    // windows gives every sweep from exactly one of them. The session's
    // own window is not used, and a window without lidar packets simply
    // has no sweeps.
    // Without `points`, the sweeps come without their points, which costs a
    // thirtieth of placing them: for finding where sweeps start.
    SweepSource(LidarSession &session, const TimeWindow &starting, bool points = true);
    ~SweepSource();
    SweepSource(const SweepSource &) = delete;
    SweepSource &operator=(const SweepSource &) = delete;

    // The next sweep, or nothing after the last. When the log is read to
    // its end without any lidar packet (or pose, for the local frame) it
    // throws Failure, as the session's replay does.
    std::optional<Sweep> next();
    // Of the replay so far.
    const ReplayCounts &counts() const;

private:
    class Collector;
    void start();

    LidarSession &session_;
    std::optional<TimeWindow> starting_;
    bool points_ = true;
    // How far before the window's start the replay begins, so that the
    // first sweep starting inside it is told from a cut one.
    int64_t lead_;
    ReplayOptions options_;
    std::unique_ptr<Collector> collector_;
    std::unique_ptr<LidarReplay> replay_;
    std::unique_ptr<ReplayFeed> feed_;
    bool finished_ = false;
};

}  // namespace ostrel
