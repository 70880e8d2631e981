/*
 * Round-trips arbitrary bytes through the tvktypes_gps_to_local_t decoder, encoder and copier.
 */
#include "message_fuzz.h"
#include "tvktypes_gps_to_local_t.h"

OSTREL_MESSAGE_FUZZ_TARGET(tvktypes_gps_to_local_t)
