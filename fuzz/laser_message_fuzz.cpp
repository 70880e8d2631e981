/*
 * Round-trips arbitrary bytes through the tvktypes_laser_t decoder, encoder and copier.
 */
#include "message_fuzz.h"
#include "tvktypes_laser_t.h"

OSTREL_MESSAGE_FUZZ_TARGET(tvktypes_laser_t)
