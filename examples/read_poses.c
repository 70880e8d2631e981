/* Reads a log and prints every pose it holds, then a summary.
   Build: cc read_poses.c $(pkg-config --cflags --libs ostrel_player) */
#include <stdio.h>
#include <stdlib.h>

#include <eventlog.h>
#include <tvktypes_pose_t.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LOG\n", argv[0]);
        return 2;
    }
    tvk_eventlog_t *log = tvk_eventlog_create(argv[1], "r");
    if (log == NULL) {
        fprintf(stderr, "%s: cannot open log\n", argv[1]);
        return 1;
    }
    long events = 0;
    long poses = 0;
    tvk_eventlog_event_t *event;
    while ((event = tvk_eventlog_read_next_event(log)) != NULL) {
        ++events;
        /* The fingerprint tells the type: other payloads are refused. */
        tvktypes_pose_t pose;
        if (tvktypes_pose_t_decode(event->data, 0, event->data_length, &pose) > 0) {
            if (poses % 50 == 0)
                printf("%-8s t=%lld  x=%8.3f y=%8.3f z=%6.3f  qw=%.4f qz=%.4f\n", event->channel,
                       (long long)pose.timestamp, pose.position[0], pose.position[1],
                       pose.position[2], pose.orientation[0], pose.orientation[3]);
            ++poses;
            tvktypes_pose_t_decode_cleanup(&pose);
        }
        tvk_eventlog_free_event(event);
    }
    printf("%ld events, %ld poses\n", events, poses);
    tvk_eventlog_destroy(log);
    return poses > 0 ? 0 : 1;
}
