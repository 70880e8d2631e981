// ostrel export to pcap: the lidar packets of one channel as the sensor
// broadcast them, for packet analysers and the sensor's own viewers.
#include <cstdio>
#include <string>

#include "export.h"
#include "failure.h"
#include "pcap_capture.h"
#include "text_escape.h"

namespace ostrel::tool {
namespace {

// Writes the lidar packets of one channel to a pcap capture and reports on them. run_export_pcap
// resolves the selection against the log's bounds, streams the packets through
// export_lidar_capture and commits the output only if at least one was written. Otherwise
// no_packets_message names each filter in force, so that the user sees which one to loosen.
std::string no_packets_message(const ExportOptions &options, const Selection &selection) {
    std::string message = "no lidar packets in " + options.lidar.log;
    if (!options.lidar.lidar_channel.empty())
        message += " on a channel matching '" + options.lidar.lidar_channel + "'";
    if (!selection.channels.empty()) message += " among the channels selected with -c/-x";
    // One given bound is enough for the clause, the open side being spelled out: with only an end
    // it reads [start, END). The brackets show that the end itself is excluded.
    if (selection.window.start || selection.window.end) {
        message += " in the window [";
        message += selection.window.start ? time_text(*selection.window.start, options.lidar.unit) : "start";
        message += ", ";
        message += selection.window.end ? time_text(*selection.window.end, options.lidar.unit) : "end";
        message += ")";
    }
    return message;
}

}  // namespace

void run_export_pcap(const ExportOptions &options) {
    const TimeUnit unit = options.lidar.unit;
    Selection selection = parse_selection(options.selection, unit);
    ChannelChoice lidar(options.lidar.lidar_channel);
    LogFile log(options.lidar.log);
    // This has to come before OutputFile is created, so that the log being read is not opened as
    // the output.
    refuse_same_file(options.lidar.log, options.output);
    const LogBounds bounds = find_bounds(log);
    // Needs the bounds of the log, so it follows find_bounds and precedes the use of the window.
    selection.resolve(bounds);

    // A capture streams well into a packet analyser: `-o -` is standard
    // output, and the report goes to standard error.
    OutputFile out(options.output, Dash::standard_output);
    // When the capture itself goes to standard output, report text there would corrupt it.
    FILE *report = options.output == "-" ? stderr : stdout;
    const CaptureExportCounts counts =
        export_lidar_capture(log, bounds, selection.channels, selection.window, unit, lidar, out, "export");
    // Thrown before commit(), so an export without packets is not committed as a result.
    if (counts.packets == 0) throw Failure(no_packets_message(options, selection));
    out.commit();

    // Dereferenced without a test because the packet count above is not zero, so a channel has
    // been chosen.
    const std::string channel = escaped_text(*lidar.chosen());
    std::fprintf(report, "export: %llu lidar packets of %s to %s (%.2f s)\n",
                 static_cast<unsigned long long>(counts.packets), channel.c_str(), options.output.c_str(),
                 ticks_to_seconds(counts.latest - counts.earliest, unit));
    std::fprintf(report, "  from %s to %s\n", time_text(counts.earliest, unit).c_str(),
                 time_text(counts.latest, unit).c_str());
    if (counts.other_lengths > 0)
        std::fprintf(report, "  %llu packets not of %d bytes, written as they are\n",
                     static_cast<unsigned long long>(counts.other_lengths), kPacketBytes);
    for (const std::string &ignored : lidar.ignored())
        std::fprintf(report, "  lidar channel %s ignored (choose with --lidar-channel)\n",
                     escaped_text(ignored).c_str());
    // Silent for a zero count. Warnings use standard error whichever stream the report takes.
    auto warn = [](uint64_t n, const char *what) {
        if (n > 0)
            std::fprintf(stderr, "ostrel export: warning: %llu lidar packets %s, left out\n",
                         static_cast<unsigned long long>(n), what);
    };
    warn(counts.undecodable, "that do not decode");
    warn(counts.too_large, "too large for one UDP datagram");
    warn(counts.bad_times, "with times a pcap capture cannot hold (before 1970 or after 2106; is --time-unit right?)");
}

}  // namespace ostrel::tool
