/*
 * Casts rays into a seeded world of flat ground, boxes and upright cylinders. Scene::cast tries
 * the ground, then the buildings through box_entry, then the poles through a quadratic, and
 * consider keeps the nearest surface met so far, so the order of the tests matters only for ties.
 * Scene::distance_to_surface measures the same shapes without rays, which gives an independent
 * check on points that cast produced.
 */
#include "synth_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kEpsilon = 1e-9;

void consider(Hit &best, bool &found, double t, Surface surface, const Vec3 &o, const Vec3 &d, Vec3 normal) {
    // Drops surfaces at or behind the origin, including the negative entry of a box the ray starts
    // inside. On a tie the earlier surface stays.
    if (t <= kEpsilon || (found && t >= best.distance)) return;
    found = true;
    best.distance = t;
    best.surface = surface;
    best.point = {o.x + t * d.x, o.y + t * d.y, o.z + t * d.z};
    best.normal = normal;
}

// Entry distance of the ray into an axis-aligned box, and the face normal.
bool box_entry(const Building &b, const Vec3 &o, const Vec3 &d, double &t, Vec3 &normal) {
    // Most rays pass far from a given building: reject them on the ground
    // plane, by the distance of the footprint's centre from the ray's line.
    const double cx = 0.5 * (b.x0 + b.x1) - o.x;
    const double cy = 0.5 * (b.y0 + b.y1) - o.y;
    const double planar = d.x * d.x + d.y * d.y;
    const double half_x = 0.5 * (b.x1 - b.x0);
    const double half_y = 0.5 * (b.y1 - b.y0);
    const double reach = half_x * half_x + half_y * half_y;
    if (planar > 1e-12) {
        const double cross = cx * d.y - cy * d.x;
        // cross squared over planar is the squared distance of the centre from the ray's line;
        // multiplying out avoids the division. With half sides of 5, reach is 50; a unit ray along
        // +x with the centre at (20, 8) gives 64 and is rejected.
        if (cross * cross > reach * planar) return false;
        if (cx * d.x + cy * d.y < 0 && cx * cx + cy * cy > reach) return false;
    }
    const double lo[3] = {b.x0, b.y0, 0.0};
    const double hi[3] = {b.x1, b.y1, b.height};
    const double origin[3] = {o.x, o.y, o.z};
    const double dir[3] = {d.x, d.y, d.z};
    // near is the latest entry into a pair of faces and far the earliest exit; the line misses the
    // box when near passes far.
    double near = -std::numeric_limits<double>::infinity();
    double far = std::numeric_limits<double>::infinity();
    int axis = -1;
    double sign = 0;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(dir[i]) < 1e-15) {
            if (origin[i] < lo[i] || origin[i] > hi[i]) return false;
            continue;
        }
        double t0 = (lo[i] - origin[i]) / dir[i];
        double t1 = (hi[i] - origin[i]) / dir[i];
        double face = -1;
        if (t0 > t1) {
            std::swap(t0, t1);
            face = 1;
        }
        if (t0 > near) {
            near = t0;
            axis = i;
            sign = face;
        }
        far = std::min(far, t1);
    }
    if (near > far || axis < 0) return false;
    t = near;
    normal = {axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0};
    return true;
}

double box_distance(const Building &b, const Vec3 &p) {
    const double dx = std::max({b.x0 - p.x, 0.0, p.x - b.x1});
    const double dy = std::max({b.y0 - p.y, 0.0, p.y - b.y1});
    const double dz = std::max({-p.z, 0.0, p.z - b.height});
    const double outside = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (outside > 0) return outside;
    // Inside the box, the distance to the nearest face, the floor at z = 0 included.
    return std::min({p.x - b.x0, b.x1 - p.x, p.y - b.y0, b.y1 - p.y, p.z, b.height - p.z});
}

}  // namespace

double SynthRandom::uniform() {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, so the result stays below 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Draws happen in a fixed order, so adding or moving one changes what is placed after it for the
// same seed.
Scene Scene::around_loop(double loop_radius, uint64_t seed) {
    SynthRandom random(seed);
    Scene scene;
    // A block inside the loop and a ring of buildings outside it.
    const double inner = loop_radius * 0.45;
    scene.buildings.push_back({-inner, -inner * 0.7, inner, inner * 0.7, 10 + random.jitter(2)});
    for (int i = 0; i < 6; ++i) {
        const double angle = i * kPi / 3 + random.jitter(0.15);
        const double distance = loop_radius + 14 + random.jitter(2);
        const double cx = distance * std::cos(angle);
        const double cy = distance * std::sin(angle);
        const double half = 5 + random.jitter(1);
        scene.buildings.push_back({cx - half, cy - half, cx + half, cy + half, 8 + 4 * random.uniform()});
    }
    for (int i = 0; i < 8; ++i) {
        const double angle = (i + 0.5) * kPi / 4 + random.jitter(0.08);
        const double distance = loop_radius + 4;
        scene.poles.push_back({distance * std::cos(angle), distance * std::sin(angle), 0.15, 7.0});
    }
    return scene;
}

bool Scene::cast(const Vec3 &o, const Vec3 &d, double max_range, Hit &hit) const {
    bool found = false;
    // Only a falling ray meets the ground: from 1.9 m up with d.z = -0.1 the distance is 19 m.
    if (d.z < -1e-12) consider(hit, found, -o.z / d.z, Surface::ground, o, d, {0, 0, 1});
    for (const Building &b : buildings) {
        double t;
        Vec3 normal;
        if (box_entry(b, o, d, t, normal)) consider(hit, found, t, Surface::building, o, d, normal);
    }
    for (const Pole &p : poles) {
        const double ox = o.x - p.x;
        const double oy = o.y - p.y;
        const double a = d.x * d.x + d.y * d.y;
        if (a < 1e-15) continue;
        const double b = ox * d.x + oy * d.y;
        const double c = ox * ox + oy * oy - p.radius * p.radius;
        const double disc = b * b - a * c;
        if (disc < 0) continue;
        // b is half the usual coefficient, so the factors 2 and 4 drop out; the smaller root is
        // where the ray enters the cylinder.
        const double t = (-b - std::sqrt(disc)) / a;
        const double z = o.z + t * d.z;
        if (z < 0 || z > p.height) continue;
        const double nx = (ox + t * d.x) / p.radius;
        const double ny = (oy + t * d.y) / p.radius;
        consider(hit, found, t, Surface::pole, o, d, {nx, ny, 0});
    }
    // The limit is tested last, so hit may hold a farther surface even when the result is false.
    return found && hit.distance <= max_range;
}

double Scene::distance_to_surface(const Vec3 &p) const {
    double best = std::fabs(p.z);
    for (const Building &b : buildings) best = std::min(best, box_distance(b, p));
    for (const Pole &pole : poles) {
        const double radial = std::hypot(p.x - pole.x, p.y - pole.y) - pole.radius;
        const double above = std::max(p.z - pole.height, 0.0);
        // Up to the pole's top only the distance from its side counts, inside it too; higher up it
        // combines with the height above the top.
        best = std::min(best, std::hypot(std::fabs(radial), above));
    }
    return best;
}

}  // namespace ostrel
