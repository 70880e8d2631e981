// ostrel export: a log for the tools other teams already use, as an MCAP
// file (the robotics viewers) or a pcap capture of the lidar packets.
#include "export.h"

#include <memory>

#include "command.h"
#include "failure.h"
#include "lidar_commands.h"

namespace ostrel::tool {
namespace {

// Registers the export command and picks one of its two writers, run_export_pcap or
// run_export_mcap, once the command line has been parsed. An explicit --format decides first and
// the output's suffix second; with neither, the command fails as a usage error. The time window is
// parsed into the selection options and copied into the lidar options before either writer runs.
bool ends_with(const std::string &text, const std::string &suffix) {
    // The size test has to come first: for a text shorter than the suffix the unsigned subtraction
    // would wrap around.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string format_for(const ExportOptions &options) {
    // The given format wins over the name, so `-o drive.pcap --format mcap` writes MCAP.
    if (!options.format.empty()) return options.format;
    if (ends_with(options.output, ".mcap")) return "mcap";
    if (ends_with(options.output, ".pcap")) return "pcap";
    // The suffix match is case-sensitive, so drive.PCAP ends here, as does `-o -`, which has no
    // suffix and needs --format.
    throw Failure("cannot tell the format of " + options.output + ": name it .mcap or .pcap, or give --format",
                  kExitUsage);
}

}  // namespace

Command add_export(CLI::App &parent) {
    auto options = std::make_shared<ExportOptions>();
    CLI::App *app = parent.add_subcommand("export", "The log as MCAP for the robotics viewers, or its lidar packets as pcap");
    // This call has to precede the get_option below, which throws when --config is not yet
    // registered.
    add_lidar_options(*app, options->lidar, false);
    // A capture needs no configuration; MCAP asks for it when it is missing.
    app->get_option("--config")->required(false)->description(
        "the vehicle configuration: places the lidar's points and gives the transforms and camera calibrations "
        "(MCAP only, where it is needed)");
    add_selection(*app, options->selection);
    app->add_option("-o,--output", options->output, "the file to write: .mcap or .pcap")->required()->type_name("FILE");
    app->add_option("--format", options->format, "mcap or pcap (default: from the -o name)")
        ->check(CLI::IsMember({"mcap", "pcap"}));
    // The help text reads the default from the options themselves, before parsing can change it,
    // so it follows the value set in McapExportOptions.
    app->add_option("--zstd-level", options->zstd_level,
                    "MCAP chunks' zstd level: negative ones are faster, up to 19 smaller (default " +
                        std::to_string(options->zstd_level) + ")")
        ->type_name("N")
        ->check(CLI::Range(-7, 19));
    app->footer(
        "MCAP (zstd chunks, indexed, protobuf messages of the Foxglove schemas), per channel:\n"
        "  lidar packets  one foxglove.PointCloud per revolution in the local frame, the fields of\n"
        "                 `ostrel points` (x y z intensity float32, ring laser uint16, time float64)\n"
        "  poses          foxglove.PoseInFrame, and local -> body as foxglove.FrameTransform on /tf;\n"
        "                 the configuration's sensor placements once on /tf_static\n"
        "  GPS-to-local   foxglove.LocationFix\n"
        "  planar laser   foxglove.LaserScan\n"
        "  camera images  foxglove.RawImage (mono8, rgb8, bgr8), with foxglove.CameraCalibration on\n"
        "                 CHANNEL/calibration for the configured cameras\n"
        "  anything else  its payload as it is, with no schema and the encoding ostrel-raw\n"
        "Log times become MCAP log times in nanoseconds. With -j N, N threads place the points and N\n"
        "more compress the chunks; by default the two share every core.\n"
        "pcap: the lidar packets as Ethernet/IPv4/UDP to port 2368, the packet's time as the capture\n"
        "time, readable by tcpdump, Wireshark and lidar viewers; `ostrel import` reads it back.\n"
        "Examples:\n"
        "  ostrel export drive.log --config vehicle.cfg -o drive.mcap\n"
        "  ostrel export drive.log --config vehicle.cfg -o cameras.mcap -c CAMERA -c POSE --start +5s\n"
        "  ostrel export drive.log -o lidar.pcap --end +10s\n");
    return command_running(app, [options] {
        // The lidar options carry their own start and end, which run_export_mcap hands to its
        // session. Copying has to wait for this callback, because the selection is still empty
        // while the command is being set up.
        options->lidar.start = options->selection.start;
        options->lidar.end = options->selection.end;
        // IsMember and format_for leave mcap as the only other value, so the else branch needs no
        // check of its own.
        if (format_for(*options) == "pcap")
            run_export_pcap(*options);
        else
            run_export_mcap(*options);
    });
}

}  // namespace ostrel::tool
