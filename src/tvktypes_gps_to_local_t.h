/* GPS-to-local message: a local-frame position paired with GPS-side values
   and a 4x4 matrix over them. Encoded size 136 bytes (fingerprint
   0x4D0C279A87B8EC9D). Declares the message family of tvktypes_family.h:
   tvktypes_gps_to_local_t_encode, _decode, _encoded_size, _decode_cleanup,
   _copy, _destroy and the __tvktypes_gps_to_local_t_* forms. */
#ifndef TVKTYPES_GPS_TO_LOCAL_T_H
#define TVKTYPES_GPS_TO_LOCAL_T_H

#include <stdint.h>

#include "tvktypes_family.h"

OSTREL_BEGIN_C

typedef struct _tvktypes_gps_to_local_t tvktypes_gps_to_local_t;
struct _tvktypes_gps_to_local_t {
    int64_t timestamp;
    double local_position[3];
    double gps_fix[4];
    float gps_covariance[4][4]; /* row after row */
};

TVKTYPES_DECLARE_FAMILY(tvktypes_gps_to_local_t)

OSTREL_END_C

#endif
