// Private parts of the lidar calibration, reachable by the tests.
#ifndef OSTREL_VELODYNE_INTERNAL_H
#define OSTREL_VELODYNE_INTERNAL_H

#include <cstdint>

#include "velodyne.h"

// The record that this thread's precompute is sorting; null otherwise.
extern thread_local const velodyne_calib_t *__v;

// Orders physical indices by the elevation of their lasers in __v: -1 when
// *a points lower than *b, otherwise 1 (equal and NaN elevations too).
int laser_phi_compare(const int32_t *a, const int32_t *b);

// calib->physical_to_logical[physical], unchecked; physical is 0 to 63.
// Inline, as the iterator asks it for every return.
inline int velodyne_physical_to_logical(const velodyne_calib_t *calib, int physical) {
    return calib->physical_to_logical[physical];
}

#endif
