// The small world of the synthetic drive: flat ground at z = 0 in the
// local frame, box-shaped buildings and poles around a circular road, and
// rays cast against it.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

enum class Surface { ground, building, pole };

struct Hit {
    double distance = 0;  // along the unit direction
    Surface surface = Surface::ground;
    Vec3 point;
    Vec3 normal;
};

struct Building {
    double x0, y0, x1, y1;  // footprint, x0 < x1 and y0 < y1
    double height;
};

struct Pole {
    double x, y, radius, height;  // taller than every sensor, so no ray meets its top
};

class Scene {
public:
    // The drive's scene; `seed` moves the buildings and poles a little.
    static Scene around_loop(double loop_radius, uint64_t seed);

    // The nearest surface along the unit direction `d` from `o`, up to
    // `max_range`; false when there is none.
    bool cast(const Vec3 &o, const Vec3 &d, double max_range, Hit &hit) const;
    // Distance from `p` to the nearest surface, for checking points.
    double distance_to_surface(const Vec3 &p) const;

    std::vector<Building> buildings;
    std::vector<Pole> poles;
};

// Deterministic on every platform, unlike the standard distributions.
class SynthRandom {
public:
    explicit SynthRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Uniform in [0, 1).
    double uniform();
    // Uniform in [-amplitude, amplitude).
    double jitter(double amplitude) { return (2 * uniform() - 1) * amplitude; }

private:
    uint64_t state_;
};

}  // namespace ostrel
