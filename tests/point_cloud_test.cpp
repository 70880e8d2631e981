// The point writers: headers by the formats' rules, counts written on
// close, points read back by the tests' own readers.
#include <gtest/gtest.h>

#include <algorithm>

#include "failure.h"
#include "point_cloud.h"
#include "point_files.h"
#include "test_support.h"

namespace {

// Opened as binary so that no line ending is changed on the way, since sizes and offsets are
// compared. A file that can't be opened gives an empty string.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using ostrel::LidarPoint;
using ostrel::PointFormat;
using ostrel::test::FilePoint;

// Each field varies in its own way, so that swapped columns show up: ring counts up while laser
// counts down. Point 65 has x 97.5, ring 1 and laser 62. The same n always gives the same points.
std::vector<LidarPoint> some_points(int n) {
    std::vector<LidarPoint> points;
    for (int i = 0; i < n; ++i)
        points.push_back({1.5f * static_cast<float>(i), -0.25f * static_cast<float>(i), 1e-3f * static_cast<float>(i),
                          static_cast<float>(i % 256) / 255.0f, static_cast<uint16_t>(i % 64),
                          static_cast<uint16_t>(63 - i % 64), 1.0 + i * 1e-5});
    return points;
}

// Writes the points in pieces and returns the path once the file is closed. The count in a header
// is final only after close, so the file must not be read before it.
std::string write(const ostrel::test::TempDir &dir, const char *name, PointFormat format,
                  const std::vector<LidarPoint> &points) {
    ostrel::PointWriter writer(dir.file(name), format);
    // Pieces of several sizes, the largest wider than the write buffer.
    const std::span<const LidarPoint> all(points);
    // The pieces grow as 1, 8, 57, 400, 2801, 19608. The position moves on by the old piece before
    // the next size is worked out, and the last piece is cut to what is left. Without points, add
    // is never called.
    for (size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece * 7 + 1)
        writer.add(all.subspan(at, std::min(piece, all.size() - at)));
    EXPECT_EQ(writer.count(), points.size());
    writer.close();
    return dir.file(name);
}

// Compares without any tolerance, which holds because the binary formats store each field in its
// full width. The sizes are asserted first, as both vectors are read with one index.
void expect_same(const std::vector<FilePoint> &read, const std::vector<LidarPoint> &written) {
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const FilePoint &r = read[i];
        const LidarPoint &w = written[i];
        EXPECT_EQ(r.x, w.x);
        EXPECT_EQ(r.y, w.y);
        EXPECT_EQ(r.z, w.z);
        EXPECT_EQ(r.intensity, w.intensity);
        EXPECT_EQ(r.ring, w.ring);
        EXPECT_EQ(r.laser, w.laser);
        EXPECT_EQ(r.time, w.time);
    }
}

TEST(PointWriter, PlyAndPcdReadBackExactly) {
    const ostrel::test::TempDir dir;
    // More points than one write buffer holds.
    for (int n : {0, 1, 7, 100000}) {
        const std::vector<LidarPoint> points = some_points(n);
        for (const auto format : {PointFormat::ply, PointFormat::pcd}) {
            // New for each format, or the points of the second file would be added to those of the
            // first.
            std::vector<FilePoint> read;
            const auto take = [&read](const FilePoint &p) { read.push_back(p); };
            // One name without an extension serves every round: the format is passed in directly,
            // and each file replaces the one before.
            const std::string path = write(dir, "cloud", format, points);
            const auto file = format == PointFormat::ply ? ostrel::test::read_ply(path, take)
                                                          : ostrel::test::read_pcd(path, take);
            ASSERT_TRUE(file.ok) << n << ": " << file.error;
            EXPECT_EQ(file.points, static_cast<uint64_t>(n));
            expect_same(read, points);
        }
    }
}

