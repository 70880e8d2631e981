// ostrel doctor: every fault of a log, with its byte offset.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "command.h"
#include "decoded_message.h"
#include "failure.h"
#include "options.h"
#include "progress.h"
#include "text_escape.h"

namespace ostrel::tool {
namespace {

// Walks a log item by item and turns each fault of framing, order or payload into a finding at its
// byte offset. run_doctor is the loop: damaged items are reported and passed over, while intact
// events go through the order checks, then check_payload and, for lidar packets, check_lidar.
// Every finding passes through one Report, whose two counters decide the commas, the totals and
// the exit status. Report prints as it goes: its constructor opens the JSON object and only finish
// closes it, so finish has to be the last call.
struct DoctorOptions {
    std::string path;
    bool json = false;
    bool strict = false;
    TimeUnit unit = TimeUnit::us;
};

// The blocks fill 12 * 100 = 1200 bytes, so with the length checked first, every block id read
// lies inside the 1206-byte packet.
constexpr int kPacketBytes = 1206;
constexpr int kBlocks = 12;
constexpr int kBlockBytes = 100;

// Prints findings as they are found, so that memory stays flat however
// damaged the log is.
class Report {
public:
    // Keeps references, not copies: the options and the progress display must outlive the report.
    // In JSON mode the object is written by hand because the findings array has to stream, with
    // the totals known only at the end.
    Report(const DoctorOptions &options, Progress &progress) : options_(options), progress_(progress) {
        if (options_.json) {
            nlohmann::ordered_json head;
            set_text_field(head, "path", options_.path);
            std::printf("{\n");
            for (const auto &[key, value] : head.items())
                std::printf("  %s: %s,\n", nlohmann::ordered_json(key).dump().c_str(), value.dump().c_str());
            std::printf("  \"findings\": [");
        }
    }

    void error(int64_t offset, const char *kind, const std::string &message) {
        add(offset, true, kind, message);
    }
    // With --strict a warning is printed and counted as an error, so the warning total then stays
    // at zero.
    void warning(int64_t offset, const char *kind, const std::string &message) {
        add(offset, options_.strict, kind, message);
    }

    // Closes the report; returns the exit status.
    int finish(uint64_t events, uint64_t intact, int64_t bytes_lost) {
        progress_.clear();
        if (options_.json) {
            // Each finding starts its own line and leaves it open, so the closing bracket needs a
            // newline only after at least one finding; an empty array comes out as [].
            std::printf("%s],\n", errors_ + warnings_ > 0 ? "\n  " : "");
            std::printf("  \"events\": %llu,\n  \"intact_events\": %llu,\n  \"bytes_lost\": %lld,\n",
                        static_cast<unsigned long long>(events), static_cast<unsigned long long>(intact),
                        static_cast<long long>(bytes_lost));
            std::printf("  \"errors\": %llu,\n  \"warnings\": %llu\n}\n", static_cast<unsigned long long>(errors_),
                        static_cast<unsigned long long>(warnings_));
        } else {
            std::printf("doctor: %llu events, %llu intact, %lld bytes lost, %llu errors, %llu warnings\n",
                        static_cast<unsigned long long>(events), static_cast<unsigned long long>(intact),
                        static_cast<long long>(bytes_lost), static_cast<unsigned long long>(errors_),
                        static_cast<unsigned long long>(warnings_));
        }
        // Flushing here brings out a failed write of the buffered output, such as a full disk,
        // before a status is returned that would vouch for the report.
        if (std::fflush(stdout) != 0) throw Failure("cannot write the report");
        // Any finding rules out kExitOk, warnings included; --strict only changes which nonzero
        // status is returned.
        if (errors_ + warnings_ == 0) return kExitOk;
        return options_.strict ? kExitError : kExitDataLoss;
    }

private:
    void add(int64_t offset, bool is_error, const char *kind, const std::string &message) {
        // The progress display is cleared before each finding so that the two do not mix on a
        // terminal.
        progress_.clear();
        const char *severity = is_error ? "error" : "warning";
        ++(is_error ? errors_ : warnings_);
        if (options_.json) {
            nlohmann::ordered_json finding;
            finding["offset"] = offset;
            finding["severity"] = severity;
            finding["kind"] = kind;
            set_text_field(finding, "message", message);
            // The counter has already been raised for this finding, so a total of 1 means the
            // first one, which takes no comma; the second and later ones write the comma that ends
            // their predecessor.
            std::printf("%s\n    %s", errors_ + warnings_ > 1 ? "," : "", finding.dump().c_str());
        } else {
            std::printf("%lld: %s: %s: %s\n", static_cast<long long>(offset), severity, kind,
                        escaped_text(message).c_str());
        }
    }

