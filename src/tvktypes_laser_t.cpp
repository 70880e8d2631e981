/*
 * Lists the laser members so that each count is decoded before the array it sizes; with both
 * arrays empty, 8 + 4 * 4 = 24 bytes follow the fingerprint.
 */
#include "tvktypes_laser_t.h"

#include "tvktypes_marshal_internal.h"

template <>
struct tvk::message_traits<tvktypes_laser_t> {
    static constexpr uint64_t base = 0xF1E8BA118C05AF46ULL;
    using R = tvktypes_laser_t;
    using members = member_list<field<&R::timestamp>, field<&R::range_count>,
                                var_array<&R::ranges, &R::range_count>,
                                field<&R::intensity_count>,
                                var_array<&R::intensities, &R::intensity_count>,
                                field<&R::first_angle>, field<&R::angle_step>>;
};

TVKTYPES_DEFINE_FAMILY(tvktypes_laser_t)
