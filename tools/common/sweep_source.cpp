#include "sweep_source.h"

#include <deque>
#include <limits>
#include <mutex>

namespace ostrel {
namespace {

constexpr size_t kKeptBufferBytes = 64 << 20;

struct BufferPool {
    std::mutex mutex;
    std::vector<std::vector<char>> buffers;
    size_t bytes = 0;
};
BufferPool &buffer_pool() {
    // Never destroyed: buffers may come back while the process ends.
    static BufferPool *pool = new BufferPool;
    return *pool;
}

}  // namespace

std::vector<char> take_sweep_buffer() {
    BufferPool &pool = buffer_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.buffers.empty()) return {};
    std::vector<char> buffer = std::move(pool.buffers.back());
    pool.buffers.pop_back();
    pool.bytes -= buffer.capacity();
    return buffer;
}

void give_back_sweep_buffer(std::vector<char> buffer) {
    buffer.clear();
    BufferPool &pool = buffer_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.bytes + buffer.capacity() > kKeptBufferBytes) return;
    pool.bytes += buffer.capacity();
    pool.buffers.push_back(std::move(buffer));
}

// Gathers the points of each sweep as the replay hands them on, from the
// replay's threads, and queues the sweeps it keeps.
class SweepSource::Collector : public PointSink {
public:
    // With `starting`, keeps only the sweeps that start in it; the first
    // sweep of the replay is a whole one only when `first_is_whole`.
    Collector(std::optional<TimeWindow> starting, bool first_is_whole)
        : starting_(std::move(starting)), first_is_whole_(first_is_whole) {}

    void sweep(uint64_t index, double seconds, int64_t time) override {
        bool keep = true;
        std::lock_guard lock(mutex_);
        close_current();
        if (starting_) {
            keep = starting_->contains(time);
            // A replay that begins inside the window cannot tell whether its
            // first sweep is whole: it must begin earlier.
            if (index == 0 && keep && !first_is_whole_) restart_ = true;
            if (starting_->end && time >= *starting_->end) done_ = true;
        }
        keeping_ = keep && !restart_ && !done_;
        if (!keeping_) return;
        // Where the replay began is not the caller's business: a window's
        // sweeps count from its first.
        current_ = Sweep{starting_ ? kept_++ : index, time, seconds, take_sweep_buffer()};
        current_.records.reserve(expected_bytes_);
        open_ = true;
    }
    void points(std::span<const LidarPoint>) override {}
    bool wants_records() const override { return true; }
    void records(std::span<const LidarPoint>, std::span<const char> packed) override {
        if (keeping_) current_.records.insert(current_.records.end(), packed.begin(), packed.end());
    }

    // After the replay has finished.
    void finish() {
        std::lock_guard lock(mutex_);
        close_current();
        done_ = true;
    }

    enum class State { sweep, waiting, restart, done };
    State take(Sweep &sweep) {
        std::lock_guard lock(mutex_);
        if (!ready_.empty()) {
            sweep = std::move(ready_.front());
            ready_.pop_front();
            return State::sweep;
        }
        if (restart_) return State::restart;
        return done_ ? State::done : State::waiting;
    }

private:
    void close_current() {
        if (!open_) return;
        expected_bytes_ = current_.records.size() + current_.records.size() / 8;
        ready_.push_back(std::move(current_));
        current_ = Sweep{};
        open_ = false;
    }

    std::optional<TimeWindow> starting_;
    bool first_is_whole_;
    // Touched only by the sink's calls, which never overlap.
    Sweep current_;
    bool open_ = false;
    bool keeping_ = false;
    uint64_t kept_ = 0;
    size_t expected_bytes_ = 0;  // the last sweep's and a little more
    std::mutex mutex_;
    std::deque<Sweep> ready_;
    bool restart_ = false;
    bool done_ = false;
};

SweepSource::SweepSource(LidarSession &session)
    : session_(session), lead_(0), options_(session.replay_options) {
    start();
}

SweepSource::SweepSource(LidarSession &session, const TimeWindow &starting, bool points)
    : session_(session), starting_(starting), points_(points), lead_(ticks_per_second(session.options.unit)),
      options_(session.replay_options) {
    start();
}

SweepSource::~SweepSource() = default;

void SweepSource::start() {
    feed_.reset();
    replay_.reset();
    bool first_is_whole = true;
    if (starting_) {
        options_.window = {};
        if (starting_->start && *starting_->start - lead_ > session_.bounds.first_time) {
            options_.window.start = *starting_->start - lead_;
            first_is_whole = false;
        }
        // The sweeps before the window are only looked for, not kept.
        options_.points_from = points_ ? starting_->start : std::numeric_limits<int64_t>::max();
    }
    collector_ = std::make_unique<Collector>(starting_, first_is_whole);
    session_.input = {ChannelChoice(session_.options.lidar_channel), ChannelChoice(session_.options.pose_channel)};
    replay_ = std::make_unique<LidarReplay>(*session_.placement, *session_.calibration, options_, *collector_);
    feed_ = std::make_unique<ReplayFeed>(session_.log, session_.bounds, session_.input, *replay_, options_, nullptr);
    finished_ = false;
}

std::optional<Sweep> SweepSource::next() {
    Sweep sweep;
    for (;;) {
        switch (collector_->take(sweep)) {
        case Collector::State::sweep: return sweep;
        case Collector::State::done: return std::nullopt;
        case Collector::State::restart:
            lead_ *= 8;
            start();
            continue;
        case Collector::State::waiting: break;
        }
        if (!feed_->step()) {
            collector_->finish();
            if (!starting_) session_.check_input();
        }
    }
}

const ReplayCounts &SweepSource::counts() const { return replay_->counts(); }

}  // namespace ostrel
