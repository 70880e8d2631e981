// ostrel export to MCAP from the command line: its report, its choices of
// channels and window, and its refusals. The file's contents are read back
// by an independent reader in tests/mcap.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel_tool.h"

namespace {

using ostrel::test::read_bytes;
using ostrel::test::run_ostrel;
using ostrel::test::TempDir;

// The tests share one synthesised drive, made once for the suite because they only read it. They
// also share its directory, so each output name must belong to one test: a file left behind by
// another would mislead the checks that nothing was written.
class OstrelExport : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // The command names only the log, but config() expects drive.cfg beside it, so synth has
        // to write both.
        const auto made = run_ostrel({"synth", "-o", dir_->file("drive.log"), "--seconds", "1"});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string log() { return dir_->file("drive.log"); }
    static std::string config() { return dir_->file("drive.cfg"); }
    static std::string out(const std::string &name) { return dir_->file(name); }

    // Owned from SetUpTestSuite to TearDownTestSuite, so log(), config() and out() may be called
    // only between the two.
    static TempDir *dir_;
};

TempDir *OstrelExport::dir_ = nullptr;

// The report's line for a topic: its name, schema and count.
std::string topic_line(const std::string &out, const std::string &topic) {
    // The newline and indent tie the match to the start of a line, and the space after the name
    // ends it: "CAMERA" does not find the line of "CAMERA/calibration", nor "/tf" that of
    // "/tf_static".
    const size_t at = out.find("\n  " + topic + " ");
    if (at == std::string::npos) return "";
    // The 3 skips the newline and the two spaces. With the match at 10 and the next newline at 50,
    // the result is the 37 characters from 13 to 49.
    return out.substr(at + 3, out.find('\n', at + 1) - at - 3);
}

