// ostrel demo: a synthetic drive and its configuration, then info, points,
// render and overlay on it, and a summary of what was made. The point files
// are kept small (one revolution in ten of the whole drive, and one second
// of revolutions), so that the demo writes about 200 MB in all.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "command.h"
#include "failure.h"
#include "lidar_commands.h"
#include "log_summary.h"

// POSIX leaves it to the program to declare this variable; run_self passes it on so that the child
// gets the same environment.
extern char **environ;

namespace ostrel::tool {
namespace {

struct DemoOptions {
    std::string out = "ostrel-demo";
};

// run_demo depends on this length: the sweeps from +10s to +11s and the overlay at +10s must lie
// inside the drive, and the first heading spells out 20 seconds.
constexpr int kDemoSeconds = 20;
constexpr unsigned kOverviewEvery = 10;

// Runs this very program with `args`, its output going where ours goes.
void run_self(const std::vector<std::string> &args) {
    // The first entry is only the name the child sees as argv[0]; what is run comes from
    // /proc/self/exe. `args` must not be empty, since its first element names the command in the
    // error text.
    std::vector<std::string> argv_text = {"ostrel"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // posix_spawn wants writable char pointers ending in a null. They point into the strings of
    // argv_text, which must therefore not change or go away before the call.
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Text still in this process's buffer would otherwise appear after the child's output when
    // stdout is a file or a pipe.
    std::fflush(stdout);
    pid_t pid;
    int status = 0;
    // The order of the tests matters: `pid` is set only if the spawn succeeded, `status` only if
    // the wait did, and the exit code means something only after a normal exit. A child ended by a
    // signal thus counts as failed too.
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure("ostrel " + args.front() + " failed");
}

void heading(const char *text) {
    std::printf("\n== %s\n", text);
    // Flushed at once, so the heading shows while its step is still running.
    std::fflush(stdout);
}

// Of a file, or of the files in a directory.
double megabytes(const std::string &path) {
    // The calls that take an error code do not throw when they fail, so a missing or unreadable
    // path counts as 0 MB and the summary still prints. A megabyte here is 10^6 bytes.
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        const auto size = std::filesystem::file_size(path, error);
        return error ? 0 : static_cast<double>(size) / 1e6;
    }
    double total = 0;
    // Calls itself for each entry, so files in subdirectories are counted as well.
    for (const auto &entry : std::filesystem::directory_iterator(path, error)) total += megabytes(entry.path().string());
    return total;
}

// Runs the steps in the order they depend on: synth writes the log and the configuration that the
// others read. synth and info run as child processes; points, render and overlay are called
// directly, and the two PointsResult values supply figures for the summary.
int run_demo(const DemoOptions &options) {
    std::error_code error;
    // A directory that already exists is not an error, so the demo can be run again with the same
    // --out.
    std::filesystem::create_directories(options.out, error);
    if (error) throw Failure("cannot create " + options.out + ": " + error.message());
    const std::string dir = options.out;
    const std::string log = dir + "/drive.log", cfg = dir + "/vehicle.cfg";

    heading("synth: a 20-second drive round the scene");
    run_self({"synth", "-o", log, "--config-out", cfg, "--seconds", std::to_string(kDemoSeconds)});

    heading("info");
    run_self({"info", log});

    // Each later step gets its own copy of these options, so the time range set for the PCD files
    // does not narrow render or overlay.
    LidarOptions lidar;
    lidar.log = log;
    lidar.config = cfg;
    heading("points, PLY: the whole drive, one revolution in ten");
    // The values are matched to the members of PointsOptions by position, so reordering those
    // members would silently change their meaning. The PCD options below leave out the last value
    // and take its default.
    PointsOptions ply{lidar, dir + "/cloud.ply", "", "", "local", kOverviewEvery};
    const PointsResult points = run_points(ply);
    heading("points, PCD: each revolution of one second");
    PointsOptions pcd{lidar, "", dir + "/sweeps", "pcd", "local"};
    pcd.lidar.start = "+10s";
    pcd.lidar.end = "+11s";
    const PointsResult sweeps = run_points(pcd);

    heading("render");
    RenderOptions render;
    render.lidar = lidar;
    render.output = dir + "/birdseye.png";
    run_render(render);

    heading("overlay");
    OverlayOptions overlay;
    overlay.lidar = lidar;
    overlay.camera = "camera";
    overlay.output = dir + "/frame.png";
    overlay.time = "+10s";
    run_overlay(overlay);

    heading("summary");
    LogFile drive(log);
    const LogSummary summary = summarize_log(drive, nullptr);
    std::printf("events          %llu (%.1f MB of log for %d s)\n", static_cast<unsigned long long>(summary.events),
                static_cast<double>(summary.size_bytes) / 1e6, kDemoSeconds);
    std::printf("points written  %llu of %llu to %s, %llu to the %zu files in %s\n",
                static_cast<unsigned long long>(points.points_written),
                static_cast<unsigned long long>(points.counts.points), ply.output.c_str(),
                static_cast<unsigned long long>(sweeps.points_written), sweeps.files.size(), pcd.per_sweep.c_str());
    std::printf("real time       points ran %.1fx faster than the drive\n",
                realtime_factor(points.log_seconds, points.wall_seconds));
    std::printf("files\n");
    double total = 0;
    // None of these paths lies inside another, so no file is counted twice in the total. The
    // sweeps are a directory, which megabytes adds up file by file.
    for (const std::string &path : {log, cfg, ply.output, pcd.per_sweep, render.output, overlay.output}) {
        total += megabytes(path);
        std::printf("  %-40s %8.1f MB\n", path.c_str(), megabytes(path));
    }
    std::printf("  %-40s %8.1f MB\n", "in all", total);
    std::printf("Look at %s in a viewer for PLY or PCD, and at the two PNG pictures.\n", ply.output.c_str());
    // Uses counts.points rather than points_written, because the commands suggested below leave
    // out the thinning to one revolution in ten.
    std::printf("Every point of the drive (about %.0f MB each):\n",
                static_cast<double>(points.counts.points) * kBinaryPointBytes / 1e6);
    std::printf("  ostrel points %s --config %s -o cloud.ply\n", log.c_str(), cfg.c_str());
    std::printf("  ostrel points %s --config %s --per-sweep sweeps --format pcd\n", log.c_str(), cfg.c_str());
    std::printf("Watch the drive in the browser:\n  ostrel play %s --config %s --open\n", log.c_str(), cfg.c_str());
    return kExitOk;
}

}  // namespace

Command add_demo(CLI::App &parent) {
    // Shared with the returned callback, because the parser writes the directory name into it
    // after add_demo has returned.
    auto options = std::make_shared<DemoOptions>();
    CLI::App *app = parent.add_subcommand("demo", "Synthesise a drive and run info, points, render and overlay on it");
    app->add_option("--out", options->out, "directory for the files made (default ./ostrel-demo)")->type_name("DIR");
    app->footer(
        "Examples:\n"
        "  ostrel demo\n"
        "  ostrel demo --out /tmp/demo\n");
    return {app, [options] { return run_demo(*options); }};
}

}  // namespace ostrel::tool
