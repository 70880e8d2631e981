// Lidar points on disk: binary little-endian PLY, binary PCD v0.7 and CSV,
// written as they come so that memory does not grow with the cloud.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One return, in the fields and order every format writes.
struct LidarPoint {
    float x = 0, y = 0, z = 0;
    float intensity = 0;  // 0 to 1
    uint16_t ring = 0;    // logical laser index, by elevation
    uint16_t laser = 0;   // physical laser index
    double time = 0;      // seconds from the log's start
};

enum class PointFormat { ply, pcd, csv };

// From a name: "ply", "pcd" or "csv".
std::optional<PointFormat> parse_point_format(std::string_view name);
// From a path's extension, case-insensitive.
std::optional<PointFormat> point_format_of_path(std::string_view path);
std::string_view point_format_extension(PointFormat format);

// Bytes of one point in the binary formats: 4 floats, 2 uint16, 1 double.
inline constexpr size_t kBinaryPointBytes = 28;

// Streams points into a file. The binary headers hold the point count, so
// they are written first with a count of 0 and rewritten in place on
// close(); a padding comment keeps their length the same for any count.
class PointWriter {
public:
    // Throws Failure when the file cannot be created.
    PointWriter(const std::string &path, PointFormat format);
    ~PointWriter();
    PointWriter(const PointWriter &) = delete;
    PointWriter &operator=(const PointWriter &) = delete;

    void add(const LidarPoint &point) {
        if (used_ + kMaxRecordBytes > buffer_.size()) flush();
        if (format_ == PointFormat::csv) {
            add_csv(point);
        } else {
            char *record = buffer_.data() + used_;
            std::memcpy(record, &point.x, 4);
            std::memcpy(record + 4, &point.y, 4);
            std::memcpy(record + 8, &point.z, 4);
            std::memcpy(record + 12, &point.intensity, 4);
            std::memcpy(record + 16, &point.ring, 2);
            std::memcpy(record + 18, &point.laser, 2);
            std::memcpy(record + 20, &point.time, 8);
            used_ += kBinaryPointBytes;
        }
        ++count_;
    }
    uint64_t count() const { return count_; }
    const std::string &path() const { return path_; }
    // Writes the final header and closes the file; throws Failure when
    // anything failed to be written. Called by the destructor otherwise,
    // which then ignores errors.
    void close();

private:
    static constexpr size_t kMaxRecordBytes = 160;
    void add_csv(const LidarPoint &point);
    void flush();
    std::string header(uint64_t count) const;

    std::string path_;
    PointFormat format_;
    FILE *file_ = nullptr;
    uint64_t count_ = 0;
    bool failed_ = false;
    std::vector<char> buffer_;  // its first used_ bytes wait to be written
    size_t used_ = 0;
};

}  // namespace ostrel