TEST(PointWriter, HeadersFollowTheFormats) {
    const ostrel::test::TempDir dir;
    const std::string ply = read_text(write(dir, "a.ply", PointFormat::ply, some_points(3)));
    // The 11 is the length of the last header line with its newline, so the comparison stops right
    // before the binary points.
    EXPECT_EQ(ply.substr(0, ply.find("end_header\n") + 11),
              "ply\n"
              "format binary_little_endian 1.0\n"
              "comment lidar points written by ostrel                    \n"
              "element vertex 3\n"
              "property float x\n"
              "property float y\n"
              "property float z\n"
              "property float intensity\n"
              "property uint16 ring\n"
              "property uint16 laser\n"
              "property double time\n"
              "end_header\n");
    const std::string pcd = read_text(write(dir, "a.pcd", PointFormat::pcd, some_points(12)));
    EXPECT_EQ(pcd.substr(0, pcd.find("DATA binary\n") + 12),
              "# .PCD v0.7 - Point Cloud Data file format\n"
              "# lidar points written by ostrel                                     \n"
              "VERSION 0.7\n"
              "FIELDS x y z intensity ring laser time\n"
              "SIZE 4 4 4 4 2 2 8\n"
              "TYPE F F F F U U F\n"
              "COUNT 1 1 1 1 1 1 1\n"
              "WIDTH 12\n"
              "HEIGHT 1\n"
              "VIEWPOINT 0 0 0 1 0 0 0\n"
              "POINTS 12\n"
              "DATA binary\n");
    // The header's length does not depend on the count, so it is written
    // over itself on close.
    const std::string ply_big = read_text(write(dir, "b.ply", PointFormat::ply, some_points(123456)));
    // A count of 123456 takes five digits more than 3, yet the header ends at the same place: the
    // spaces after the comment line take up the difference.
    EXPECT_EQ(ply_big.find("end_header\n"), ply.find("end_header\n"));
    // Nothing may follow the last point, and no point may be padded.
    EXPECT_EQ(ply_big.size(), ply.find("end_header\n") + 11 + 123456 * ostrel::kBinaryPointBytes);
}

TEST(PointWriter, CsvHasAHeaderRowAndOneRowPerPoint) {
    const ostrel::test::TempDir dir;
    const std::string csv = read_text(write(dir, "a.csv", PointFormat::csv, some_points(3)));
    // The first y is -0 because -0.25 is multiplied by zero, and the sign is kept. Coordinates and
    // intensity show up to nine significant digits, enough to restore a float exactly; time has
    // nine decimals.
    EXPECT_EQ(csv,
              "x,y,z,intensity,ring,laser,time\n"
              "0,-0,0,0,0,63,1.000000000\n"
              "1.5,-0.25,0.00100000005,0.00392156886,1,62,1.000010000\n"
              "3,-0.5,0.00200000009,0.00784313772,2,61,1.000020000\n");
}

TEST(PointWriter, FormatsByNameAndExtension) {
    const struct {
        const char *path;
        std::optional<PointFormat> format;
    } cases[] = {
        {"a.ply", PointFormat::ply},  {"dir/A.PLY", PointFormat::ply}, {"x.pcd", PointFormat::pcd},
        {"x.Csv", PointFormat::csv},  {"x.xyz", std::nullopt},         {"ply", std::nullopt},
        {"d.ply/x", std::nullopt},
    };
    // Only a real extension counts, in upper or lower case: a bare ply has no dot, and in d.ply/x
    // the dot belongs to the directory.
    for (const auto &c : cases) EXPECT_EQ(ostrel::point_format_of_path(c.path), c.format) << c.path;
    EXPECT_EQ(ostrel::parse_point_format("pcd"), PointFormat::pcd);
    // Unlike an extension, a format given by name must be in lower case.
    EXPECT_EQ(ostrel::parse_point_format("PCD"), std::nullopt);
    // A file that can't be created is reported by the constructor, before any point is added.
    EXPECT_THROW(ostrel::PointWriter("/nonexistent/dir/x.ply", PointFormat::ply), ostrel::Failure);
}

}  // namespace
