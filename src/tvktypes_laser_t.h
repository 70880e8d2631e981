/* Laser scan message: one scan of a planar laser scanner, with separately
   counted ranges and intensities. Encoded size 32 + 4 * (range_count +
   intensity_count) bytes (fingerprint 0xE3D17423180B5E8D). Declares the
   message family of tvktypes_family.h: tvktypes_laser_t_encode, _decode,
   _encoded_size, _decode_cleanup, _copy, _destroy and the
   __tvktypes_laser_t_* forms. */
#ifndef TVKTYPES_LASER_T_H
#define TVKTYPES_LASER_T_H

#include <stdint.h>

#include "tvktypes_family.h"

OSTREL_BEGIN_C

typedef struct _tvktypes_laser_t tvktypes_laser_t;
struct _tvktypes_laser_t {
    int64_t timestamp;
    int32_t range_count;
    float *ranges;          /* owned, range_count elements; null when 0 */
    int32_t intensity_count;
    float *intensities;     /* owned, intensity_count elements; null when 0 */
    float first_angle;
    float angle_step;
};

TVKTYPES_DECLARE_FAMILY(tvktypes_laser_t)

OSTREL_END_C

#endif
