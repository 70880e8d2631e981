/* Pose message: the vehicle body's pose and motion state in the local frame.
   Encoded size 144 bytes (fingerprint 0x2E16EFB052B0105E). Declares the
   message family of tvktypes_family.h: tvktypes_pose_t_encode, _decode,
   _encoded_size, _decode_cleanup, _copy, _destroy and the __tvktypes_pose_t_*
   array and fingerprint forms. */
#ifndef TVKTYPES_POSE_T_H
#define TVKTYPES_POSE_T_H

#include <stdint.h>

#include "tvktypes_family.h"

OSTREL_BEGIN_C

typedef struct _tvktypes_pose_t tvktypes_pose_t;
struct _tvktypes_pose_t {
    int64_t timestamp;
    double position[3];     /* x, y, z of the body in the local frame */
    double velocity[3];
    double orientation[4];  /* quaternion w, x, y, z of the body in the local frame */
    double angular_rate[3];
    double acceleration[3];
};

TVKTYPES_DECLARE_FAMILY(tvktypes_pose_t)

OSTREL_END_C

#endif
