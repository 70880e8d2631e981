// ostrel points: lidar returns in the sensor, body or local frame, written
// as PLY, PCD or CSV, in one file or one per revolution.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "command.h"
#include "failure.h"
#include "lidar_commands.h"

namespace ostrel::tool {
namespace {

// Replays a log's lidar returns into point files. run_points opens a LidarSession and hands a
// PointsSink to session.replay; the sink passes each kept batch to as many as two writers, one for
// the whole log, owned by run_points, and one for the current revolution, owned by the sink.
// sweep() sets the state that decides whether the batches after it are kept, so it has to arrive
// before the points of its revolution. Both writers are closed once the replay returns, and the
// report is then built from the replay's counts and the sink's own.
Frame frame_of(const std::string &name) {
    if (name == "sensor") return Frame::sensor;
    if (name == "body") return Frame::body;
    // Any other name falls through to local; on the command line, IsMember admits just the three.
    return Frame::local;
}

// Borrows the whole-log writer and the list of files: both must outlive the sink. The writer of
// the current sweep belongs to the sink.
class PointsSink : public PointSink {
public:
    PointsSink(PointWriter *all, std::string per_sweep_dir, PointFormat format, unsigned every,
               std::vector<std::string> &files)
        : all_(all), dir_(std::move(per_sweep_dir)), format_(format), every_(every), files_(files) {}

    void sweep(uint64_t index, double time, int64_t) override {
        // With --every 3, sweeps 0, 3 and 6 are kept. every_ must not be 0, which would divide by
        // zero here; PositiveNumber on the option sees to that.
        keep_ = index % every_ == 0;
        kept_sweeps_ += keep_;
        // Without a directory there are no sweep files, but keep_ is already set and still thins
        // the whole-log file.
        if (dir_.empty()) return;
        // A new sweep ends the file of the one before, even when the new one is left out; hence
        // this comes before the test of keep_.
        close_sweep();
        if (!keep_) return;
        char name[64];
        // Index 12 at time 3.5 gives sweep_000012_3.500000s. and the extension. The zero padding
        // makes names sort in sweep order up to index 999999.
        std::snprintf(name, sizeof name, "sweep_%06llu_%.6fs.%s", static_cast<unsigned long long>(index), time,
                      std::string(point_format_extension(format_)).c_str());
        current_ = std::make_unique<PointWriter>((std::filesystem::path(dir_) / name).string(), format_);
        // Listed as soon as it is opened, so a sweep that turns out to have no points still counts
        // as a file.
        files_.push_back(current_->path());
    }
    void points(std::span<const LidarPoint> points) override {
        write(points.size(), [&](PointWriter &writer) { writer.add(points); });
    }
    // For formats other than CSV the sink asks for packed records, which records() hands to the
    // writer without going through the LidarPoint values.
    bool wants_records() const override { return format_ != PointFormat::csv; }
    // `points` serves just for the count; what is written is `packed`, so the two must describe
    // the same returns.
    void records(std::span<const LidarPoint> points, std::span<const char> packed) override {
        write(points.size(), [&](PointWriter &writer) { writer.add_records(packed); });
    }
    // Does nothing when no file is open. run_points calls it once more after the replay, since no
    // later sweep() closes the last file.
    void close_sweep() {
        if (current_) current_->close();
        current_.reset();
    }
    uint64_t written() const { return written_; }
    uint64_t kept_sweeps() const { return kept_sweeps_; }

private:
    // `n` points into the file of the whole log and the current sweep's,
    // unless the sweep is one left out.
    template <typename Add>
    void write(size_t n, const Add &add) {
        if (!keep_) return;
        // Counted once per point, even when the point goes into both files.
        written_ += n;
        if (all_ != nullptr) add(*all_);
        if (current_) add(*current_);
    }

