// Calibrations of the 64-laser lidar read from files, in two forms:
//
// - the text the library's calibration dump prints: a table definition
//   `struct velodyne_laser_calib NAME[] = {`, 64 rows
//   `{ azimuth_offset, elevation, lateral_offset, range_offset, range_gain },`
//   each optionally followed by `// laser N` (N must be the row's index),
//   and `};`. Dumping what was read gives the same text back.
//
// - the sensor maker's XML calibration (db.xml): under <DB><points_>, one
//   <item><px> per laser with <id_>, <rotCorrection_> and <vertCorrection_>
//   in degrees, and <distCorrection_> and <horizOffsetCorrection_> in
//   centimetres. They map onto the library's rows as
//     azimuth_offset = rotCorrection_ in radians
//     elevation      = vertCorrection_ in radians
//     range_offset   = distCorrection_ / 100
//     lateral_offset = -horizOffsetCorrection_ / 100
//     range_gain     = 0
//   The maker counts the rotational position clockwise and subtracts its
//   rotation correction from it; the decoder's azimuth runs the other way
//   (it falls as the position rises) and adds its offset, so the correction
//   keeps its sign. The distance correction is added to the measured
//   distance in both. The maker's horizontal offset is positive for lasers
//   displaced to the left, while the decoder subtracts its lateral offset:
//   hence the minus sign (the default table's -0.04 m on even lasers is
//   such a left-hand offset). The decoder applies that offset along the
//   block's direction rather than across it, so it is the nearest of the
//   five fields, not an exact equivalent. The near-range corrections
//   (distCorrectionX_/Y_, focal distance and slope) and the vertical offset
//   have no field and are ignored. Lasers the file does not list keep the
//   default table's rows.
//
// Any malformed file is refused with a Failure naming the line, and the
// element for the XML form.
#pragma once

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "velodyne.h"

namespace ostrel {

using LaserRows = std::array<velodyne_laser_calib, 64>;

struct CalibrationFree {
    void operator()(velodyne_calib_t *calib) const { std::free(calib); }
};
using CalibrationPtr = std::unique_ptr<velodyne_calib_t, CalibrationFree>;

// `name` labels the messages. Throw Failure on malformed input.
LaserRows parse_calibration_text(std::string_view text, std::string_view name);
LaserRows parse_calibration_xml(std::string_view text, std::string_view name);

// Reads `path` in whichever form it holds (XML when it starts with '<').
LaserRows load_calibration_file(const std::string &path);

// A precomputed calibration: the library's default table, or `rows`.
CalibrationPtr make_calibration();
CalibrationPtr make_calibration(const LaserRows &rows);

}  // namespace ostrel
