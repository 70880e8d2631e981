/*
 * Binds the pose struct's members to the shared marshalling templates through a traits
 * specialization.
 */
#include "tvktypes_pose_t.h"

#include "tvktypes_marshal_internal.h"

template <>
struct tvk::message_traits<tvktypes_pose_t> {
    // The timestamp and sixteen doubles take 136 bytes, the fingerprint 8.
    static constexpr uint64_t base = 0x170B77D82958082FULL;
    using R = tvktypes_pose_t;
    using members = member_list<field<&R::timestamp>, field<&R::position>, field<&R::velocity>,
                                field<&R::orientation>, field<&R::angular_rate>,
                                field<&R::acceleration>>;
};

TVKTYPES_DEFINE_FAMILY(tvktypes_pose_t)