    PointWriter *all_;
    std::string dir_;
    PointFormat format_;
    unsigned every_;
    // True from the start, so points that arrive before the first sweep() are kept; with no
    // current_ yet, they reach the whole-log file alone.
    bool keep_ = true;
    uint64_t written_ = 0;
    uint64_t kept_sweeps_ = 0;
    std::vector<std::string> &files_;
    std::unique_ptr<PointWriter> current_;
};

// An explicit --format wins, then the extension of the -o name; with --per-sweep alone the format
// is PLY. The parsed name is dereferenced untested, so options.format must be empty or a name that
// parse_point_format knows.
PointFormat format_for(const PointsOptions &options) {
    if (!options.format.empty()) return *parse_point_format(options.format);
    if (options.output.empty()) return PointFormat::ply;
    const auto format = point_format_of_path(options.output);
    if (!format)
        throw Failure("cannot tell the format of " + options.output + ": name it .ply, .pcd or .csv, or give --format",
                      kExitUsage);
    return *format;
}

}  // namespace

PointsResult run_points(const PointsOptions &options) {
    if (options.output.empty() && options.per_sweep.empty())
        throw Failure("nothing to write: give -o FILE, --per-sweep DIR or both", kExitUsage);
    // Settled before the session is built and before a directory or file is created, so an unclear
    // file name ends the run with nothing left behind.
    const PointFormat format = format_for(options);
    const Frame frame = frame_of(options.frame);
    LidarSession session(options.lidar, frame);
    if (!options.per_sweep.empty()) {
        std::error_code error;
        // A directory that already exists is not an error. The error_code overload lets the
        // failure be reported as a Failure, not as a filesystem exception.
        std::filesystem::create_directories(options.per_sweep, error);
        if (error) throw Failure("cannot create the directory " + options.per_sweep + ": " + error.message());
    }

    PointsResult result;
    std::unique_ptr<PointWriter> all;
    if (!options.output.empty()) {
        all = std::make_unique<PointWriter>(options.output, format);
        result.files.push_back(options.output);
    }
    // The sink keeps a raw pointer to `all` and a reference to result.files; both are declared
    // earlier and so are destroyed after it.
    PointsSink sink(all.get(), options.per_sweep, format, options.every, result.files);
    const auto started = std::chrono::steady_clock::now();
    result.counts = session.replay(sink);
    result.points_written = sink.written();
    // Both files are closed before the clock is read again, so wall_seconds includes finishing
    // them.
    sink.close_sweep();
    if (all) all->close();
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const TimeWindow &window = session.replay_options.window;
    // The span reported is the overlap of the log and the time window, with an open end taken from
    // the log's bounds. A 20 s log with --start +5s --end +10s counts 5 s; a window outside the
    // log gives last <= first and counts 0.
    const int64_t first = std::max(session.bounds.first_time, window.start.value_or(session.bounds.first_time));
    const int64_t last = std::min(session.bounds.last_time, window.end.value_or(session.bounds.last_time));
    result.log_seconds = last > first ? ticks_to_seconds(last - first, options.lidar.unit) : 0;

    const ReplayCounts &c = result.counts;
    // With the points on standard output, the report goes to standard error.
    FILE *report = options.output == "-" ? stderr : stdout;
    // With --every 10 and sweeps 0 to 94, this reads "10 of 95" and the note below "one in 10; ".
    const std::string sweeps = options.every == 1 ? std::to_string(c.sweeps)
                                                  : std::to_string(sink.kept_sweeps()) + " of " +
                                                        std::to_string(c.sweeps);
    const std::string kept = options.every == 1 ? "" : "one in " + std::to_string(options.every) + "; ";
    std::fprintf(report, "points: %llu points from %llu of %llu packets in %s sweeps (%s%s frame, pose %s)\n",
                 static_cast<unsigned long long>(result.points_written),
                 static_cast<unsigned long long>(c.placed_packets), static_cast<unsigned long long>(c.packets),
                 sweeps.c_str(), kept.c_str(), options.frame.c_str(), options.lidar.pose.c_str());
    session.report(report, c);
    if (c.no_echo + c.too_near > 0)
        std::fprintf(report, "  %llu returns without an echo, %llu nearer than %g m, left out\n",
                     static_cast<unsigned long long>(c.no_echo), static_cast<unsigned long long>(c.too_near),
                     options.lidar.min_range);
    if (all) std::fprintf(report, "  written to %s\n", options.output.c_str());
    // The whole-log file, when there is one, is in the list too and is taken off: 11 files with -o
    // make 10 sweep files.
    if (!options.per_sweep.empty())
        std::fprintf(report, "  %zu sweep files in %s\n", result.files.size() - (all ? 1 : 0), options.per_sweep.c_str());
    std::fprintf(report, "  %.2f s of log in %.2f s (%.1fx real time)\n", result.log_seconds, result.wall_seconds,
                 realtime_factor(result.log_seconds, result.wall_seconds));
    if (result.points_written == 0) std::fprintf(stderr, "ostrel points: warning: no points; the files hold 0 points\n");
    return result;
}

Command add_points(CLI::App &parent) {
    // CLI11 stores into these fields while parsing, after this function has returned. The lambda
    // shares ownership, so they last until the command runs.
    auto options = std::make_shared<PointsOptions>();
    CLI::App *app = parent.add_subcommand("points", "Lidar returns in the local, body or sensor frame, as PLY, PCD or CSV");
    add_lidar_options(*app, options->lidar);
    app->add_option("-o,--output", options->output,
                    "the point file: .ply (binary), .pcd (binary) or .csv; - for CSV on standard output")
        ->type_name("FILE");
    app->add_option("--per-sweep", options->per_sweep, "also write one file per revolution into this directory")
        ->type_name("DIR");
    app->add_option("--format", options->format, "ply, pcd or csv (default: from the -o name, else ply)")
        ->check(CLI::IsMember({"ply", "pcd", "csv"}));
    app->add_option("--frame", options->frame, "frame of the points: sensor, body or local (default local)")
        ->check(CLI::IsMember({"sensor", "body", "local"}));
    app->add_option("--every", options->every,
                    "keep one revolution in N, the first of each N (default 1: every one), for a lighter file")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app->footer(
        "Each point: x, y, z (float32, metres), intensity (float32, 0..1), ring (uint16, the laser's\n"
        "rank by elevation), laser (uint16, physical index), time (float64, seconds from the log's start).\n"
        "Examples:\n"
        "  ostrel points drive.log --config vehicle.cfg -o cloud.ply\n"
        "  ostrel points drive.log --config vehicle.cfg -o cloud.pcd --start +5s --end +10s\n"
        "  ostrel points drive.log --config vehicle.cfg --per-sweep sweeps --format pcd\n"
        "  ostrel points drive.log --config vehicle.cfg -o overview.ply --every 10\n"
        "  ostrel points drive.log --config vehicle.cfg -o raw.csv --frame sensor --calibration db.xml\n");
    return command_running(app, [options] { run_points(*options); });
}

}  // namespace ostrel::tool
