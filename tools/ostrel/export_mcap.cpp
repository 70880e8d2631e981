// ostrel export to MCAP: the command's checks and report around the
// exporter of tools/common.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "export.h"
#include "failure.h"
#include "mcap_export.h"
#include "text_escape.h"

namespace ostrel::tool {

// Checks the options, runs export_mcap over a LidarSession and prints what came of it. The checks
// come first, so a missing configuration or an output that is the log itself is refused before
// anything is written. The summary goes to standard output and the warnings to standard error; the
// warnings leave the export a success.
void run_export_mcap(const ExportOptions &options) {
    // The command line leaves --config optional because pcap does without it, so the requirement
    // is enforced here.
    if (options.lidar.config.empty())
        throw Failure("MCAP export needs --config: it places the lidar's points and gives the sensors' frames",
                      kExitUsage);
    refuse_same_file(options.lidar.log, options.output);
    const Selection selection = parse_selection(options.selection, options.lidar.unit);
    // Filled by position: the values must stay in the order of McapExportOptions' members.
    McapExportOptions export_options{options.lidar, selection.channels, options.output, options.zstd_level};
    LidarSession session(options.lidar, Frame::local);

    // The clock starts after the session is set up, so the speed reported below covers the export
    // alone. A steady clock is not disturbed by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    const McapExportResult result = export_mcap(session, export_options, "export");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    struct stat st {};
    // The size is only informative: if stat fails, 0 is printed and the finished export still
    // counts.
    const long long bytes = stat(options.output.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    std::printf("export: %llu messages on %zu topics to %s (%llu chunks, %lld bytes)\n",
                static_cast<unsigned long long>(result.messages), result.topics.size(), options.output.c_str(),
                static_cast<unsigned long long>(result.chunks), bytes);
    size_t width = 0;
    // Widths are taken from the escaped names, since escaping can lengthen a name and those are
    // the strings printed.
    for (const McapTopic &topic : result.topics) width = std::max(width, escaped_text(topic.topic).size());
    for (const McapTopic &topic : result.topics)
        std::printf("  %-*s  %-26s %llu\n", static_cast<int>(width), escaped_text(topic.topic).c_str(),
                    topic.schema.empty() ? "(raw, ostrel-raw)" : topic.schema.c_str(),
                    static_cast<unsigned long long>(topic.messages));
    const ReplayCounts &c = result.counts;
    if (c.sweeps > 0)
        std::printf("  %llu points from %llu of %llu lidar packets in %llu revolutions\n",
                    static_cast<unsigned long long>(c.points), static_cast<unsigned long long>(c.placed_packets),
                    static_cast<unsigned long long>(c.packets), static_cast<unsigned long long>(c.sweeps));
    session.report(stdout, c);
    const TimeWindow &window = session.replay_options.window;
    // The log time covered is the overlap of the log and the window: a log from 0 to 100 with a
    // window from 20 to 200 counts 80. An open end falls back to the log's own bound, and an empty
    // overlap gives 0 seconds.
    const int64_t first = std::max(session.bounds.first_time, window.start.value_or(session.bounds.first_time));
    const int64_t last = std::min(session.bounds.last_time, window.end.value_or(session.bounds.last_time));
    const double log_seconds = last > first ? ticks_to_seconds(last - first, options.lidar.unit) : 0;
    std::printf("  %.2f s of log in %.2f s (%.1fx real time)\n", log_seconds, wall, realtime_factor(log_seconds, wall));
    // No lidar channel and a channel with no placeable packet are separate cases, and at most one
    // of them is reported. chosen() is asked after the export has run.
    if (!session.input.lidar.chosen())
        std::fprintf(stderr, "ostrel export: warning: no lidar packets on the channels exported%s, so no point clouds\n",
                     options.lidar.lidar_channel.empty()
                         ? ""
                         : (" matching '" + options.lidar.lidar_channel + "'").c_str());
    else if (c.packets > 0 && c.placed_packets == 0)
        std::fprintf(stderr, "ostrel export: warning: no lidar packet could be placed (no poses around them)\n");
    if (result.undecodable > 0)
        std::fprintf(stderr, "ostrel export: warning: %llu messages did not decode as the type they claim, left out\n",
                     static_cast<unsigned long long>(result.undecodable));
    if (result.unnamed_pixel_formats > 0)
        std::fprintf(stderr,
                     "ostrel export: warning: %llu images of a pixel format without an MCAP name kept with its "
                     "four letters as their encoding\n",
                     static_cast<unsigned long long>(result.unnamed_pixel_formats));
}

}  // namespace ostrel::tool
