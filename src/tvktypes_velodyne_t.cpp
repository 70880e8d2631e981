/*
 * Describes the lidar packet's members to the shared marshalling templates.
 */
#include "tvktypes_velodyne_t.h"

#include "tvktypes_marshal_internal.h"

template <>
struct tvk::message_traits<tvktypes_velodyne_t> {
    // data_length is listed before data, whose element count it gives.
    static constexpr uint64_t base = 0xB6BEFE08F6D416D3ULL;
    using R = tvktypes_velodyne_t;
    using members = member_list<field<&R::timestamp>, field<&R::data_length>,
                                var_array<&R::data, &R::data_length>>;
};

TVKTYPES_DEFINE_FAMILY(tvktypes_velodyne_t)
