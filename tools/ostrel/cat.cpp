// ostrel cat: one line per event, with the decoded fields of the five
// known message types and hex for anything else.
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

#include "command.h"
#include "decoded_message.h"
#include "message_json.h"
#include "failure.h"
#include "options.h"
#include "text_escape.h"

namespace ostrel::tool {
namespace {

enum class Format { text, ndjson, csv };

struct CatOptions {
    std::string path;
    SelectionOptions selection;
    // The largest value stands for no limit, so the scan needs no separate case for it.
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    std::string format = "text";
    TimeUnit unit = TimeUnit::us;
};

// Text shows this many elements of an array, then the count.
constexpr size_t kShown = 4;

// Six significant digits, for reading rather than for exact values: 1234567 prints as 1.23457e+06.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// The number in brackets is the full count, not what was left out: 16 values print as four, then
// ",...(16)". A count of 0 gives "[]" and never reads `values`.
template <typename T>
std::string short_array(const T *values, size_t count) {
    std::string out = "[";
    for (size_t i = 0; i < count && i < kShown; ++i) {
        if (i > 0) out += ',';
        out += number(static_cast<double>(values[i]));
    }
    if (count > kShown) out += ",...(" + std::to_string(count) + ")";
    return out + "]";
}

// Builds the field part shared by the text and CSV formats. A message that did not decode still
// gets a line with its payload in hex; the words "does not decode" appear only when its type was
// recognised, so damaged data can be told from a foreign type.
std::string text_fields(const DecodedMessage &message, std::span<const uint8_t> payload) {
    if (!message.ok()) {
        const std::string data = "data=" + hex(payload, 16);
        if (message.type() == MessageType::unknown) return data;
        return "does not decode " + data;
    }
    // Each get_if returns null unless the record holds that type, so exactly one branch applies. A
    // type added to the record needs its own branch before the last one, or std::get throws
    // std::bad_variant_access.
    const auto &record = message.record();
    if (const auto *p = std::get_if<tvktypes_pose_t>(&record))
        return "stamp=" + std::to_string(p->timestamp) + " position=" + short_array(p->position, 3) +
               " velocity=" + short_array(p->velocity, 3) + " orientation=" + short_array(p->orientation, 4) +
               " angular_rate=" + short_array(p->angular_rate, 3) +
               " acceleration=" + short_array(p->acceleration, 3);
    if (const auto *g = std::get_if<tvktypes_gps_to_local_t>(&record))
        return "stamp=" + std::to_string(g->timestamp) + " local_position=" + short_array(g->local_position, 3) +
               " gps_fix=" + short_array(g->gps_fix, 4) +
               " gps_covariance=" + short_array(&g->gps_covariance[0][0], 16);
    // The pixel format is shown as a number, with its character code in brackets only when
    // printable_fourcc returns one.
    if (const auto *i = std::get_if<tvktypes_image_t>(&record))
        return "stamp=" + std::to_string(i->timestamp) + " size=" + std::to_string(i->width) + "x" +
               std::to_string(i->height) + " stride=" + std::to_string(i->stride) +
               " pixel_format=" + std::to_string(i->pixel_format) +
               (printable_fourcc(i->pixel_format).empty() ? "" : "(" + printable_fourcc(i->pixel_format) + ")") +
               " data=" + hex({i->data, static_cast<size_t>(i->data_size)}, 16);
    // Ranges and intensities carry separate counts, so each array is shortened by its own.
    if (const auto *l = std::get_if<tvktypes_laser_t>(&record))
        return "stamp=" + std::to_string(l->timestamp) + " ranges=" +
               short_array(l->ranges, static_cast<size_t>(l->range_count)) +
               " intensities=" + short_array(l->intensities, static_cast<size_t>(l->intensity_count)) +
               " first_angle=" + number(l->first_angle) + " angle_step=" + number(l->angle_step);
    const auto &v = std::get<tvktypes_velodyne_t>(record);
    return "stamp=" + std::to_string(v.timestamp) + " data=" + hex({v.data, static_cast<size_t>(v.data_length)}, 16);
}

// Quotes the field whatever it holds and doubles the quotes inside it, so `a"b` becomes `"a""b"`.
// The quoting is needed for decoded fields, since short_array puts commas between its elements.
std::string csv_field(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void print_event(Format format, const tvk_eventlog_event_t &event, TimeUnit unit) {
    const std::span<const uint8_t> payload = payload_of(event);
    // Decoded once here; the type name, the text fields and the JSON are all taken from this one
    // result.
    const DecodedMessage message(payload);
    const std::string type(message_type_name(message.type()));
    const std::string channel(channel_of(event));
    std::string line;
    switch (format) {
        case Format::text:
            line = std::to_string(event.event_number) + " " + format_iso(event.timestamp, unit) + " " +
                   std::to_string(event.timestamp) + " " + escaped_text(channel) + " " + type + " " +
                   text_fields(message, payload);
            break;
        case Format::csv:
            line = std::to_string(event.event_number) + "," + std::to_string(event.timestamp) + "," +
                   format_iso(event.timestamp, unit) + "," + csv_field(channel) + "," + type + "," +
                   std::to_string(payload.size()) + "," + csv_field(text_fields(message, payload));
            break;
        case Format::ndjson: line = event_json(event, message, unit).dump(); break;
    }
    line += '\n';
    // Written by length rather than as a C string, so a zero byte in a channel name does not end
    // the line early.
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int run_cat(const CatOptions &options) {
    // Any other name falls back to text, but the IsMember check in add_cat lets only the three
    // known names through.
    const Format format = options.format == "ndjson" ? Format::ndjson
                          : options.format == "csv"  ? Format::csv
                                                     : Format::text;
    // The arguments are parsed before the log is opened. Times such as "+5s" or "end-5s" cannot be
    // settled yet; they wait for resolve, which needs the bounds found in the log.
    Selection selection = parse_selection(options.selection, options.unit);
    LogFile log(options.path);
    const LogBounds bounds = find_bounds(log);
    selection.resolve(bounds);
    // Printed before the scan, so a selection without events still gives a CSV with its header.
    if (format == Format::csv) std::printf("event,time,iso,channel,type,bytes,fields\n");
    uint64_t printed = 0;
    // Lines on a terminal show the progress themselves.
    const char *progress = isatty(STDOUT_FILENO) ? nullptr : "cat";
    scan_selected(log, bounds, selection.channels, selection.window, options.unit, progress, [&](const ScanItem &item) {
        // Matters for a limit of 0, where the first event must not be printed. For other limits
        // the return below ends the scan: with a limit of 2 the second event makes `printed` 2, 2
        // < 2 is false, and no third match is looked for.
        if (printed == options.limit) return false;
        print_event(format, *item.event, options.unit);
        return ++printed < options.limit;
    });
    // Output is buffered, so a full disk may show up only at this flush. Throwing keeps the
    // command from reporting success for output that was not written.
    if (std::fflush(stdout) != 0) throw Failure("cannot write the output");
    return kExitOk;
}

}  // namespace

Command add_cat(CLI::App &parent) {
    // The parser fills these fields after add_cat has returned, so they live on the heap; the
    // returned callback holds a copy of the pointer and keeps them alive until it has run.
    auto options = std::make_shared<CatOptions>();
    CLI::App *app = parent.add_subcommand("cat", "Print events, one line each, with decoded fields");
    app->add_option("LOG", options->path, "the log file")->required();
    add_selection(*app, options->selection);
    app->add_option("-n,--limit", options->limit, "print at most N events")->type_name("N");
    app->add_option("--format", options->format, "text (arrays shortened), ndjson (complete) or csv")
        ->check(CLI::IsMember({"text", "ndjson", "csv"}));
    add_time_unit(*app, options->unit);
    app->footer(
        "Each line: event number, ISO-8601 time, raw time, channel, type, fields.\n"
        "Examples:\n"
        "  ostrel cat drive.log --limit 10\n"
        "  ostrel cat drive.log -c '^POSE$' --start +5s --end +6s\n"
        "  ostrel cat drive.log -x VELODYNE --format ndjson | jq .message.timestamp\n"
        "  ostrel cat drive.log -c LASER --format csv > laser.csv\n");
    return {app, [options] { return run_cat(*options); }};
}

}  // namespace ostrel::tool
