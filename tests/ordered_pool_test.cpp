// The ordered pool: results in queue order whatever the threads' timing,
// at most the slots' worth of batches alive, errors rethrown in order.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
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
    std::this_thread::sleep_for(std::chrono::microseconds((batch.number * 7919) % 13 * 50));
    batch.result = batch.number * batch.number;
}

TEST(OrderedPool, HandsResultsOnInQueueOrder) {
    for (const unsigned threads : {1u, 3u, 8u}) {
        std::vector<int> seen;
        OrderedPool<Batch> pool(threads, 2 * threads, uneven_work);
        const auto done = [&](const Batch &b) {
            EXPECT_EQ(b.result, b.number * b.number);
            seen.push_back(b.number);
        };
        Batch batch;
        for (int n = 0; n < 200; ++n) {
            batch.number = n;
            pool.submit(batch, done);
        }
        pool.drain(done);
        ASSERT_EQ(seen.size(), 200u) << threads;
        for (int n = 0; n < 200; ++n) EXPECT_EQ(seen[n], n) << threads;
    }
}

TEST(OrderedPool, NeverHoldsMoreThanItsSlots) {
    std::atomic<int> working{0};
    std::atomic<int> most{0};
    int queued = 0;
    int handed_on = 0;
    int most_queued = 0;
    OrderedPool<Batch> pool(4, 5, [&](Batch &b) {
        const int now = ++working;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        uneven_work(b);
        --working;
    });
    const auto done = [&](const Batch &) { ++handed_on; };
    Batch batch;
    for (int n = 0; n < 100; ++n) {
        batch.number = n;
        pool.submit(batch, done);
        ++queued;
        most_queued = std::max(most_queued, queued - handed_on);
    }
    pool.drain(done);
    EXPECT_EQ(handed_on, 100);
    EXPECT_LE(most_queued, 5);
    EXPECT_LE(most.load(), 4);
}

TEST(OrderedPool, ABatchComesBackWithAnEarlierOnesStorage) {
    OrderedPool<std::vector<int>> pool(2, 2, [](std::vector<int> &v) { v.push_back(1); });
    std::vector<int> batch(10);
    batch.reserve(1000);
    const int *storage = batch.data();
    const auto done = [](const std::vector<int> &) {};
    pool.submit(batch, done);  // into an empty slot
    EXPECT_TRUE(batch.empty());
    pool.submit(batch, done);
    pool.submit(batch, done);  // waits for the first, whose storage returns
    pool.drain(done);
    EXPECT_EQ(batch.data(), storage);
}

TEST(OrderedPool, AnErrorInTheWorkIsRethrownWhereItsBatchIsDue) {
    OrderedPool<Batch> pool(3, 4, [](Batch &b) {
        uneven_work(b);
        if (b.number == 6) throw std::runtime_error("batch 6 failed");
    });
    std::vector<int> seen;
    const auto done = [&](const Batch &b) { seen.push_back(b.number); };
    Batch batch;
    try {
        for (int n = 0; n < 20; ++n) {
            batch.number = n;
            pool.submit(batch, done);
        }
        pool.drain(done);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "batch 6 failed");
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The pool still shuts down cleanly with batches left queued.
}

TEST(OrderedPool, ItsThreadsLeaveSignalsFromOutsideToTheOthers) {
    std::atomic<int> held{0};
    OrderedPool<Batch> pool(2, 2, [&](Batch &) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        held += sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP) &&
                !sigismember(&mask, SIGPIPE);
    });
    Batch batch;
    const auto done = [](const Batch &) {};
    for (int n = 0; n < 4; ++n) pool.submit(batch, done);
    pool.drain(done);
    EXPECT_EQ(held.load(), 4);
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT));
}

TEST(OrderedPool, AvailableThreadsIsAtLeastOne) { EXPECT_GE(ostrel::available_threads(), 1u); }

}  // namespace
