// Private helpers of the event log reader, reachable by the tests.
#ifndef OSTREL_EVENTLOG_INTERNAL_H
#define OSTREL_EVENTLOG_INTERNAL_H

#include <cstdint>
#include <cstdio>

#include "eventlog.h"

// Reads a big-endian 32-bit (64-bit) value. Returns 0, or -1 on a short
// read, leaving *result unchanged.
int fread32(FILE *f, int32_t *result);
int fread64(FILE *f, int64_t *result);

// Finds the next sync word and returns the time of that event, leaving the
// stream on the first byte of its sync word; -1 when no complete header
// follows.
int64_t get_event_time(tvk_eventlog_t *log);

#endif
