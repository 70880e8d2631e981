/*
 * Hands the pose record type to the shared message fuzzing macro.
 */
#include "message_fuzz.h"
#include "tvktypes_pose_t.h"

OSTREL_MESSAGE_FUZZ_TARGET(tvktypes_pose_t)
