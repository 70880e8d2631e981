/*
 * Identifies a payload by comparing its first 8 bytes, read as a big-endian integer, with the
 * fingerprints the generated type headers report, and maps the resulting enumerator to its name.
 */
#include "message_type.h"

#include <array>

#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"

namespace ostrel {
namespace {

struct Known {
    int64_t fingerprint;
    MessageType type;
};

// Filled on the first call, since the fingerprints come from function calls; initialising a local
// static is thread-safe.
const std::array<Known, 5> &known_types() {
    static const std::array<Known, 5> known = {{
        {__tvktypes_pose_t_get_hash(), MessageType::pose},
        {__tvktypes_gps_to_local_t_get_hash(), MessageType::gps_to_local},
        {__tvktypes_image_t_get_hash(), MessageType::image},
        {__tvktypes_laser_t_get_hash(), MessageType::laser},
        {__tvktypes_velodyne_t_get_hash(), MessageType::velodyne},
    }};
    return known;
}

}  // namespace

MessageType message_type_of(std::span<const uint8_t> payload) {
    if (payload.size() < 8) return MessageType::unknown;
    uint64_t head = 0;
    // First byte ends up most significant: 01 02 ... 08 becomes 0x0102030405060708.
    for (int i = 0; i < 8; ++i) head = (head << 8) | payload[static_cast<size_t>(i)];
    for (const Known &k : known_types())
        if (static_cast<uint64_t>(k.fingerprint) == head) return k.type;
    return MessageType::unknown;
}

std::string_view message_type_name(MessageType type) {
    switch (type) {
        case MessageType::pose: return "pose";
        case MessageType::gps_to_local: return "gps_to_local";
        case MessageType::image: return "image";
        case MessageType::laser: return "laser";
        case MessageType::velodyne: return "velodyne";
        case MessageType::unknown: return "unknown";
    }
    // Reached just for a value outside the enumerators; without a default case, compilers can warn
    // when a new one is left out.
    return "unknown";
}

}  // namespace ostrel
