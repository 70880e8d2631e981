/* Sensor calibration lookup.

   Where each sensor sits on the vehicle, read from the configuration's
   calibration section: for a sensor name N, the keys calibration.N.position
   (x, y, z), one orientation form (calibration.N.orientation: quaternion
   w, x, y, z used as written; calibration.N.rpy: roll, pitch, yaw in
   degrees; calibration.N.angleaxis: angle in radians, then the axis, not
   normalised) and calibration.N.relative_to (the word "body" or the name
   of another entry). N is inserted verbatim, so a name holding '.' reaches
   nested containers, and the keys are inherited like every query (an
   orientation form given in an enclosing container counts as present).

   Matrices are 4x4, row-major, translation at indices 3, 7 and 11; the
   matrix of an entry maps points in the entry's frame into the frame named
   by its relative_to. On a result of -1 nothing is written. These functions
   print nothing of their own; the query warnings can appear on stderr, and
   config_util_sensor_to_local_with_pose can end the process as
   config_get_str_or_fail does. */
#ifndef OSTREL_CONFIG_UTIL_H
#define OSTREL_CONFIG_UTIL_H

#include "config.h"
#include "ostrel_export.h"
#include "tvktypes_pose_t.h"

OSTREL_BEGIN_C

/* The orientation of `sensor` as a quaternion (w, x, y, z), from the first
   present form in the order orientation, rpy, angleaxis. Returns 0, or -1
   when no form is present, or when the first present one does not hold the
   needed numbers (4, 3, 4; the array query has warned) or memory runs
   out. Surplus numbers are ignored. */
OSTREL_API int config_util_get_quat(const Config *config, const char *sensor, double quat[4]);

/* The position of `sensor`. Returns 0, or -1 when it is missing, does not
   hold 3 numbers (after the array query's warning) or memory runs out. */
OSTREL_API int config_util_get_pos(const Config *config, const char *sensor, double pos[3]);

/* The matrix of `sensor`'s orientation and position. Returns 0, or -1 when
   either cannot be read as above. */
OSTREL_API int config_util_get_matrix(const Config *config, const char *sensor,
                                      double matrix[16]);

/* The matrix from `sensor`'s frame to the local frame, given the vehicle
   pose (only its position and orientation are read): local_T_body times
   the sensor's matrix when its relative_to is "body", else local_T_body
   times the matrix of the entry relative_to names times the sensor's
   matrix. Only that one level is followed: the named entry is taken to be
   given in the body frame. Returns 0, or -1 when the sensor's matrix or the
   named entry's cannot be built. A relative_to missing everywhere prints
   "Missing config key: calibration.<sensor>.relative_to" on stdout and
   ends the process with abort(). */
OSTREL_API int config_util_sensor_to_local_with_pose(const Config *config, const char *sensor,
                                                     double matrix[16],
                                                     const tvktypes_pose_t *pose);

OSTREL_END_C

#endif
