// A payload decoded with the library as the type its fingerprint names.
// The record's arrays are released with it.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "message_type.h"
#include "tvktypes_gps_to_local_t.h"
#include "tvktypes_image_t.h"
#include "tvktypes_laser_t.h"
#include "tvktypes_pose_t.h"
#include "tvktypes_velodyne_t.h"

namespace ostrel {

class DecodedMessage {
public:
    explicit DecodedMessage(std::span<const uint8_t> payload);
    ~DecodedMessage();
    DecodedMessage(const DecodedMessage &) = delete;
    DecodedMessage &operator=(const DecodedMessage &) = delete;

    MessageType type() const { return type_; }
    // A known type whose payload the library decoded.
    bool ok() const { return consumed_ >= 0 && type_ != MessageType::unknown; }
    // Bytes the decoder consumed; negative when it failed.
    int consumed() const { return consumed_; }

    using Record = std::variant<std::monostate, tvktypes_pose_t, tvktypes_gps_to_local_t,
                                tvktypes_image_t, tvktypes_laser_t, tvktypes_velodyne_t>;
    // Meaningful only when ok().
    const Record &record() const { return record_; }

private:
    MessageType type_;
    int consumed_ = -1;
    Record record_;
};

}  // namespace ostrel
