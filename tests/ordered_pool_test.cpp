// The ordered pool: batches handed on in queue order whatever the threads'
// timing, one hand-on at a time, at most the slots' worth of batches alive,
// the first error rethrown to the caller.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ordered_pool.h"

namespace {

using ostrel::OrderedPool;

struct Batch {
    int number = -1;
    int result = -1;
};

// Work of uneven length, so that later batches often finish first.
void uneven_work(Batch &batch) {
    // Batch 6 sleeps 600 microseconds and batch 7 only 50, so with several threads 7 is usually
    // done first and has to wait for its turn.
    std::this_thread::sleep_for(std::chrono::microseconds((batch.number * 7919) % 13 * 50));
    batch.result = batch.number * batch.number;
}

TEST(OrderedPool, HandsBatchesOnInQueueOrderOneAtATime) {
    for (const unsigned threads : {1u, 3u, 8u}) {
        std::vector<int> seen;  // written by the pool's threads, one at a time
        std::atomic<int> emitting{0};
        bool overlapped = false;
        {
            OrderedPool<Batch> pool(threads, 2 * threads, uneven_work, [&](Batch &b) {
                // The counter is above 1 only if another hand-on has not yet reached its
                // decrement. The sleep below keeps each one open longer, to make an overlap easier
                // to catch.
                overlapped = overlapped || ++emitting > 1;
                EXPECT_EQ(b.result, b.number * b.number);
                seen.push_back(b.number);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                --emitting;
            });
            Batch batch;
            for (int n = 0; n < 200; ++n) {
                // Set anew each time, since submit gives back an earlier batch in place of the one
                // handed in.
                batch.number = n;
                pool.submit(batch);
            }
            pool.drain();
        }
        EXPECT_FALSE(overlapped) << threads;
        ASSERT_EQ(seen.size(), 200u) << threads;
        for (int n = 0; n < 200; ++n) EXPECT_EQ(seen[n], n) << threads;
    }
}

TEST(OrderedPool, NeverHoldsMoreThanItsSlots) {
    std::atomic<int> working{0};
    std::atomic<int> most{0};
    std::atomic<int> handed_on{0};
    int most_alive = 0;
    const auto note_most = [](std::atomic<int> &record, int now) {
        // Raises the record to now unless it is already as high. A failed exchange reloads seen,
        // so a higher value from another thread is not overwritten.
        for (int seen = record; now > seen && !record.compare_exchange_weak(seen, now);) {
        }
    };
    OrderedPool<Batch> pool(
        4, 5,
        [&](Batch &b) {
            note_most(most, ++working);
            uneven_work(b);
            --working;
        },
        [&](Batch &) { ++handed_on; });
    Batch batch;
    for (int n = 0; n < 100; ++n) {
        batch.number = n;
        pool.submit(batch);
        // Batches submitted less batches handed on. With 5 slots the sixth submit can return only
        // once a batch has left, and a late read of the counter can only make the difference
        // smaller.
        most_alive = std::max(most_alive, n + 1 - handed_on.load());
    }
    pool.drain();
    EXPECT_EQ(handed_on.load(), 100);
    EXPECT_LE(most_alive, 5);
    EXPECT_LE(most.load(), 4);
}

TEST(OrderedPool, ABatchComesBackWithAnEarlierOnesStorage) {
    OrderedPool<std::vector<int>> pool(
        2, 2, [](std::vector<int> &v) { v.push_back(1); }, [](std::vector<int> &) {});
    std::vector<int> batch(10);
    // The spare capacity lets the push_back in the work function add its element without
    // reallocating, so the address can be compared at the end.
    batch.reserve(1000);
    const int *storage = batch.data();
    pool.submit(batch);  // into an empty slot
    EXPECT_TRUE(batch.empty());
    pool.submit(batch);
    pool.submit(batch);  // waits for the first, whose storage returns
    pool.drain();
    EXPECT_EQ(batch.data(), storage);
}

TEST(OrderedPool, TheFirstErrorReachesTheCallerAndStopsTheHandingOn) {
    for (const bool in_work : {true, false}) {
        std::vector<int> seen;
        OrderedPool<Batch> pool(
            3, 4,
            [&](Batch &b) {
                uneven_work(b);
                if (in_work && b.number == 6) throw std::runtime_error("batch 6 failed");
            },
            [&](Batch &b) {
                if (!in_work && b.number == 6) throw std::runtime_error("batch 6 failed");
                seen.push_back(b.number);
            });
        Batch batch;
        try {
            // The error may come out of a later submit or only out of drain, so both stand inside
            // the try.
            for (int n = 0; n < 20; ++n) {
                batch.number = n;
                pool.submit(batch);
            }
            pool.drain();
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "batch 6 failed");
        }
        pool.drain();  // the error was taken; the rest were not handed on
        // Later batches may have finished their work before batch 6 failed, and still none of them
        // may be handed on. The drain above also makes sure that no thread is still writing to
        // seen.
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5})) << in_work;
    }
}

TEST(OrderedPool, ItsThreadsLeaveSignalsFromOutsideToTheOthers) {
    std::atomic<int> held{0};
    const auto blocks_outside_signals = [] {
        sigset_t mask;
        // With a null set the call changes nothing and only reads the calling thread's mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP) &&
               !sigismember(&mask, SIGPIPE);
    };
    OrderedPool<Batch> pool(
        2, 2, [&](Batch &) { held += blocks_outside_signals(); },
        [&](Batch &) { held += blocks_outside_signals(); });
    Batch batch;
    for (int n = 0; n < 4; ++n) pool.submit(batch);
    pool.drain();
    // Four batches pass through two callbacks each, and each call adds 1 if its thread has the
    // expected mask.
    EXPECT_EQ(held.load(), 8);
    // The thread that built the pool must have its own mask back, or the program would stop
    // reacting to these signals.
    EXPECT_FALSE(blocks_outside_signals());
}

TEST(OrderedPool, AvailableThreadsIsAtLeastOne) { EXPECT_GE(ostrel::available_threads(), 1u); }

}  // namespace
