/*
 * Round-trips arbitrary bytes through the tvktypes_image_t decoder, encoder and copier.
 */
#include "message_fuzz.h"
#include "tvktypes_image_t.h"

OSTREL_MESSAGE_FUZZ_TARGET(tvktypes_image_t)
