// ostrel render: a bird's-eye picture of the accumulated lidar points in
// the local frame, with the vehicle's trajectory, a scale bar and a legend.
// Points go straight into a grid of the image's size, so memory depends on
// the picture, not on the log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "command.h"
#include "failure.h"
#include "lidar_commands.h"
#include "message_type.h"
#include "raster.h"

namespace ostrel::tool {
namespace {

// Draws the picture in two passes over the log. centre_on_trajectory reads the poses to place the
// View; session.replay then feeds a GridSink, which folds points into one Cell per pixel and marks
// the pixels the vehicle passed. The View must be final before the sink is built, since the sink
// copies it and sizes its grids from it. Colours are chosen after the replay, because the range of
// heights comes from the filled cells. run_render then paints the pixels and lays the scale bar
// and legend on top.
constexpr Rgb kBackground{22, 24, 30};
constexpr Rgb kInk{235, 235, 235};
constexpr Rgb kTrajectory{255, 255, 255};

// Maps the local frame's x, y to pixels: x to the right, y up.
struct View {
    double centre_x = 0, centre_y = 0;
    double resolution = 0.1;  // metres per pixel
    int size = 0;
    // With size 1600, 0.1 m per pixel and the centre at 0, x = 10 gives column 900 and y = 10
    // gives row 700, as rows count downwards. Results are fractional and may lie outside the
    // image; callers floor and test them.
    double column(double x) const { return size / 2.0 + (x - centre_x) / resolution; }
    double row(double y) const { return size / 2.0 - (y - centre_y) / resolution; }
};

// `top` starts at minus infinity so that the first point sets it, even below zero. `intensity` and
// `ring` are sums, made into means by Colouring::value; a count of 0 marks an empty cell.
struct Cell {
    float top = -std::numeric_limits<float>::infinity();
    float intensity = 0;
    float ring = 0;
    uint32_t count = 0;
};

class GridSink : public PointSink {
public:
    explicit GridSink(const View &view) : view_(view), cells_(static_cast<size_t>(view.size) * view.size),
                                 trajectory_(cells_.size(), false) {}

    // Joins each pose to the one before, so the track has no gaps when the vehicle moves several
    // pixels between poses. The first pose just sets the starting point.
    void pose(const tvktypes_pose_t &pose) override {
        const double c = view_.column(pose.position[0]), r = view_.row(pose.position[1]);
        if (have_last_) mark_line(last_c_, last_r_, c, r);
        last_c_ = c;
        last_r_ = r;
        have_last_ = true;
    }
    void points(std::span<const LidarPoint> points) override {
        for (const LidarPoint &p : points) add(p);
    }

    const std::vector<Cell> &cells() const { return cells_; }
    const std::vector<bool> &trajectory() const { return trajectory_; }

private:
    void add(const LidarPoint &p) {
        // Floored before the test, because a cast to an integer rounds towards zero: column -0.4
        // would land in column 0.
        const double c = std::floor(view_.column(p.x)), r = std::floor(view_.row(p.y));
        // Phrased as a negation so that a NaN coordinate is dropped too; it must not reach the
        // casts below.
        if (!(c >= 0 && r >= 0 && c < view_.size && r < view_.size)) return;
        Cell &cell = cells_[static_cast<size_t>(r) * view_.size + static_cast<size_t>(c)];
        cell.top = std::max(cell.top, p.z);
        cell.intensity += p.intensity;
        cell.ring += p.ring;
        ++cell.count;
    }

    // Takes about one step per pixel along the longer axis. From (0, 0) to (3, 1) there are 3
    // steps and 4 marks: columns 0, 1, 2, 3 in rows 0, 0, 0, 1.
    void mark_line(double c0, double r0, double c1, double r1) {
        const double steps = std::ceil(std::max(std::fabs(c1 - c0), std::fabs(r1 - r0)));
        // A jump of four image widths or more is not drawn. This also bounds the loop and keeps
        // `steps` within an int.
        if (!(steps < 4.0 * view_.size)) return;
        for (int i = 0; i <= static_cast<int>(steps); ++i) {
            // Two poses on the same spot give 0 steps; f is then 0 in place of 0/0, and the one
            // pixel is marked.
            const double f = steps > 0 ? i / steps : 0;
            const double c = std::floor(c0 + f * (c1 - c0)), r = std::floor(r0 + f * (r1 - r0));
            if (c >= 0 && r >= 0 && c < view_.size && r < view_.size)
                trajectory_[static_cast<size_t>(r) * view_.size + static_cast<size_t>(c)] = true;
        }
    }

