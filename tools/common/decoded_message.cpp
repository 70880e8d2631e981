/*
 * Decodes a payload into the variant alternative that its message type selects. The constructor
 * stores the decoder's result in consumed_, from which ok() judges success, and the destructor
 * releases the arrays of whichever record is held.
 */
#include "decoded_message.h"

#include <climits>

namespace ostrel {
namespace {

template <typename T>
int decode_into(DecodedMessage::Record &record, std::span<const uint8_t> payload,
                int (*decode)(const void *, int, int, T *)) {
    // Emplaced before decoding, so that the destructor finds the record and frees its arrays even
    // when the decoder fails.
    T &value = record.emplace<T>();
    return decode(payload.data(), 0, static_cast<int>(payload.size()), &value);
}

}  // namespace

DecodedMessage::DecodedMessage(std::span<const uint8_t> payload) : type_(message_type_of(payload)) {
    // The decoders take the length as an int. A larger payload leaves consumed_ at -1, so ok() is
    // false.
    if (payload.size() > INT_MAX) return;
    switch (type_) {
        case MessageType::pose: consumed_ = decode_into(record_, payload, tvktypes_pose_t_decode); break;
        case MessageType::gps_to_local:
            consumed_ = decode_into(record_, payload, tvktypes_gps_to_local_t_decode);
            break;
        case MessageType::image: consumed_ = decode_into(record_, payload, tvktypes_image_t_decode); break;
        case MessageType::laser: consumed_ = decode_into(record_, payload, tvktypes_laser_t_decode); break;
        case MessageType::velodyne:
            consumed_ = decode_into(record_, payload, tvktypes_velodyne_t_decode);
            break;
        case MessageType::unknown: break;
    }
}

DecodedMessage::~DecodedMessage() {
    // Decoding attaches arrays even when it fails part way.
    if (auto *image = std::get_if<tvktypes_image_t>(&record_)) tvktypes_image_t_decode_cleanup(image);
    if (auto *laser = std::get_if<tvktypes_laser_t>(&record_)) tvktypes_laser_t_decode_cleanup(laser);
    if (auto *velodyne = std::get_if<tvktypes_velodyne_t>(&record_))
        tvktypes_velodyne_t_decode_cleanup(velodyne);
}

}  // namespace ostrel
