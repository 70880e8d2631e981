// Decoded messages and events as JSON: the objects `ostrel cat --format
// ndjson` prints, one per event, for the tool and the player.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "decoded_message.h"
#include "eventlog.h"
#include "time_format.h"

namespace ostrel {

inline constexpr size_t kAllBytes = std::numeric_limits<size_t>::max();

// Lowercase hex of at most `shown` bytes, then the count when cut.
std::string hex(std::span<const uint8_t> bytes, size_t shown);

// A pixel format's four characters when all are printable, else "".
std::string printable_fourcc(int32_t code);

// The record's fields; the message must be ok().
nlohmann::ordered_json message_json(const DecodedMessage &message);

// event, time, iso, channel, type, bytes, then the message, or for a
// payload that does not decode the error and the payload in hex.
nlohmann::ordered_json event_json(const tvk_eventlog_event_t &event, const DecodedMessage &message, TimeUnit unit);

}  // namespace ostrel
