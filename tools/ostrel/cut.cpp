// ostrel cut: the selected events of a log, written to a new log with
// their records unchanged.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "failure.h"
#include "log_writer.h"
#include "options.h"

namespace ostrel::tool {
namespace {

struct CutOptions {
    std::string path;
    std::string output;
    SelectionOptions selection;
    std::vector<std::string> keep_latest;
    // Kept as text because it can be turned into ticks only when the unit is known, after all
    // options are parsed.
    std::string lookback = "30s";
    TimeUnit unit = TimeUnit::us;
};

// Passes the event's own number and time on, rather than numbering the events afresh.
void write_event(LogWriter &writer, const tvk_eventlog_event_t &event) {
    writer.write(event.event_number, event.timestamp, channel_of(event), payload_of(event));
}

// An event held back until the scan is over. It owns its event, and `offset`, the position in the
// source log, serves to restore the file order.
struct Kept {
    int64_t offset;
    EventPtr event;
};

// The last event before `start` of each channel that `filter` matches,
// looking back `lookback` ticks.
std::vector<Kept> latest_before(LogFile &log, const LogBounds &bounds, int64_t start, int64_t lookback,
                                ChannelFilter &filter, TimeUnit unit) {
    seek_before(log, start - lookback, reorder_tolerance(unit), bounds);
    std::map<std::string, Kept, std::less<>> latest;
    LogScanner scanner(log);
    ScanItem item;
    // Covers the stretch just before the selection: with a start at 100 s and a lookback of 30 s,
    // from 70 s up to 100 s. An event exactly at the start belongs to the main scan, so it is not
    // written twice.
    const TimeWindow before{start - lookback, start};
    while (scanner.next(item)) {
        if (item.kind != ScanItem::Kind::event) continue;
        const tvk_eventlog_event_t &event = *item.event;
        // Only past_window ends the scan. An event that is merely outside the window is skipped by
        // the next line, because records need not be in strict time order and a matching one may
        // still follow.
        if (past_window(before, event.timestamp, unit)) break;
        if (!before.contains(event.timestamp) || !filter.matches(channel_of(event))) continue;
        // The latest time wins, not the last record: times 5, 9, 7 on one channel keep the 9. On
        // equal times the record read later replaces the earlier one.
        const auto found = latest.find(channel_of(event));
        if (found == latest.end())
            latest.emplace(std::string(channel_of(event)), Kept{item.offset, std::move(item.event)});
        else if (event.timestamp >= found->second.event->timestamp)
            found->second = Kept{item.offset, std::move(item.event)};
    }
    std::vector<Kept> kept;
    for (auto &[name, k] : latest) kept.push_back(std::move(k));
    // The map yields its entries by channel name; sorting by offset brings them back into the
    // order of the source log.
    std::sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) { return a.offset < b.offset; });
    return kept;
}

int run_cut(const CutOptions &options) {
    Selection selection = parse_selection(options.selection, options.unit);
    ChannelFilter keep;
    for (const std::string &e : options.keep_latest) keep.include(e);
    const auto lookback = parse_duration(options.lookback, options.unit);
    if (!lookback)
        throw Failure("--lookback: '" + options.lookback + "' is not a duration such as 30s", kExitUsage);
    LogFile log(options.path);
    // Done before the LogWriter is made, because the input is still being read while the output is
    // written.
    refuse_same_file(options.path, options.output);
    const LogBounds bounds = find_bounds(log);
    selection.resolve(bounds);

    std::vector<Kept> kept;
    // Without a --start there is nothing before the window, so nothing is carried over. The
    // channels come from `keep` alone, not from the selection: cutting with -c VELODYNE can still
    // carry the last GPS_TO_LOCAL event.
    if (!options.keep_latest.empty() && selection.window.start)
        kept = latest_before(log, bounds, *selection.window.start, *lookback, keep, options.unit);

    LogWriter writer(options.output);
    uint64_t events = 0;
    int64_t bytes = 0;
    // Written first, so that a reader of the new log meets the carried events before those of the
    // window.
    for (const Kept &k : kept) {
        write_event(writer, *k.event);
        ++events;
        bytes += record_bytes(*k.event);
    }
    scan_selected(log, bounds, selection.channels, selection.window, options.unit, "cut", [&](const ScanItem &item) {
        write_event(writer, *item.event);
        ++events;
        bytes += item.bytes;
        return true;
    });
    // Reached only when every event was written; a failure thrown earlier skips both the commit
    // and the success line.
    writer.commit();
    std::printf("cut: %llu events (%lld bytes) written to %s, %zu of them from before the window\n",
                static_cast<unsigned long long>(events), static_cast<long long>(bytes), options.output.c_str(),
                kept.size());
    return kExitOk;
}

}  // namespace

Command add_cut(CLI::App &parent) {
    auto options = std::make_shared<CutOptions>();
    CLI::App *app = parent.add_subcommand("cut", "Write the selected events to a new log, records unchanged");
    app->add_option("LOG", options->path, "the log file")->required();
    app->add_option("-o,--output", options->output, "the new log")->required()->type_name("OUT");
    add_selection(*app, options->selection);
    // Each use of the option takes one pattern, and it may be repeated. Without
    // allow_extra_args(false) an option bound to a vector would also swallow the arguments after
    // it, such as the log's path.
    app->add_option("--keep-latest", options->keep_latest,
                    "also carry the last event before the window of each channel matching REGEX")
        ->type_name("REGEX")
        ->allow_extra_args(false);
    app->add_option("--lookback", options->lookback,
                    "how far before the window --keep-latest looks (default 30s)")
        ->type_name("DURATION");
    add_time_unit(*app, options->unit);
    app->footer(
        "The window is [--start, --end): an event at --end is left out. The window is found\n"
        "by bisection, so a cut reads only the window, not the file before it.\n"
        "Examples:\n"
        "  ostrel cut drive.log -o first10.log --end +10s\n"
        "  ostrel cut drive.log -o tail.log --start end-5s\n"
        "  ostrel cut drive.log -o lidar.log -c VELODYNE --start +5s --end +15s --keep-latest GPS_TO_LOCAL\n");
    return {app, [options] { return run_cut(*options); }};
}

}  // namespace ostrel::tool
