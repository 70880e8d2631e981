/*
 * Builds insertion-ordered JSON objects, so keys print in the order they are assigned here.
 * event_json() fills in the event's own fields, then nests what message_json() returns if the
 * decode succeeded, or the payload as uncut hex if not. Timestamps and event numbers go out as
 * decimal strings, because many JSON readers keep numbers as doubles and would round integers
 * beyond 2^53. No state is kept between calls.
 */
#include "message_json.h"

#include "log_reader.h"
#include "message_type.h"
#include "text_escape.h"

namespace ostrel {
namespace {

template <typename T>
nlohmann::ordered_json array_json(const T *values, size_t count) {
    // Made an array up front: a default-constructed value is null, so a count of 0 would otherwise
    // print null instead of [].
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t i = 0; i < count; ++i) out.push_back(values[i]);
    return out;
}

}  // namespace

nlohmann::ordered_json message_json(const DecodedMessage &message) {
    nlohmann::ordered_json out;
    const auto &record = message.record();
    if (const auto *p = std::get_if<tvktypes_pose_t>(&record)) {
        out["timestamp"] = std::to_string(p->timestamp);
        out["position"] = array_json(p->position, 3);
        out["velocity"] = array_json(p->velocity, 3);
        out["orientation"] = array_json(p->orientation, 4);
        out["angular_rate"] = array_json(p->angular_rate, 3);
        out["acceleration"] = array_json(p->acceleration, 3);
    } else if (const auto *g = std::get_if<tvktypes_gps_to_local_t>(&record)) {
        out["timestamp"] = std::to_string(g->timestamp);
        out["local_position"] = array_json(g->local_position, 3);
        out["gps_fix"] = array_json(g->gps_fix, 4);
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto &row : g->gps_covariance) rows.push_back(array_json(row, 4));
        out["gps_covariance"] = std::move(rows);
    } else if (const auto *i = std::get_if<tvktypes_image_t>(&record)) {
        out["timestamp"] = std::to_string(i->timestamp);
        out["width"] = i->width;
        out["height"] = i->height;
        out["stride"] = i->stride;
        out["pixel_format"] = i->pixel_format;
        out["fourcc"] = printable_fourcc(i->pixel_format);
        out["data_size"] = i->data_size;
        out["data"] = hex({i->data, static_cast<size_t>(i->data_size)}, kAllBytes);
    } else if (const auto *l = std::get_if<tvktypes_laser_t>(&record)) {
        out["timestamp"] = std::to_string(l->timestamp);
        // Ranges and intensities carry separate counts, so the two arrays can differ in length.
        out["ranges"] = array_json(l->ranges, static_cast<size_t>(l->range_count));
        out["intensities"] = array_json(l->intensities, static_cast<size_t>(l->intensity_count));
        out["first_angle"] = l->first_angle;
        out["angle_step"] = l->angle_step;
    } else {
        // Taken with std::get, so a record holding some further alternative throws
        // std::bad_variant_access instead of yielding an empty object.
        const auto &v = std::get<tvktypes_velodyne_t>(record);
        out["timestamp"] = std::to_string(v.timestamp);
        out["data_length"] = v.data_length;
        out["data"] = hex({v.data, static_cast<size_t>(v.data_length)}, kAllBytes);
    }
    return out;
}


// The count in the suffix is the full size, not what was cut: 5 bytes with `shown` 2 give the
// first two, then "...(5 bytes)". A size equal to `shown` is not cut.
std::string hex(std::span<const uint8_t> bytes, size_t shown) {
    if (bytes.size() <= shown) return hex_bytes(bytes);
    return hex_bytes(bytes.first(shown)) + "...(" + std::to_string(bytes.size()) + " bytes)";
}

// The pixel format as its four characters when they are printable.
std::string printable_fourcc(int32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x56595559 gives 59 55 59 56, "YUYV". Bytes from 0x80 up fail the
        // next test whether char is signed (negative) or unsigned (above 0x7e).
        const char c = static_cast<char>((static_cast<uint32_t>(code) >> (8 * i)) & 0xff);
        if (c < 0x20 || c > 0x7e) return "";
        text += c;
    }
    return text;
}

nlohmann::ordered_json event_json(const tvk_eventlog_event_t &event, const DecodedMessage &message, TimeUnit unit) {
    const std::span<const uint8_t> payload = payload_of(event);
    const std::string type(message_type_name(message.type()));
    nlohmann::ordered_json out;
    out["event"] = std::to_string(event.event_number);
    out["time"] = std::to_string(event.timestamp);
    out["iso"] = format_iso(event.timestamp, unit);
    set_text_field(out, "channel", channel_of(event));
    out["type"] = type;
    out["bytes"] = payload.size();
    if (message.ok()) {
        out["message"] = message_json(message);
    } else {
        // An unrecognised payload was never claimed to be a known type, so it gets no error, just
        // its bytes.
        if (message.type() != MessageType::unknown) out["error"] = "does not decode as " + type;
        out["payload"] = hex(payload, kAllBytes);
    }
    return out;
}

}  // namespace ostrel
