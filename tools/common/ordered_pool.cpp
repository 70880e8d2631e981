/*
 * Sizes thread pools from the CPU affinity mask, and blocks outside signals for a scope by saving
 * and restoring the calling thread's mask.
 */
#include "ordered_pool.h"

#include <pthread.h>
#include <sched.h>

namespace ostrel {

unsigned available_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // The fallback if the mask can't be read; hardware_concurrency() may itself return 0.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

OutsideSignalsHeld::OutsideSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
}

OutsideSignalsHeld::~OutsideSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace ostrel