    View view_;
    // Must stay declared before trajectory_, which is initialised from cells_.size(): members are
    // initialised in order of declaration.
    std::vector<Cell> cells_;
    std::vector<bool> trajectory_;
    bool have_last_ = false;
    double last_c_ = 0, last_r_ = 0;
};

// The middle of the trajectory's bounding box, from a first pass that
// decodes only the poses; false when the window has none.
bool centre_on_trajectory(LidarSession &session, View &view) {
    // The box starts inside out, so the first pose sets both ends, and lo > hi afterwards means
    // that no pose was found.
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    ChannelChoice channel(session.options.pose_channel);
    const TimeWindow &window = session.replay_options.window;
    // The scan uses the session's own log, so it is set back to the start whatever was read
    // before.
    session.log.seek(0);
    IntactEvents events(session.log);
    while (EventPtr event = events.next()) {
        const std::span<const uint8_t> payload = payload_of(*event);
        if (!window.contains(event->timestamp) ||
            !channel.take(channel_of(*event), message_type_of(payload) == MessageType::pose))
            continue;
        tvktypes_pose_t pose;
        // A pose that fails to decode is passed over and does not move the box.
        if (tvktypes_pose_t_decode(payload.data(), 0, static_cast<int>(payload.size()), &pose) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            lo[i] = std::min(lo[i], pose.position[i]);
            hi[i] = std::max(hi[i], pose.position[i]);
        }
    }
    if (lo[0] > hi[0]) return false;
    // The middle of the box, not the mean of the poses, so a long stop does not pull the picture
    // towards it: x from -20 to 60 centres on 20.
    view.centre_x = 0.5 * (lo[0] + hi[0]);
    view.centre_y = 0.5 * (lo[1] + hi[1]);
    return true;
}

// The value of a cell for the colour map, and the map's range.
struct Colouring {
    // `by` has no default; each branch of colouring_of sets it before the value is used.
    enum class By { height, intensity, ring } by;
    double low = 0, high = 1;
    const char *title = "";

    double value(const Cell &c) const {
        switch (by) {
        case By::height: return c.top;
        // Needs a count above 0; run_render asks for values of filled cells alone.
        case By::intensity: return c.intensity / c.count;
        case By::ring: return c.ring / c.count;
        }
        return 0;
    }
};

// Intensity and ring have fixed ranges, 0 to 1 and 0 to 63, so their colours compare between
// pictures; the range for height is taken from the cells.
Colouring colouring_of(const std::string &name, const std::vector<Cell> &cells) {
    Colouring colouring;
    if (name == "intensity") {
        colouring.by = Colouring::By::intensity;
        colouring.title = "intensity";
        return colouring;
    }
    if (name == "ring") {
        colouring.by = Colouring::By::ring;
        colouring.high = 63;
        colouring.title = "ring";
        return colouring;
    }
    colouring.by = Colouring::By::height;
    colouring.title = "height m";
    // Heights spread over nearly all cells: walls fill few of them beside
    // the ground, and a few stray returns must not flatten the picture.
    std::vector<float> tops;
    for (const Cell &c : cells)
        if (c.count > 0) tops.push_back(c.top);
    // Without a single point the default range of 0 to 1 stays, and the legend still has a scale.
    if (tops.empty()) return colouring;
    // Picks one rank without sorting everything. Of 10,001 heights, q = 0.001 takes index 10 and q
    // = 0.9999 index 9999, the second highest. nth_element reorders `tops` but keeps its values,
    // so it can be called again.
    auto percentile = [&tops](double q) {
        auto at = tops.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(tops.size() - 1));
        std::nth_element(tops.begin(), at, tops.end());
        return static_cast<double>(*at);
    };
    colouring.low = percentile(0.001);
    // At least 0.1 m above `low`: on flat ground the two ranks can be equal, and run_render
    // divides by their difference.
    colouring.high = std::max(percentile(0.9999), colouring.low + 0.1);
    return colouring;
}

}  // namespace

