// A log cut at every byte offset returns exactly the events that end
// before the cut, in order, and nothing else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "eventlog.h"
#include "log_writer.h"
#include "test_support.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"

namespace {

// The end offsets grow from entry to entry, which the binary search for the expected count relies
// on.
struct Written {
    ostrel::Event event;
    size_t end;  // offset just after the event
};

TEST(Truncation, EveryCutOfAMixedLogYieldsTheCompleteEventsOnly) {
    // A fixed seed gives the same log on every run.
    std::mt19937 random(11);
    std::vector<uint8_t> log;
    std::vector<Written> written;
    const char *channels[] = {"POSE", "LASER", "VELODYNE", "", "CAM"};
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> payload;
        if (i % 3 == 0) {
            tvktypes_pose_t pose{};
            pose.timestamp = i;
            pose.position[0] = i * 0.5;
            payload.resize(144);
            tvktypes_pose_t_encode(payload.data(), 0, 144, &pose);
        } else if (i % 3 == 1) {
            float ranges[2] = {1.0f * static_cast<float>(i), 2.0f};
            const tvktypes_laser_t scan{i, 2, ranges, 0, nullptr, 0.0f, 0.1f};
            payload.resize(static_cast<size_t>(tvktypes_laser_t_encoded_size(&scan)));
            tvktypes_laser_t_encode(payload.data(), 0, static_cast<int>(payload.size()), &scan);
        } else {
            // Lengths run from 0 to 23, so empty payloads are possible. Payload kinds repeat every
            // 3 events and channels every 5, so the pairings vary over 15.
            payload.resize(random() % 24);
            for (uint8_t &b : payload) b = static_cast<uint8_t>(random());
        }
        // These bytes go in before the event and its end is taken after it, so a cut inside the
        // garbage leaves the expected count unchanged.
        if (i % 17 == 0) log.insert(log.end(), {0x00, 0xED, 0xA1});  // garbage between events
        const std::string channel = channels[i % 5];
        ostrel::append_event(log, 1000 + i, 50 * i, channel, payload);
        written.push_back({{1000 + i, 50 * i, channel, payload}, log.size()});
    }

    ostrel::test::TempDir dir;
    const std::string path = dir.write("log", log);
    // The cut runs from the full size down to 0. It must go downwards because the one file is
    // shortened in place, and lengthening it again would fill in zeros instead of the lost bytes.
    for (size_t cut = log.size() + 1; cut-- > 0;) {
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        tvk_eventlog_t *reader = tvk_eventlog_create(path.c_str(), "r");
        ASSERT_NE(reader, nullptr);
        size_t index = 0;
        while (tvk_eventlog_event_t *e = tvk_eventlog_read_next_event(reader)) {
            ASSERT_LT(index, written.size()) << "cut " << cut;
            const ostrel::Event &expected = written[index].event;
            // Catches an event handed out although its last bytes were cut off.
            ASSERT_LE(written[index].end, cut);
            ASSERT_EQ(e->event_number, expected.number) << "cut " << cut;
            ASSERT_EQ(e->timestamp, expected.time);
            ASSERT_EQ(std::string(e->channel, e->channel_length), expected.channel);
            const auto *data = static_cast<const uint8_t *>(e->data);
            ASSERT_EQ(std::vector<uint8_t>(data, data + e->data_length), expected.payload);
            tvk_eventlog_free_event(e);
            ++index;
        }
        // Counts the events that end at or before the cut. The loop above catches extra or altered
        // events, and this comparison catches missing ones.
        const size_t complete = static_cast<size_t>(
            std::partition_point(written.begin(), written.end(), [&](const Written &w) { return w.end <= cut; }) -
            written.begin());
        ASSERT_EQ(index, complete) << "cut " << cut;
        tvk_eventlog_destroy(reader);
    }
}

}  // namespace
