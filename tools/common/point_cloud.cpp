/*
 * Turns format names and file paths into a PointFormat, and writes points as a header followed by
 * binary records or CSV lines. The constructor puts the header at the front of the first buffer,
 * so header and points go one way: into buffer_, through flush() to the one writing thread, and
 * from there to out_. close() comes last, as it needs the final count_ and a stream the thread has
 * finished with. The headers' field lines all come from kPointFields.
 */
#include "point_cloud.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "failure.h"

namespace ostrel {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the binary formats are written straight from memory");

// Widest count the fixed-length headers leave room for.
constexpr int kCountDigits = 20;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Matches lower case only; point_format_of_path() folds the case before it calls this.
std::optional<PointFormat> parse_point_format(std::string_view name) {
    if (name == "ply") return PointFormat::ply;
    if (name == "pcd") return PointFormat::pcd;
    if (name == "csv") return PointFormat::csv;
    return std::nullopt;
}

std::optional<PointFormat> point_format_of_path(std::string_view path) {
    const size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "run.1/points" has no
    // extension, while "run.1/points.PLY" gives ply.
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return std::nullopt;
    std::string extension;
    for (char c : path.substr(dot + 1)) extension += lower(c);
    return parse_point_format(extension);
}

std::string_view point_format_extension(PointFormat format) {
    switch (format) {
    case PointFormat::ply: return "ply";
    case PointFormat::pcd: return "pcd";
    case PointFormat::csv: return "csv";
    }
    return "";
}

namespace {

constexpr size_t kBufferBytes = 1 << 20;
// Buffers queued for the writing thread beside the one being filled.
constexpr size_t kBuffersQueued = 8;

}  // namespace

PointWriter::PointWriter(const std::string &path, PointFormat format)
    : format_(format), out_(path, Dash::standard_output),
      writing_(1, kBuffersQueued, [this](Buffer &buffer) { out_.write(buffer.bytes.data(), buffer.used); },
               [](Buffer &) {}) {
    // The count is known only at the end, so the header is rewritten then.
    if (format_ != PointFormat::csv && !out_.seekable())
        throw Failure(std::string("cannot write a ") + (format_ == PointFormat::ply ? "PLY" : "PCD") + " to " +
                          (path == "-" ? "standard output" : path) +
                          ": its header holds the point count, so it needs a file; CSV can be streamed",
                      kExitUsage);
    buffer_.bytes.resize(kBufferBytes);
    // The count is still unknown, so 0 stands in for it; close() writes over these same bytes.
    const std::string text = header(0);
    std::memcpy(buffer_.bytes.data(), text.data(), text.size());
    buffer_.used = text.size();
}

// Relies on add() having flushed when fewer than kMaxRecordBytes were left in the buffer, as the
// copy below does not check for room.
void PointWriter::add_csv(const LidarPoint &point) {
    char line[kMaxRecordBytes];
    // Nine significant digits give floats back exactly.
    const int n = std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g,%.9g,%u,%u,%.9f\n", point.x, point.y,
                                point.z, point.intensity, unsigned{point.ring}, unsigned{point.laser},
                                point.time);
    std::memcpy(buffer_.bytes.data() + buffer_.used, line, static_cast<size_t>(n));
    buffer_.used += static_cast<size_t>(n);
}

void PointWriter::flush() {
    writing_.submit(buffer_);
    // An earlier buffer comes back, or a new one the first few times.
    buffer_.bytes.resize(kBufferBytes);
    // A buffer that comes back still carries the count of its last use.
    buffer_.used = 0;
}

// The order matters. The last, partly filled buffer is queued first, then drain() waits for the
// thread, which writes to the same stream: seeking earlier could put point bytes over the header.
// The commit follows the final header, so the file never appears with a count of 0 in place of the
// real one.
void PointWriter::close() {
    flush();
    writing_.drain();
    if (format_ != PointFormat::csv) {
        if (std::fseek(out_.stream(), 0, SEEK_SET) != 0) out_.fail(errno);
        const std::string text = header(count_);
        out_.write(text.data(), text.size());
    }
    out_.commit();
}

namespace {

// Two unsigned bytes become "uint16"; floating point is "float" at 4 bytes and "double" at 8.
std::string ply_type(const PointField &field) {
    if (field.kind == 'u') return "uint" + std::to_string(8 * field.bytes);
    return field.bytes == 4 ? "float" : "double";
}

// One line of each field's `what`, separated by `separator`.
template <typename What>
std::string field_list(const What &what, const char *separator) {
    std::string out;
    for (const PointField &field : kPointFields) {
        // The separator goes between entries, never after the last, so PLY passes an empty one and
        // ends each line itself.
        if (!out.empty()) out += separator;
        out += what(field);
    }
    return out;
}

}  // namespace

// Digits and padding add up to kCountDigits: a count of 0 takes 1 digit and 19 spaces, 1234567
// takes 7 and 13. The largest uint64_t has 20 digits, so the subtraction cannot wrap. PCD states
// the count twice, in WIDTH and POINTS, and so needs the padding twice. CSV holds no count and is
// not rewritten.
std::string PointWriter::header(uint64_t count) const {
    const std::string n = std::to_string(count);
    // The padding line grows as the count shrinks, so the header's length
    // never depends on the count and can be rewritten over itself.
    const std::string pad(static_cast<size_t>(kCountDigits) - n.size(), ' ');
    const auto name = [](const PointField &field) { return std::string(field.name); };
    switch (format_) {
    case PointFormat::ply:
        return "ply\n"
               "format binary_little_endian 1.0\n"
               "comment lidar points written by ostrel " + pad + "\n"
               "element vertex " + n + "\n" +
               field_list([](const PointField &f) { return "property " + ply_type(f) + " " + f.name + "\n"; }, "") +
               "end_header\n";
    case PointFormat::pcd:
        return "# .PCD v0.7 - Point Cloud Data file format\n"
               "# lidar points written by ostrel " + pad + pad + "\n"
               "VERSION 0.7\n"
               "FIELDS " + field_list(name, " ") + "\n"
               "SIZE " + field_list([](const PointField &f) { return std::to_string(f.bytes); }, " ") + "\n"
               "TYPE " + field_list([](const PointField &f) { return std::string(1, f.kind == 'u' ? 'U' : 'F'); }, " ") + "\n"
               "COUNT " + field_list([](const PointField &) { return std::string("1"); }, " ") + "\n"
               "WIDTH " + n + "\n"
               "HEIGHT 1\n"
               "VIEWPOINT 0 0 0 1 0 0 0\n"
               "POINTS " + n + "\n"
               "DATA binary\n";
    case PointFormat::csv:
        return field_list(name, ",") + "\n";
    }
    return "";
}

}  // namespace ostrel
