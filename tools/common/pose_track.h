// The vehicle pose between two recorded poses: position linearly,
// orientation by spherical linear interpolation.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "tvktypes_pose_t.h"

namespace ostrel {

// The unit quaternion a fraction `f` of the way from `a` to `b` (both w, x,
// y, z) along the shorter arc; f = 0 gives a and f = 1 gives b, normalised.
void slerp(const double a[4], const double b[4], double f, double out[4]);

// The pose at `time` between `a` and `b` (a.timestamp <= time <=
// b.timestamp): every vector member linearly, the orientation by slerp.
// Equal timestamps give `a`.
tvktypes_pose_t interpolate_pose(const tvktypes_pose_t &a, const tvktypes_pose_t &b, int64_t time);

// Recent poses in time order, for asking the pose at times that lie a
// little behind the newest one. Poses older than needed are dropped with
// forget_before(), so the track stays small however long the log.
class PoseTrack {
public:
    // Poses are expected in time order; one older than the newest held is
    // ignored and counted.
    void add(const tvktypes_pose_t &pose);
    bool empty() const { return poses_.empty(); }
    const tvktypes_pose_t &newest() const { return poses_.back(); }
    std::optional<int64_t> first_time() const { return first_time_; }
    uint64_t out_of_order() const { return out_of_order_; }

    // The pose at `time`, interpolated between the two held poses around
    // it; nothing when `time` lies outside the held poses or when those
    // two are more than `max_gap` ticks apart.
    std::optional<tvktypes_pose_t> at(int64_t time, int64_t max_gap) const;

    // The newest held pose at or before `time`, as it is.
    std::optional<tvktypes_pose_t> latest_at(int64_t time) const;

    // Keeps the newest pose at or before `time` and everything after it.
    void forget_before(int64_t time);

private:
    // The first held pose later than `time`.
    std::deque<tvktypes_pose_t>::const_iterator first_after(int64_t time) const;

    std::deque<tvktypes_pose_t> poses_;
    std::optional<int64_t> first_time_;
    uint64_t out_of_order_ = 0;
};

}  // namespace ostrel
