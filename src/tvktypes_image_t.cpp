/*
 * Puts the image record on the wire with data_size ahead of data, because decoding sizes and
 * allocates the block from the count already read.
 */
#include "tvktypes_image_t.h"

#include "tvktypes_marshal_internal.h"

template <>
struct tvk::message_traits<tvktypes_image_t> {
    static constexpr uint64_t base = 0xE613EFF149A08DBCULL;
    using R = tvktypes_image_t;
    using members = member_list<field<&R::timestamp>, field<&R::width>, field<&R::height>,
                                field<&R::stride>, field<&R::pixel_format>,
                                field<&R::data_size>, var_array<&R::data, &R::data_size>>;
};

TVKTYPES_DEFINE_FAMILY(tvktypes_image_t)