void run_render(const RenderOptions &options) {
    LidarSession session(options.lidar, Frame::local);
    View view;
    view.size = options.size;
    view.resolution = options.resolution;
    // Without poses (a lidar capture imported alone), the vehicle stands
    // at the origin: the points are drawn in its body frame.
    const bool posed = centre_on_trajectory(session, view);
    // Has to be set before the replay. The View keeps its default centre of (0, 0), where the
    // vehicle stands.
    if (!posed) session.replay_options.frame = Frame::body;

    GridSink grid(view);
    const ReplayCounts counts = session.replay(grid);
    const Colouring colouring = colouring_of(options.colour, grid.cells());

    RgbImage image(view.size, view.size, kBackground);
    for (int r = 0; r < view.size; ++r)
        for (int c = 0; c < view.size; ++c) {
            const size_t i = static_cast<size_t>(r) * view.size + static_cast<size_t>(c);
            const Cell &cell = grid.cells()[i];
            // Tested first, so the trajectory is drawn over the points. Cells with neither keep
            // the background.
            if (grid.trajectory()[i])
                image.set(c, r, kTrajectory);
            else if (cell.count > 0)
                image.set(c, r, colour_map((colouring.value(cell) - colouring.low) / (colouring.high - colouring.low)));
        }
    // Line widths and text grow with the picture: 1600 pixels give a scale of 3 and a margin of
    // 18. Below 500 the division gives 0, hence the floor of 1.
    const int scale = std::max(1, view.size / 500);
    const int margin = 6 * scale;
    draw_scale_bar(image, margin, view.size - margin, view.resolution, view.size / 4, kInk, scale);
    draw_legend(image, view.size - margin - 55 * scale, margin, view.size / 4, colouring.low, colouring.high,
                colouring.title, kInk, scale);
    write_png(options.output, image);

    std::printf("render: %llu points from %llu packets, %dx%d pixels of %g m, centred on (%.1f, %.1f)\n",
                static_cast<unsigned long long>(counts.points), static_cast<unsigned long long>(counts.placed_packets),
                view.size, view.size, view.resolution, view.centre_x, view.centre_y);
    if (!posed) std::printf("  no poses: the points of a vehicle standing at the origin, in its body frame\n");
    session.report(stdout, counts);
    std::printf("  written to %s\n", options.output.c_str());
}

Command add_render(CLI::App &parent) {
    auto options = std::make_shared<RenderOptions>();
    CLI::App *app = parent.add_subcommand("render", "A bird's-eye PNG of the lidar points with the vehicle's trajectory");
    add_lidar_options(*app, options->lidar);
    app->add_option("-o,--output", options->output, "the PNG to write")->required()->type_name("PNG");
    // Memory grows with the square of the size: 16384 makes 268,435,456 cells, 4 GiB at 16 bytes
    // each.
    app->add_option("--size", options->size, "width and height in pixels (default 1600)")
        ->check(CLI::Range(64, 16384));
    app->add_option("--resolution", options->resolution, "metres per pixel (default 0.1)")
        ->type_name("M")
        ->check(CLI::PositiveNumber);
    app->add_option("--color", options->colour, "colour by height, intensity or ring (default height)")
        ->check(CLI::IsMember({"height", "intensity", "ring"}));
    app->footer(
        "The picture is centred on the trajectory, x to the right and y up.\n"
        "Examples:\n"
        "  ostrel render drive.log --config vehicle.cfg -o birdseye.png\n"
        "  ostrel render drive.log --config vehicle.cfg -o intensity.png --size 800 --resolution 0.2 --color intensity\n");
    return command_running(app, [options] { run_render(*options); });
}

}  // namespace ostrel::tool
