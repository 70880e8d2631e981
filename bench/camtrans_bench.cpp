// Camera projection and viewing rays, per point and per pixel, against the
// same matrix arithmetic written inline (no call, no depth test, no lens).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "camtrans.h"

namespace {

// Times the camera library's two per-item calls, point projection and pixel to ray, next to the
// bare matrix products. The inputs are fixed random sets of 4096 points and 4096 pixels, built on
// first use and kept for the whole process. Every benchmark hands its set and a small lambda to
// run(), which owns the camera, calls the lambda on each input and reports items, so a baseline
// and its library call differ only in the lambda.
constexpr int kCount = 4096;

using Point = std::array<double, 3>;
using Pixel = std::array<double, 2>;

// A turned and shifted camera with a lens, as a vehicle camera would be.
_CamTrans *make_camera() {
    // The four orientation terms square to 0.25 each and sum to 1, so this is a unit quaternion.
    const double position[3] = {1.2, -0.4, 1.6};
    const double orientation[4] = {0.5, -0.5, 0.5, -0.5};
    return camtrans_new_spherical(1280, 960, 1000, 1000, 640, 480, 0, position, orientation,
                                  0.01, -0.01, 0.4);
}

// Points ahead of the camera, in view or near it.
const std::vector<Point> &points() {
    static const std::vector<Point> out = [] {
        // A fixed seed repeats the same points in every run, which keeps timings comparable.
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<> ahead(2, 60);
        std::uniform_real_distribution<> side(-20, 20);
        std::vector<Point> v(kCount);
        // Braces evaluate left to right, so the draws keep a fixed order; the scaling narrows the
        // third coordinate to -4 to 4.
        for (auto &p : v) p = {ahead(rng), side(rng), side(rng) * 0.2};
        return v;
    }();
    return out;
}

// Pixel positions spread over the 1280 by 960 image that make_camera() sets up.
const std::vector<Pixel> &pixels() {
    static const std::vector<Pixel> out = [] {
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<> x(0, 1280);
        std::uniform_real_distribution<> y(0, 960);
        std::vector<Pixel> v(kCount);
        for (auto &p : v) p = {x(rng), y(rng)};
        return v;
    }();
    return out;
}

// Applies `per_item` to every input in each iteration, on one camera.
template <typename Input, typename PerItem>
void run(benchmark::State &state, const std::vector<Input> &inputs, PerItem per_item) {
    _CamTrans *t = make_camera();
    for (auto _ : state) {
        // One iteration covers the whole set, so the time printed is for 4096 calls; the items
        // rate gives the cost of one.
        for (const Input &in : inputs) per_item(t, in);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
    camtrans_destroy(t);
}

void BM_project_point_inline_baseline(benchmark::State &state) {
    run(state, points(), [](const _CamTrans *t, const Point &p) {
        // Row-major, four entries to a row, the fourth being the shift. The third row yields the
        // divisor w that turns u and v into x and y.
        const double *m = t->world_to_cam;
        const double u = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
        const double v = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
        const double w = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
        const double inv = 1.0 / w;
        double x = u * inv;
        double y = v * inv;
        // Nothing else uses the results, so without these the compiler could drop the arithmetic
        // being timed.
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(y);
    });
}

void BM_project_point(benchmark::State &state) {
    const int distort = static_cast<int>(state.range(0));
    run(state, points(), [distort](const _CamTrans *t, const Point &p) {
        double x, y, depth;
        benchmark::DoNotOptimize(camtrans_project_point(t, p.data(), distort, &x, &y, &depth));
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(y);
    });
}

void BM_pixel_to_ray_inline_baseline(benchmark::State &state) {
    run(state, pixels(), [](const _CamTrans *t, const Pixel &p) {
        const double *b = t->cam_to_world;
        double ray[3];
        // Here a row has three entries; for i = 1 it is b[3] * x + b[4] * y + b[5], the pixel's
        // implied third coordinate being 1.
        for (int i = 0; i < 3; ++i) ray[i] = b[3 * i] * p[0] + b[3 * i + 1] * p[1] + b[3 * i + 2];
        benchmark::DoNotOptimize(ray);
    });
}

void BM_pixel_to_ray(benchmark::State &state) {
    run(state, pixels(), [](const _CamTrans *t, const Pixel &p) {
        double ray[3];
        benchmark::DoNotOptimize(camtrans_pixel_to_ray(t, p[0], p[1], ray));
        benchmark::DoNotOptimize(ray);
    });
}

}  // namespace

BENCHMARK(BM_project_point_inline_baseline);
BENCHMARK(BM_project_point)->ArgName("distort")->Arg(0)->Arg(1);
BENCHMARK(BM_pixel_to_ray_inline_baseline);
BENCHMARK(BM_pixel_to_ray);

BENCHMARK_MAIN();
