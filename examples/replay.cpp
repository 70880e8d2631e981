// Replays a drive: each lidar packet's returns placed in the local frame with
// the latest pose, then a summary of where they landed.
// Build: c++ -std=c++20 replay.cpp $(pkg-config --cflags --libs ostrel_player)
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include <ostrel_player/ostrel.hpp>

// Makes one pass over the log in its stored order, keeping just the most recent pose and using it,
// without interpolation, for the lidar packets that follow. Each return with an echo widens a
// running bounding box. The exit status is 2 for wrong usage and 1 for an error or when no point
// was placed.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LOG CONFIG\n", argv[0]);
        return 2;
    }
    try {
        ostrel::Log log(argv[1]);
        const ostrel::Config config = ostrel::Config::load(argv[2]);
        const ostrel::Calibration calibration;
        std::optional<ostrel::Pose> pose;
        long packets = 0, points = 0;
        // Inverted limits let the first point set both ends of each axis; with no points they are
        // printed as they stand.
        double low[3] = {1e300, 1e300, 1e300}, high[3] = {-1e300, -1e300, -1e300};
        for (const ostrel::Event &event : log.events()) {
            ostrel::Message message = ostrel::decode_any(event);
            // Moving out of the message is fine here: it holds one alternative, so the lidar test
            // below yields null for a pose.
            if (auto *p = std::get_if<ostrel::Pose>(&message)) pose = std::move(*p);
            const auto *packet = std::get_if<ostrel::Velodyne>(&message);
            if (packet == nullptr || !pose) continue;  // packets before the first pose stay unplaced
            const std::optional<ostrel::Matrix> m = config.sensor_to_local("velodyne", *pose);
            // Ends the whole replay through the handler below, without a summary.
            if (!m) throw ostrel::error("sensor_to_local", "velodyne", "no usable calibration entry");
            ++packets;
            for (const velodyne_sample &s : ostrel::samples(calibration, *packet)) {
                if (s.raw_range == 0) continue;  // no echo
                ++points;
                for (int i = 0; i < 3; ++i) {
                    // The matrix is row-major: for y, i = 1, elements 4 to 6 rotate and element 7
                    // translates.
                    const double *row = m->data() + 4 * i;
                    const double v = row[0] * s.xyz[0] + row[1] * s.xyz[1] + row[2] * s.xyz[2] + row[3];
                    low[i] = std::min(low[i], v);
                    high[i] = std::max(high[i], v);
                }
            }
        }
        std::printf("%ld packets, %ld points in the local frame: x %.2f to %.2f, y %.2f to %.2f, z %.2f to %.2f m\n",
                    packets, points, low[0], high[0], low[1], high[1], low[2], high[2]);
        return points > 0 ? 0 : 1;
    } catch (const ostrel::error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
