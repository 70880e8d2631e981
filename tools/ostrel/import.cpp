// ostrel import: the lidar datagrams of a capture (pcap, pcapng) as a new log.
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "failure.h"
#include "lidar_commands.h"
#include "options.h"
#include "pcap_capture.h"
#include "text_escape.h"

namespace ostrel::tool {
namespace {

// Turns the lidar datagrams of a pcap or pcapng capture into a new log. run_import checks the
// names, lets import_lidar_capture fill a LogWriter and commits the log only if at least one
// packet came through. Damage part-way is a warning that keeps the packets before it, whereas a
// capture without packets is a failure. The summary then accounts for the skipped records by kind,
// with skip_text supplying the words.
struct ImportOptions {
    std::string capture;
    std::string output;
    uint16_t port = kLidarPort;
    std::string channel = "VELODYNE";
    TimeUnit unit = TimeUnit::us;
};

// What each kind of skipped record is, in CaptureSkip's order.
std::string skip_text(CaptureSkip kind, uint16_t port) {
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // without a text. The empty return after the switch serves values outside the enum.
    switch (kind) {
        case CaptureSkip::other_port:
            return "UDP datagrams to other ports";
        // Both the port and the size must match for a datagram to count as a lidar packet; right
        // port, wrong size has its own text because it often means another sensor setting or
        // model.
        case CaptureSkip::other_size:
            return "UDP datagrams to port " + std::to_string(port) + " not of " + std::to_string(kPacketBytes) +
                   " bytes";
        case CaptureSkip::tcp:
            return "TCP segments";
        case CaptureSkip::other_protocol:
            return "IP packets neither UDP nor TCP";
        case CaptureSkip::not_ip:
            return "frames that are not IP (ARP, ...)";
        case CaptureSkip::fragment:
            return "IP fragments";
        case CaptureSkip::cut_short:
            return "records cut short by the snap length";
        case CaptureSkip::malformed:
            return "malformed frames";
        case CaptureSkip::bad_time:
            return "lidar packets with times a log cannot hold (is --time-unit right?)";
    }
    return {};
}

void run_import(const ImportOptions &options) {
    // The option has a default name, so this is reached only when an empty one is given
    // explicitly.
    if (options.channel.empty()) throw Failure("--channel: the channel needs a name", kExitUsage);
    try {
        // Checked before LogWriter opens the output, since the capture is still to be read. The
        // Failure is replaced by one that speaks of a capture and carries the usage status.
        refuse_same_file(options.capture, options.output);
    } catch (const Failure &) {
        throw Failure("the output " + options.output + " is the capture it reads", kExitUsage);
    }
    LogWriter writer(options.output);
    CaptureImportOptions import;
    import.port = options.port;
    import.channel = options.channel;
    import.unit = options.unit;
    import.label = "import";
    const CaptureImportCounts counts = import_lidar_capture(options.capture, writer, import);
    // Printed before the check for zero packets, so a capture damaged at its very start gives this
    // warning and then the failure, and the user learns both.
    if (!counts.damage.empty())
        std::fprintf(stderr,
                     "ostrel import: warning: %s is damaged after record %llu (%s); the log keeps the %llu lidar "
                     "packets before it\n",
                     options.capture.c_str(), static_cast<unsigned long long>(counts.records),
                     counts.damage.c_str(), static_cast<unsigned long long>(counts.packets));
    // Leaves before commit(), so no empty log is committed. The message repeats the port and the
    // size looked for, as a wrong --port is an easy cause.
    if (counts.packets == 0)
        throw Failure("no lidar packets in " + options.capture + ": none of its " + std::to_string(counts.records) +
                      " records is a UDP datagram of " + std::to_string(kPacketBytes) + " bytes to port " +
                      std::to_string(options.port));
    writer.commit();

    std::printf("import: %llu lidar packets of %llu records in %s to %s in %s (%.2f s)\n",
                static_cast<unsigned long long>(counts.packets), static_cast<unsigned long long>(counts.records),
                options.capture.c_str(), escaped_text(options.channel).c_str(), options.output.c_str(),
                ticks_to_seconds(counts.latest - counts.earliest, options.unit));
    std::printf("  from %s to %s\n", time_text(counts.earliest, options.unit).c_str(),
                time_text(counts.latest, options.unit).c_str());
    // The index doubles as the enum value, so kCaptureSkips must equal the number of CaptureSkip
    // kinds and these must count up from 0. Kinds that did not occur are left out.
    for (size_t kind = 0; kind < kCaptureSkips; ++kind)
        if (counts.skipped[kind] > 0)
            std::printf("  %llu %s, skipped\n", static_cast<unsigned long long>(counts.skipped[kind]),
                        skip_text(static_cast<CaptureSkip>(kind), options.port).c_str());
    // Packets are not sorted by time, so the new log can step back in time where the capture does;
    // this line tells the user to expect it.
    if (counts.backwards > 0)
        std::printf("  %llu packets earlier than the one before them, kept in capture order\n",
                    static_cast<unsigned long long>(counts.backwards));
}

}  // namespace

Command add_import(CLI::App &parent) {
    // Shared with the callback because the parser writes into these fields only after this
    // function has returned.
    auto options = std::make_shared<ImportOptions>();
    CLI::App *app = parent.add_subcommand("import", "A lidar capture (pcap or pcapng) as a new log");
    app->add_option("CAPTURE", options->capture, "the capture: pcap or pcapng, any time resolution")->required();
    app->add_option("-o,--output", options->output, "the new log")->required()->type_name("LOG");
    // The range keeps the number within uint16_t and rules out port 0.
    app->add_option("--port", options->port, "UDP port the lidar packets are sent to (default 2368)")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    app->add_option("--channel", options->channel, "channel of the lidar packets in the log (default VELODYNE)")
        ->type_name("NAME");
    add_time_unit(*app, options->unit);
    app->footer(
        "A lidar packet is a UDP datagram of 1206 bytes to the port, over Ethernet (with 802.1Q or\n"
        "802.1ad VLAN tags or none), Linux cooked (SLL, SLL2), raw IP or BSD loopback, in IPv4 or IPv6.\n"
        "Each becomes a lidar packet message at its capture time, in capture order; other traffic is\n"
        "counted and skipped. A capture cut off or damaged part-way keeps the packets before the\n"
        "damage, with a warning.\n"
        "Examples:\n"
        "  ostrel import capture.pcap -o drive.log\n"
        "  ostrel import capture.pcapng -o rear.log --port 2369 --channel VELODYNE_REAR\n"
        "  ostrel import capture.pcap -o drive-ns.log --time-unit ns\n"
        "  ostrel export drive.log -o lidar.pcap --start +5s --end +10s && ostrel import lidar.pcap -o lidar.log\n");
    // run_import returns no status of its own: it either finishes or throws a Failure.
    return command_running(app, [options] { run_import(*options); });
}

}  // namespace ostrel::tool
