// Calibration and packet decoding for the 64-laser Velodyne lidar.
//
// A laser is known by its physical index (0 to 63, the order in which
// packets report it) and its logical index (its rank by elevation, lowest
// first). A raw packet is 1206 bytes: 12 blocks of 100 bytes, each an
// identifier (0xDDFF for lasers 0 to 31, 0xEEFF for 32 to 63), a rotational
// position in hundredths of a degree and 32 returns of distance (2 mm
// units) and intensity, then 6 status bytes; all fields little-endian.
//
// The functions have C++ linkage; the default table has a plain name.
// Messages go to standard output, as noted at each function.
#ifndef OSTREL_VELODYNE_H
#define OSTREL_VELODYNE_H

#ifndef __cplusplus
#error "this header is C++"
#endif

#include <cstdint>

#include "ostrel_export.h"

// One laser's corrections.
struct velodyne_laser_calib {
    double azimuth_offset;  // radians, added to the block azimuth
    double elevation;       // radians, positive upward
    double lateral_offset;  // metres, taken off x and y along the block azimuth
    double range_offset;    // metres
    double range_gain;      // the range is multiplied by 1 + range_gain
};

// A calibration: the laser rows and the tables derived from them by
// velodyne_calib_precompute. After changing `lasers`, precompute again
// before decoding.
struct velodyne_calib_t {
    velodyne_laser_calib lasers[64];  // by physical index
    int32_t physical_to_logical[64];  // logical index of each physical laser
    int32_t logical_to_physical[64];  // physical lasers by rising elevation
    double elevation_sincos[64][2];   // sin, cos of each elevation, by physical index
};

// Iterator state over one packet; provided by the caller.
struct velodyne_decoder {
    const uint8_t *cursor;   // current block in the caller's packet (not copied)
    int32_t remaining;       // bytes from cursor to the end; 0 after a failed init
    int32_t laser_in_block;  // next return of the block; 0 before its header, 32 when used up
    int32_t laser_base;      // 0 or 32, from the block identifier
    double block_azimuth;    // radians
    double sin_block_azimuth;
    double cos_block_azimuth;
    int32_t status_value;  // from status bytes 0 and 1, or -1
    char status_text[5];   // status bytes 2 to 5 and a zero, or empty
};

// One return produced by the iterator.
struct velodyne_sample {
    double xyz[3];         // point in the sensor frame, metres
    double raw_range;      // distance as sent, metres
    double range;          // (raw_range + range_offset) * (1 + range_gain)
    double block_azimuth;  // radians; 0 for position 0
    double azimuth;        // block azimuth plus the laser's offset, in [0, 2 pi]
    double elevation;      // the laser's elevation, radians
    double intensity;      // 0 to 1
    int32_t physical;
    int32_t logical;
};

// The default calibration, 64 rows by physical index. Writable: changes
// reach only records created afterwards.
extern "C" {
OSTREL_API extern velodyne_laser_calib velodyne_uncalibrated[64];
}

// A new calibration holding velodyne_uncalibrated, precomputed. The caller
// releases it with free(). Null when memory runs out.
OSTREL_API velodyne_calib_t *velodyne_calib_create();

// Derives the logical order and the elevation sines and cosines from
// calib->lasers. Lasers of equal elevation keep their physical order; NaN
// elevations still give two inverse permutations. Returns 0. Aborts on the
// assertion "!__v" if re-entered on the same thread while sorting;
// precomputes on different threads do not interfere.
OSTREL_API int velodyne_calib_precompute(velodyne_calib_t *calib);

// Prints the laser rows to standard output as the text of a C table
// definition, closed by "};" and an empty line.
OSTREL_API void velodyne_calib_dump(const velodyne_calib_t *calib);

// An upper bound on the samples of a packet of `length` bytes:
// length / 3 + 1 (403 for a full packet, which holds 384). The calibration
// and the bytes are not read.
OSTREL_API int velodyne_decoder_estimate_samples(const velodyne_calib_t *calib, const uint8_t *data,
                                                 int length);

// Starts iterating over the packet `data`, which must outlive the
// iteration, and reads its status bytes. Returns 0, or -1 for a length
// other than 1206 after printing "velodyne: bad len <length>"; the next
// velodyne_decoder_next then returns -1. The calibration is not read.
OSTREL_API int velodyne_decoder_init(const velodyne_calib_t *calib, velodyne_decoder *decoder,
                                     const uint8_t *data, int length);

// Produces the next return, in block order and within a block in return
// order, into *sample. Returns 0, -1 once the packet is exhausted (and on
// every later call), or -2 after printing "Unknown velodyne magic <id>"
// for an unrecognised block, which repeats on every later call. The sample
// is written only on 0. The calibration must be precomputed.
OSTREL_API int velodyne_decoder_next(const velodyne_calib_t *calib, velodyne_decoder *decoder,
                                     velodyne_sample *sample);

// Decodes a whole packet into parallel arrays of up to 384 kept returns:
// range (raw * (1 + range_gain) - range_offset), intensity, azimuth (block
// azimuth plus offset, not wrapped), elevation and physical laser index.
// Returns below 0.5 m are not kept; dropped[physical] is incremented for
// each, so the caller zeroes the 64 counters for a fresh count.
// *block_azimuth receives the azimuth of the last recognised block (2 pi
// for position 0) and *count the kept returns. An unrecognised block is
// skipped after printing "Unknown velodyne magic <id>". Returns 0, or -1
// for a length other than 1206 after printing "velodyne: bad len <length>",
// writing no output.
OSTREL_API int velodyne_decode(const velodyne_calib_t *calib, const uint8_t *data, int length,
                               double *block_azimuth, double *ranges, double *intensities,
                               double *azimuths, double *elevations, int *ids, int *count,
                               int *dropped);

#endif