// Splitting at white space makes the comparisons independent of how the report pads its columns.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST_F(OstrelExport, ReportsEveryTopicWithItsSchemaAndCount) {
    const auto r = run_ostrel({"export", log(), "--config", config(), "-o", out("all.mcap")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("export: ", 0), 0u) << r.out;
    // The eight topics are the seven listed below and VELODYNE, which is checked apart. A pose
    // feeds two topics, POSE and /tf, and an image also gives a calibration message, so those
    // counts agree in pairs.
    EXPECT_NE(r.out.find(" on 8 topics to " + out("all.mcap") + " ("), std::string::npos) << r.out;
    // A second of the drive: poses at 100 Hz, GPS and camera at 10 Hz, the
    // laser at 75 Hz, ten revolutions, and four placed sensors.
    const std::vector<std::vector<std::string>> expected = {
        {"/tf_static", "foxglove.FrameTransform", "4"},
        {"POSE", "foxglove.PoseInFrame", "100"},
        {"/tf", "foxglove.FrameTransform", "100"},
        {"GPS_TO_LOCAL", "foxglove.LocationFix", "10"},
        {"LASER", "foxglove.LaserScan", "75"},
        {"CAMERA", "foxglove.RawImage", "10"},
        {"CAMERA/calibration", "foxglove.CameraCalibration", "10"},
    };
    for (const auto &line : expected) EXPECT_EQ(words(topic_line(r.out, line[0])), line) << r.out;
    const std::vector<std::string> clouds = words(topic_line(r.out, "VELODYNE"));
    ASSERT_EQ(clouds.size(), 3u) << r.out;
    EXPECT_EQ(clouds[1], "foxglove.PointCloud");
    // The number of clouds is not fixed here; it must equal the number of revolutions that the
    // report itself gives.
    EXPECT_NE(r.out.find(" in " + clouds[2] + " revolutions\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(out("all.mcap")));
}

TEST_F(OstrelExport, ChannelsAndWindowChooseWhatIsWritten) {
    const auto r = run_ostrel({"export", log(), "--config", config(), "-o", out("part.mcap"), "-x", "CAMERA", "-x",
                               "LASER", "--start", "+0.5s", "--end", "+0.8s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(topic_line(r.out, "CAMERA"), "");
    EXPECT_EQ(topic_line(r.out, "LASER"), "");
    // The window lasts 0.3 s and leaves out its end: 30 poses at 100 Hz, and the three GPS records
    // of 0.5, 0.6 and 0.7 s.
    EXPECT_EQ(words(topic_line(r.out, "POSE")), (std::vector<std::string>{"POSE", "foxglove.PoseInFrame", "30"}));
    EXPECT_EQ(words(topic_line(r.out, "GPS_TO_LOCAL")),
              (std::vector<std::string>{"GPS_TO_LOCAL", "foxglove.LocationFix", "3"}));
}

TEST_F(OstrelExport, WithoutTheLidarThereAreNoCloudsAndAWarning) {
    const auto r = run_ostrel({"export", log(), "--config", config(), "-o", out("nolidar.mcap"), "-x", "VELODYNE"});
    // An export without clouds is still a success, so the status stays 0 and the warning goes to
    // the error stream.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(topic_line(r.out, "VELODYNE"), "");
    EXPECT_EQ(r.err, "ostrel export: warning: no lidar packets on the channels exported, so no point clouds\n");
}

TEST_F(OstrelExport, TheSameFileOnAnyNumberOfThreads) {
    ASSERT_EQ(run_ostrel({"export", log(), "--config", config(), "-o", out("j1.mcap"), "-j", "1"}).status, 0);
    ASSERT_EQ(run_ostrel({"export", log(), "--config", config(), "-o", out("j3.mcap"), "-j", "3"}).status, 0);
    // The bytes must agree exactly, so neither the order in which threads finish nor their number
    // may show in the file.
    EXPECT_EQ(read_bytes(out("j1.mcap")), read_bytes(out("j3.mcap")));
}

TEST_F(OstrelExport, RefusalsSayWhatToDo) {
    struct Case {
        std::vector<std::string> args;
        // Status 2 marks a command line that cannot be carried out as written, and 1 a failure
        // with the files it names.
        int status;
        // An empty text means that the wording is left open; the test then asks only for some
        // message.
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"export", log(), "-o", out("x.mcap")},
         2,
         "ostrel export: MCAP export needs --config: it places the lidar's points and gives the sensors' frames\n"},
        {{"export", log(), "--config", config(), "-o", out("x.bin")},
         2,
         "ostrel export: cannot tell the format of " + out("x.bin") + ": name it .mcap or .pcap, or give --format\n"},
        {{"export", log(), "--config", config(), "-o", out("x.mcap"), "--zstd-level", "30"}, 2, ""},
        {{"export", log(), "--config", config(), "-o", out("x.mcap"), "-c", "("}, 2, ""},
        {{"export", log(), "--config", config(), "-o", out("x.mcap"), "--start", "soon"}, 2, ""},
        {{"export", log(), "--config", config(), "-o", out("missing/x.mcap")}, 1, ""},
        {{"export", log(), "--config", out("none.cfg"), "-o", out("x.mcap")}, 1, ""},
    };
    for (const Case &c : cases) {
        const auto r = run_ostrel(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_NE(r.err, "") << c.args.back();
        // No refusal may leave an output behind, not even a partial one. The name x.mcap is used
        // by no test that succeeds, so its absence proves this.
        EXPECT_FALSE(std::filesystem::exists(out("x.mcap")));
    }
    // Written over, the log would be lost before it was read.
    const std::vector<uint8_t> before = read_bytes(log());
    // The format is given because the name drive.log would otherwise be refused for its ending,
    // before the clash of input and output was noticed.
    const auto r = run_ostrel({"export", log(), "--config", config(), "-o", log(), "--format", "mcap"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(read_bytes(log()), before);
}

TEST_F(OstrelExport, AFailedExportLeavesAnEarlierFileAsItWas) {
    const std::string target = out("kept.mcap");
    // Three recognisable bytes stand for the earlier export. An exporter that opened its target
    // directly would have emptied it before the failure came to light.
    ASSERT_TRUE(ostrel::write_file(target, std::vector<uint8_t>{'o', 'l', 'd'}));
    // The lidar's calibration entry is missing from this configuration.
    const std::string config_text = "calibration { relative_to = \"body\"; }\n";
    ASSERT_TRUE(ostrel::write_file(out("bare.cfg"), std::vector<uint8_t>(config_text.begin(), config_text.end())));
    const auto r = run_ostrel({"export", log(), "--config", out("bare.cfg"), "-o", target});
    // The configuration parses, so the run fails only once the lidar's place is looked up, with
    // status 1 and not the 2 of a bad command line.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_bytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

}  // namespace
