// Lidar points on disk: binary little-endian PLY, binary PCD v0.7 and CSV,
// written as they come so that memory does not grow with the cloud.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ordered_pool.h"
#include "output_file.h"

namespace ostrel {

// One return, in the fields and order every format writes.
struct LidarPoint {
    float x = 0, y = 0, z = 0;
    float intensity = 0;  // 0 to 1
    uint16_t ring = 0;    // logical laser index, by elevation
    uint16_t laser = 0;   // physical laser index
    double time = 0;      // seconds from the log's start
};

// The fields of a point as the binary formats and the Python arrays hold
// them, packed in this order: every header and array type is made from
// this table.
struct PointField {
    const char *name;
    char kind;  // 'f' floating point, 'u' unsigned integer
    int bytes;
};
inline constexpr std::array<PointField, 7> kPointFields{{
    {"x", 'f', 4},
    {"y", 'f', 4},
    {"z", 'f', 4},
    {"intensity", 'f', 4},
    {"ring", 'u', 2},
    {"laser", 'u', 2},
    {"time", 'f', 8},
}};

enum class PointFormat { ply, pcd, csv };

// From a name: "ply", "pcd" or "csv".
std::optional<PointFormat> parse_point_format(std::string_view name);
// From a path's extension, case-insensitive.
std::optional<PointFormat> point_format_of_path(std::string_view path);
std::string_view point_format_extension(PointFormat format);

// Bytes of one point in the binary formats: 4 floats, 2 uint16, 1 double.
inline constexpr size_t kBinaryPointBytes = 28;
// The fields before `time` lie in memory as on disk; only padding follows.
inline constexpr size_t kLeadingFieldBytes = 20;
static_assert(offsetof(LidarPoint, laser) + sizeof(uint16_t) == kLeadingFieldBytes &&
              kLeadingFieldBytes + sizeof(double) == kBinaryPointBytes);
static_assert([] {
    size_t bytes = 0;
    for (const PointField &field : kPointFields) bytes += static_cast<size_t>(field.bytes);
    return bytes == kBinaryPointBytes;
}());

// One point as the binary formats hold it, kBinaryPointBytes at `record`.
inline void pack_record(const LidarPoint &point, char *record) {
    std::memcpy(record, &point.x, kLeadingFieldBytes);
    std::memcpy(record + kLeadingFieldBytes, &point.time, sizeof point.time);
}

// The point a record packed by pack_record() holds.
inline LidarPoint unpack_record(const char *record) {
    LidarPoint point;
    std::memcpy(&point.x, record, kLeadingFieldBytes);
    std::memcpy(&point.time, record + kLeadingFieldBytes, sizeof point.time);
    return point;
}

// Streams points into a file that appears complete or not at all (see
// output_file.h). The binary headers hold the point count, so they are
// written first with a count of 0 and rewritten in place on close(); a
// padding comment keeps their length the same for any count. For the same
// reason only CSV can go to a pipe or to standard output, which "-" names.
// Full buffers are written on a thread of the writer's own, so that the
// points of the next buffer are packed while the kernel takes the last.
class PointWriter {
public:
    // Throws Failure when the file cannot be created, and with kExitUsage
    // for a binary format to an output that cannot be rewritten.
    PointWriter(const std::string &path, PointFormat format);
    PointWriter(const PointWriter &) = delete;
    PointWriter &operator=(const PointWriter &) = delete;

    void add(std::span<const LidarPoint> points) {
        count_ += points.size();
        if (format_ == PointFormat::csv) {
            for (const LidarPoint &point : points) {
                if (buffer_.used + kMaxRecordBytes > buffer_.bytes.size()) flush();
                add_csv(point);
            }
        } else {
            while (!points.empty()) {
                if (buffer_.used + kBinaryPointBytes > buffer_.bytes.size()) flush();
                const size_t room = (buffer_.bytes.size() - buffer_.used) / kBinaryPointBytes;
                const std::span<const LidarPoint> now = points.first(std::min(room, points.size()));
                char *record = buffer_.bytes.data() + buffer_.used;
                for (const LidarPoint &point : now) {
                    pack_record(point, record);
                    record += kBinaryPointBytes;
                }
                buffer_.used += now.size() * kBinaryPointBytes;
                points = points.subspan(now.size());
            }
        }
    }
    // Points already packed with pack_record(), for the binary formats.
    void add_records(std::span<const char> records) {
        count_ += records.size() / kBinaryPointBytes;
        while (!records.empty()) {
            if (buffer_.used == buffer_.bytes.size()) flush();
            const size_t now = std::min(buffer_.bytes.size() - buffer_.used, records.size());
            std::memcpy(buffer_.bytes.data() + buffer_.used, records.data(), now);
            buffer_.used += now;
            records = records.subspan(now);
        }
    }
    uint64_t count() const { return count_; }
    const std::string &path() const { return out_.path(); }
    // Writes the final header and puts the file in place; throws Failure
    // when anything failed to be written. Without it, the destructor
    // leaves no file behind.
    void close();

private:
    static constexpr size_t kMaxRecordBytes = 160;
    void add_csv(const LidarPoint &point);
    void flush();
    std::string header(uint64_t count) const;

    struct Buffer {
        std::vector<char> bytes;
        size_t used = 0;  // bytes waiting to be written
    };

    PointFormat format_;
    OutputFile out_;
    uint64_t count_ = 0;
    Buffer buffer_;
    // Declared after the file it writes to, so that its thread has ended
    // before the file goes.
    OrderedPool<Buffer> writing_;
};

}  // namespace ostrel
