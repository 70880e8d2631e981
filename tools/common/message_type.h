// The five message types the tool knows, recognised by the 8-byte type
// fingerprint at the head of a payload, never by channel name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel {

enum class MessageType { pose, gps_to_local, image, laser, velodyne, unknown };

// The type whose fingerprint the payload starts with; unknown for any other
// payload, including one shorter than a fingerprint.
MessageType message_type_of(std::span<const uint8_t> payload);

// "pose", "gps_to_local", "image", "laser", "velodyne" or "unknown".
std::string_view message_type_name(MessageType type);

}  // namespace ostrel
