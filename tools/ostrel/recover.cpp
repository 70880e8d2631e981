// ostrel recover: every intact event of a damaged log, written to a new
// log that is then read back to prove it whole.
#include <cstdio>
#include <string>

#include "command.h"
#include "failure.h"
#include "log_writer.h"
#include "options.h"
#include "progress.h"

namespace ostrel::tool {
namespace {

// Copies the intact events of a log and puts the copy in place after a second scan agrees with the
// first. copy_intact writes the events and tallies their number and bytes; verify scans the
// written file and compares it with that tally. The order in run_recover matters: flush, verify,
// then commit, so a Failure from verify leaves before the commit. The same tally, set against the
// size of the source, gives the loss and the exit status.
struct RecoverOptions {
    std::string path;
    std::string output;
};

// Filled once for what was written and once for what was read back, so that the two can be
// compared.
struct Tally {
    uint64_t events = 0;
    uint64_t damaged = 0;
    int64_t bytes = 0;  // of intact records
};

// Reads the written log back from `written_path` before it is put in
// place: every byte must belong to an intact event.
void verify(const std::string &path, const std::string &written_path, const Tally &written) {
    LogFile log(written_path);
    LogScanner scanner(log);
    ScanItem item;
    Tally read;
    while (scanner.next(item)) {
        if (item.kind == ScanItem::Kind::event) {
            ++read.events;
            read.bytes += item.bytes;
        } else {
            // Skipped regions count as damage here, unlike in copy_intact: a fresh copy should
            // contain events and nothing else.
            ++read.damaged;
        }
    }
    // The size is compared as well, so bytes that belong to no event are noticed even when the
    // events themselves add up.
    if (read.damaged > 0 || read.events != written.events || read.bytes != written.bytes || log.size() != written.bytes)
        throw Failure("the recovered log " + path + " does not read back as written: " +
                      std::to_string(read.events) + " of " + std::to_string(written.events) + " events");
}

// Writes every intact event of `log` to `writer`.
Tally copy_intact(LogFile &log, LogWriter &writer) {
    Progress progress("recover", log.size());
    LogScanner scanner(log);
    ScanItem item;
    Tally tally;
    while (scanner.next(item)) {
        progress.update(scanner.position());
        switch (item.kind) {
            case ScanItem::Kind::event: {
                const tvk_eventlog_event_t &event = *item.event;
                // The source's event numbers and timestamps are handed on as they are, so lost
                // events show as gaps in the numbering.
                writer.write(event.event_number, event.timestamp, channel_of(event), payload_of(event));
                ++tally.events;
                tally.bytes += item.bytes;
                break;
            }
            // Not counted as a damaged event, but its bytes still end up in `lost`, which is the
            // log's size less the intact bytes.
            case ScanItem::Kind::skipped: break;
            case ScanItem::Kind::bad_length:
            case ScanItem::Kind::truncated: ++tally.damaged; break;
        }
    }
    return tally;
}

int run_recover(const RecoverOptions &options) {
    LogFile log(options.path);
    // Has to come before the LogWriter is opened on the output, or the source could be its own
    // destination.
    refuse_same_file(options.path, options.output);
    find_bounds(log);
    LogWriter writer(options.output);
    if (!writer.replaces()) throw Failure(options.output + " is not a regular file: the recovered log is read back");
    const Tally tally = copy_intact(log, writer);
    // verify opens the file by its path, apart from the writer, so what the writer still buffers
    // must be out first.
    writer.flush();
    verify(options.output, writer.written_path(), tally);
    writer.commit();
    // A log of 1000 bytes with 940 in intact records has lost 60 and returns kExitDataLoss, even
    // if no damaged event was counted.
    const int64_t lost = log.size() - tally.bytes;
    std::printf("recover: kept %llu events; lost %llu damaged events and %lld of %lld bytes; %s reads back intact\n",
                static_cast<unsigned long long>(tally.events), static_cast<unsigned long long>(tally.damaged),
                static_cast<long long>(lost), static_cast<long long>(log.size()), options.output.c_str());
    return lost > 0 ? kExitDataLoss : kExitOk;
}

}  // namespace

Command add_recover(CLI::App &parent) {
    // Shared with the lambda below, because parsing fills the fields after this function returns.
    auto options = std::make_shared<RecoverOptions>();
    CLI::App *app = parent.add_subcommand(
        "recover", "Copy every intact event of a damaged log to a new log, and check the copy");
    app->add_option("LOG", options->path, "the damaged log")->required();
    app->add_option("-o,--output", options->output, "the recovered log")->required()->type_name("OUT");
    app->footer(
        "Damaged regions and a partial last event are left out; records are copied unchanged.\n"
        "Exit status: 0 when nothing was lost, 3 when something was, 1 on failure.\n"
        "Examples:\n"
        "  ostrel recover damaged.log -o repaired.log && ostrel doctor repaired.log\n");
    return {app, [options] { return run_recover(*options); }};
}

}  // namespace ostrel::tool
