/*
 * Fixes the wire order of the GPS-to-local record, whose members all have a fixed size, so cleanup
 * has no arrays to free.
 */
#include "tvktypes_gps_to_local_t.h"

#include "tvktypes_marshal_internal.h"

template <>
struct tvk::message_traits<tvktypes_gps_to_local_t> {
    static constexpr uint64_t base = 0xA68613CD43DC764EULL;
    using R = tvktypes_gps_to_local_t;
    using members = member_list<field<&R::timestamp>, field<&R::local_position>,
                                field<&R::gps_fix>, field<&R::gps_covariance>>;
};

TVKTYPES_DEFINE_FAMILY(tvktypes_gps_to_local_t)
