/* Reading recorded event logs.

   A log is a sequence of events, each introduced by the sync word
   0xEDA1DA01 and a 28-byte big-endian header (sync word, event number,
   time, channel length, payload length), followed by the channel name and
   the payload. Nothing in this module prints. */
#ifndef OSTREL_EVENTLOG_H
#define OSTREL_EVENTLOG_H

#include <stdint.h>
#include <stdio.h>

#include "ostrel_export.h"

OSTREL_BEGIN_C

typedef struct _tvk_eventlog_t tvk_eventlog_t;
struct _tvk_eventlog_t {
    /* The open read-only stream, owned by the handle. Callers may ftell()
       it: it stands just after the last event read, or at the start of the
       event a seek found. */
    FILE *file;
    /* Number of the last event read plus one, or after a seek the number
       of the event the stream stands at. Bookkeeping only. */
    int64_t next_event_number;
};

typedef struct _tvk_eventlog_event_t tvk_eventlog_event_t;
struct _tvk_eventlog_event_t {
    int64_t event_number;
    int64_t timestamp;      /* in the unit of the program that wrote the log */
    int32_t channel_length; /* bytes in the channel name */
    int32_t data_length;    /* bytes in the payload */
    char *channel;          /* channel_length bytes plus a terminating zero */
    void *data;             /* data_length bytes plus a terminating zero */
};

/* Opens the log at `path` for reading. `mode` must be exactly "r"; any other
   mode returns null without touching the file system. Returns a new handle
   (release with tvk_eventlog_destroy), or null if the file cannot be opened
   or memory runs out. */
OSTREL_API tvk_eventlog_t *tvk_eventlog_create(const char *path, const char *mode);

/* Closes the stream and frees a handle returned by tvk_eventlog_create. */
OSTREL_API void tvk_eventlog_destroy(tvk_eventlog_t *log);

/* Reads the next event, skipping any bytes before its sync word. Returns a
   new record owned by the caller (release with tvk_eventlog_free_event), or
   null at the end of the log, on a truncated event, on a negative or
   oversized length, or when memory runs out; nothing is left to free then. */
OSTREL_API tvk_eventlog_event_t *tvk_eventlog_read_next_event(tvk_eventlog_t *log);

/* Frees the payload and channel buffers, clears the record and frees it. */
OSTREL_API void tvk_eventlog_free_event(tvk_eventlog_event_t *event);

/* Positions the stream, by bisection over byte positions, at an event whose
   time is at or near `timestamp`. Returns 0 when the stream stands at the
   start of an event (the next read returns it), or -1 when a probe found no
   complete event header or an event with a negative time. Only an exact
   match guarantees that the event has the requested time. */
OSTREL_API int tvk_eventlog_seek_to_timestamp(tvk_eventlog_t *log, int64_t timestamp);

OSTREL_END_C

#endif
