/*
 * Keeps a run of poses in time order and answers what the pose was at a given time. add() refuses
 * poses that go back in time, and that order is what lets first_after() bisect for both lookups.
 * at() blends the two neighbours through interpolate_pose(), which turns the orientation with
 * slerp() and the other fields along straight lines, while latest_at() returns a stored pose
 * unchanged. forget_before() trims the front as time moves on.
 */
#include "pose_track.h"

#include <algorithm>
#include <cmath>

namespace ostrel {
namespace {

void normalise(double q[4]) {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A zero quaternion has no direction and stays zero instead of becoming NaN.
    if (n > 0)
        for (int i = 0; i < 4; ++i) q[i] /= n;
}

template <size_t N>
void lerp(const double (&a)[N], const double (&b)[N], double f, double (&out)[N]) {
    for (size_t i = 0; i < N; ++i) out[i] = a[i] + f * (b[i] - a[i]);
}

}  // namespace

// Works on copies, so `out` may be the same array as `a` or `b`. At a cosine of 0.5 the angle is
// 60 degrees, and halfway both weights are sin 30 / sin 60, about 0.577.
void slerp(const double a[4], const double b[4], double f, double out[4]) {
    double qa[4] = {a[0], a[1], a[2], a[3]};
    double qb[4] = {b[0], b[1], b[2], b[3]};
    normalise(qa);
    normalise(qb);
    double cosine = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    // q and -q are one rotation: go the short way round.
    if (cosine < 0) {
        cosine = -cosine;
        for (double &c : qb) c = -c;
    }
    double wa = 1 - f, wb = f;
    // Nearly equal rotations: the sine below vanishes, and the straight
    // line is as good as the arc.
    if (cosine < 0.9999999) {
        const double angle = std::acos(cosine);
        const double s = std::sin(angle);
        wa = std::sin((1 - f) * angle) / s;
        wb = std::sin(f * angle) / s;
    }
    for (int i = 0; i < 4; ++i) out[i] = wa * qa[i] + wb * qb[i];
    // The straight line cuts inside the unit sphere, so its result comes out slightly short.
    normalise(out);
}

tvktypes_pose_t interpolate_pose(const tvktypes_pose_t &a, const tvktypes_pose_t &b, int64_t time) {
    if (b.timestamp == a.timestamp) return a;
    // Subtracting as integers first keeps the precision that large timestamps would lose as
    // doubles. From 100 to 200, time 125 gives 0.25; a time outside the pair extrapolates.
    const double f = static_cast<double>(time - a.timestamp) / static_cast<double>(b.timestamp - a.timestamp);
    tvktypes_pose_t pose;
    pose.timestamp = time;
    lerp(a.position, b.position, f, pose.position);
    lerp(a.velocity, b.velocity, f, pose.velocity);
    lerp(a.angular_rate, b.angular_rate, f, pose.angular_rate);
    lerp(a.acceleration, b.acceleration, f, pose.acceleration);
    slerp(a.orientation, b.orientation, f, pose.orientation);
    return pose;
}

std::deque<tvktypes_pose_t>::const_iterator PoseTrack::first_after(int64_t time) const {
    return std::upper_bound(poses_.begin(), poses_.end(), time,
                            [](int64_t t, const tvktypes_pose_t &p) { return t < p.timestamp; });
}

void PoseTrack::add(const tvktypes_pose_t &pose) {
    // An equal timestamp is kept; only an earlier one is dropped and counted.
    if (!poses_.empty() && pose.timestamp < poses_.back().timestamp) {
        ++out_of_order_;
        return;
    }
    if (!first_time_) first_time_ = pose.timestamp;
    poses_.push_back(pose);
}

std::optional<tvktypes_pose_t> PoseTrack::at(int64_t time, int64_t max_gap) const {
    if (poses_.empty() || time < poses_.front().timestamp || time > poses_.back().timestamp)
        return std::nullopt;
    const auto after = first_after(time);
    // Reached only when `time` equals the last timestamp, as later times were turned away above.
    if (after == poses_.end()) return poses_.back();
    const tvktypes_pose_t &before = *(after - 1);
    // With poses at 100 and 200 and a max_gap of 50, time 150 gives nothing.
    if (after->timestamp - before.timestamp > max_gap) return std::nullopt;
    return interpolate_pose(before, *after, time);
}

// Unlike at(), has no limit on age: any time past the last pose returns that pose.
std::optional<tvktypes_pose_t> PoseTrack::latest_at(int64_t time) const {
    const auto after = first_after(time);
    if (after == poses_.begin()) return std::nullopt;
    return *(after - 1);
}

// Keeps the last pose at or before `time`, which lookups from there on still need as their left
// neighbour: of 10, 20 and 30, forget_before(25) drops only 10.
void PoseTrack::forget_before(int64_t time) {
    while (poses_.size() > 1 && poses_[1].timestamp <= time) poses_.pop_front();
}

}  // namespace ostrel
