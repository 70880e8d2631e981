// ostrel synth: a deterministic synthetic drive and its vehicle
// configuration, so that everything runs without recorded data.
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "failure.h"
#include "synth_drive.h"

namespace ostrel::tool {
namespace {

// Writes a generated log, then a vehicle configuration, and prints the events per channel.
// run_synth first settles where the configuration goes, has write_synthetic_drive produce the log,
// and builds the configuration from a default SynthCamera. The log is written first, so a failure
// over the configuration comes when the log has already been produced. add_synth lets the parser
// fill the nested SynthOptions directly, and options not given keep their defaults.
struct SynthCommandOptions {
    std::string output;
    std::string config_out;
    SynthOptions drive;
};

// drive.log -> drive.cfg, beside the log.
std::string config_beside(const std::string &log) {
    const size_t slash = log.rfind('/');
    const size_t dot = log.rfind('.');
    // A dot counts as an extension just after the last slash: runs.d/drive has none and becomes
    // runs.d/drive.cfg, not runs.cfg.
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_extension ? log.substr(0, dot) : log) + ".cfg";
}

int run_synth(const SynthCommandOptions &options) {
    const std::string config_path = options.config_out.empty() ? config_beside(options.output) : options.config_out;
    const SynthCounts counts = write_synthetic_drive(options.drive, options.output);
    // The configuration is released through config_free, also when write_config throws. A null
    // result is reported as a Failure before it can be used.
    const std::unique_ptr<Config, decltype(&config_free)> config(synth_config(SynthCamera{}), config_free);
    if (!config) throw Failure("cannot write " + config_path + ": out of memory");
    write_config(config.get(), config_path);
    // Summed in a pass of its own, because the total is printed ahead of the lines per channel.
    uint64_t events = 0;
    for (const auto &[channel, n] : counts.events) events += n;
    std::printf("synth: %.3f s, %llu events (%lld bytes) written to %s; configuration in %s\n",
                options.drive.seconds, static_cast<unsigned long long>(events), static_cast<long long>(counts.bytes),
                options.output.c_str(), config_path.c_str());
    for (const auto &[channel, n] : counts.events)
        std::printf("  %-14s %9llu events\n", channel.c_str(), static_cast<unsigned long long>(n));
    return kExitOk;
}

}  // namespace

Command add_synth(CLI::App &parent) {
    // The parser stores into this object after the function has returned; the lambda's copy of the
    // pointer keeps it alive for run_synth.
    auto options = std::make_shared<SynthCommandOptions>();
    CLI::App *app = parent.add_subcommand("synth", "Write a synthetic drive round a small scene, and its configuration");
    app->add_option("-o,--output", options->output, "the log to write")->required()->type_name("LOG");
    app->add_option("--config-out", options->config_out,
                    "where the vehicle configuration goes (default: beside the log, .cfg)")
        ->type_name("CFG");
    app->add_option("--seconds", options->drive.seconds, "length of the drive (default 20)")
        ->check(CLI::Range(0.0, 3600.0));
    app->add_option("--seed", options->drive.seed, "varies the scene and the sensor noise (default 1)");
    app->add_option("--speed", options->drive.speed, "speed round the loop in m/s (default 8)")
        ->type_name("M/S")
        ->check(CLI::Range(0.0, 60.0));
    app->footer(
        "Pose 100 Hz, GPS-to-local 10 Hz, planar laser 75 Hz (181 ranges over 180 degrees),\n"
        "camera 10 Hz (320x240 GREY through the lens model), lidar 10 turns/s (about 3,529\n"
        "packets/s). Times start at 2023-11-14T22:13:20Z in microseconds; the same options\n"
        "give byte-identical files.\n"
        "Examples:\n"
        "  ostrel synth -o drive.log\n"
        "  ostrel synth -o short.log --config-out vehicle.cfg --seconds 2 --seed 7 --speed 12\n");
    return {app, [options] { return run_synth(*options); }};
}

}  // namespace ostrel::tool
