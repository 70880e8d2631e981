/* Velodyne packet message: one raw lidar packet as the sensor sent it (the
   packet decoder in velodyne.h accepts 1206-byte packets; this type checks
   no length). Encoded size 20 + data_length bytes (fingerprint
   0x6D7DFC11EDA82DA7). Declares the message family of tvktypes_family.h:
   tvktypes_velodyne_t_encode, _decode, _encoded_size, _decode_cleanup,
   _copy, _destroy and the __tvktypes_velodyne_t_* forms. */
#ifndef TVKTYPES_VELODYNE_T_H
#define TVKTYPES_VELODYNE_T_H

#include <stdint.h>

#include "tvktypes_family.h"

OSTREL_BEGIN_C

typedef struct _tvktypes_velodyne_t tvktypes_velodyne_t;
struct _tvktypes_velodyne_t {
    int64_t timestamp;
    int32_t data_length;
    uint8_t *data; /* owned, data_length bytes; null when 0 */
};

TVKTYPES_DECLARE_FAMILY(tvktypes_velodyne_t)

OSTREL_END_C

#endif
