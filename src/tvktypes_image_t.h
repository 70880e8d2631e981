/* Image message: one camera image with its dimensions, layout code and
   bytes; nothing relates the dimensions to data_size. Encoded size 30 +
   data_size bytes (fingerprint 0xCC27DFE293411B79). Declares the message
   family of tvktypes_family.h: tvktypes_image_t_encode, _decode,
   _encoded_size, _decode_cleanup, _copy, _destroy and the
   __tvktypes_image_t_* forms. */
#ifndef TVKTYPES_IMAGE_T_H
#define TVKTYPES_IMAGE_T_H

#include <stdint.h>

#include "tvktypes_family.h"

OSTREL_BEGIN_C

typedef struct _tvktypes_image_t tvktypes_image_t;
struct _tvktypes_image_t {
    int64_t timestamp;
    int16_t width;
    int16_t height;
    int16_t stride;       /* bytes from the start of one row to the next */
    int32_t pixel_format; /* layout code of data; the library defines none */
    int32_t data_size;
    uint8_t *data;        /* owned, data_size bytes; null when 0 */
};

TVKTYPES_DECLARE_FAMILY(tvktypes_image_t)

OSTREL_END_C

#endif