    const DoctorOptions &options_;
    Progress &progress_;
    uint64_t errors_ = 0;
    uint64_t warnings_ = 0;
};

// The buffer fits values up to 0xFFFF: six characters and the terminator take 7 of its 8 bytes. A
// wider value would be cut short by snprintf.
std::string hex16(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// Reports at most one finding per packet, so a packet with twelve bad blocks does not flood the
// report.
void check_lidar(Report &report, int64_t offset, const std::string &channel, const tvktypes_velodyne_t &packet) {
    // A wrong length ends the check, because the block loop below reads at fixed offsets and
    // relies on the full size.
    if (packet.data_length != kPacketBytes) {
        report.error(offset, "lidar_length",
                     "lidar packet on " + channel + " has " + std::to_string(packet.data_length) +
                         " bytes, not " + std::to_string(kPacketBytes));
        return;
    }
    int unknown = 0;
    int first = -1;
    unsigned first_id = 0;
    for (int block = 0; block < kBlocks; ++block) {
        const uint8_t *b = packet.data + block * kBlockBytes;
        // The id is little-endian: the bytes FF EE give 0xEEFF. Assembling it bytewise avoids any
        // dependence on alignment or the host's byte order.
        const unsigned id = b[0] | (unsigned{b[1]} << 8);
        if (id == 0xEEFF || id == 0xDDFF) continue;
        // Counts every unknown block but keeps the index and id of the first only; the index
        // counts from 0.
        if (unknown++ == 0) {
            first = block;
            first_id = id;
        }
    }
    if (unknown > 0)
        report.error(offset, "lidar_block",
                     "lidar packet on " + channel + " has " + std::to_string(unknown) +
                         " blocks with unknown ids, the first block " + std::to_string(first) + " with " +
                         hex16(first_id));
}

void check_payload(Report &report, int64_t offset, const tvk_eventlog_event_t &event) {
    const std::span<const uint8_t> payload = payload_of(event);
    const DecodedMessage message(payload);
    // A payload of a type the decoder does not know is no fault, so it passes without a finding.
    if (message.type() == MessageType::unknown) return;
    const std::string type(message_type_name(message.type()));
    const std::string channel(channel_of(event));
    if (!message.ok()) {
        report.error(offset, "undecodable_payload",
                     "payload on " + channel + " has the " + type + " fingerprint but does not decode (" +
                         std::to_string(payload.size()) + " bytes)");
        return;
    }
    // Decoding can succeed with payload left over. A message that consumed 1200 of 1210 bytes
    // gives a warning about 10 trailing bytes.
    if (static_cast<size_t>(message.consumed()) < payload.size())
        report.warning(offset, "trailing_bytes",
                       "payload on " + channel + " holds " +
                           std::to_string(payload.size() - static_cast<size_t>(message.consumed())) +
                           " bytes after its " + type + " message");
    if (const auto *packet = std::get_if<tvktypes_velodyne_t>(&message.record()))
        check_lidar(report, offset, channel, *packet);
}

std::string lengths_text(const ScanItem &item) {
    return "channel length " + std::to_string(item.channel_length) + ", data length " +
           std::to_string(item.data_length);
}

int run_doctor(const DoctorOptions &options) {
    LogFile log(options.path);
    // A file without a single event is refused before the report starts.
    find_bounds(log);
    Progress progress("doctor", log.size());
    Report report(options, progress);
    LogScanner scanner(log);
    ScanItem item;
    // events counts intact, bad-length and truncated events, but not skipped stretches, which
    // belong to no event. intact judges framing alone: an event whose payload does not decode
    // still counts.
    uint64_t events = 0;
    uint64_t intact = 0;
    int64_t intact_bytes = 0;
    bool any = false;
    int64_t previous_number = 0;
    int64_t previous_time = 0;
    while (scanner.next(item)) {
        progress.update(scanner.position());
        // Inside this switch, continue moves on to the next scanned item, while the break of an
        // intact event leads to the checks below. Damaged items thus never reach item.event or
        // change the previous number and time.
        switch (item.kind) {
            case ScanItem::Kind::skipped:
                report.error(item.offset, "skipped_bytes",
                             std::to_string(item.bytes) + " bytes outside any event are skipped");
                continue;
            case ScanItem::Kind::bad_length:
                ++events;
                report.error(item.offset, "bad_length",
                             "event header with impossible lengths (" + lengths_text(item) + ")");
                continue;
            case ScanItem::Kind::truncated:
                ++events;
                // With a complete header the expected size is known: channel length 8 and data
                // length 1232 give 28 + 8 + 1232 = 1268 bytes. The sum is widened to 64 bits so
                // that large lengths do not overflow it. Without a complete header there are no
                // lengths to quote.
                report.error(item.offset, "truncated_event",
                             item.header_complete
                                 ? "last event is cut off: " + std::to_string(item.bytes) + " of " +
                                       std::to_string(28 + int64_t{item.channel_length} + item.data_length) +
                                       " bytes present"
                                 : "file ends inside an event header (" + std::to_string(item.bytes) + " bytes)");
                continue;
            case ScanItem::Kind::event: break;
        }
        ++events;
        ++intact;
        intact_bytes += item.bytes;
        const tvk_eventlog_event_t &event = *item.event;
        // A repeated event number is a finding, whereas the time check below accepts equal times.
        // The first intact event has nothing to be compared with.
        if (any && event.event_number <= previous_number)
            report.warning(item.offset, "event_number",
                           "event number " + std::to_string(event.event_number) +
                               " does not increase (previous " + std::to_string(previous_number) + ")");
        if (any && event.timestamp < previous_time)
            report.warning(item.offset, "backwards_time",
                           "time " + time_text(event.timestamp, options.unit) + " on " +
                               std::string(channel_of(event)) + " is earlier than the previous event's " +
                               time_text(previous_time, options.unit));
        check_payload(report, item.offset, event);
        any = true;
        // Updated even after a step back, so one jump gives one warning: times 10, 5, 6 are
        // reported at 5 only.
        previous_number = event.event_number;
        previous_time = event.timestamp;
    }
    // Whatever is not inside an intact event counts as lost: a 1000-byte log with 900 bytes of
    // intact events has lost 100.
    return report.finish(events, intact, log.size() - intact_bytes);
}

}  // namespace

Command add_doctor(CLI::App &parent) {
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The shared pointer captured by the callback keeps them alive until then and
    // through the run.
    auto options = std::make_shared<DoctorOptions>();
    CLI::App *app = parent.add_subcommand("doctor", "Scan a log and report every fault with its byte offset");
    app->add_option("LOG", options->path, "the log file")->required();
    app->add_flag("--json", options->json, "print one JSON object: findings, events, intact_events, bytes_lost");
    app->add_flag("--strict", options->strict,
                  "treat warnings (times going backwards, event numbers not increasing, trailing bytes) as errors");
    add_time_unit(*app, options->unit);
    app->footer(
        "Each finding: byte offset, severity, kind, message; a summary line ends the report.\n"
        "Exit status: 0 clean, 3 findings reported, 1 with --strict when anything was found\n"
        "or when the file is not a log.\n"
        "Examples:\n"
        "  ostrel doctor drive.log\n"
        "  ostrel doctor drive.log --strict --json > report.json\n");
    return {app, [options] { return run_doctor(*options); }};
}

}  // namespace ostrel::tool
