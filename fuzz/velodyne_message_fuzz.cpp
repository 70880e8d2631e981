/*
 * Fuzzes the record that carries a raw lidar packet, through the shared macro.
 */
#include "message_fuzz.h"
#include "tvktypes_velodyne_t.h"

OSTREL_MESSAGE_FUZZ_TARGET(tvktypes_velodyne_t)
