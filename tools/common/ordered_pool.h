// Work on batches spread over a fixed set of threads, with the results
// handed on in the order the batches were queued: a caller that streams
// its output keeps its order whatever the number of threads.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel {

// The threads this process may run on: its affinity mask, so that a run
// under taskset or a container's CPU limit sizes itself to what it has.
unsigned available_threads();

// While it lives, the calling thread holds off the signals that end a run
// from outside (interrupt, terminate, hang-up); threads started meanwhile
// inherit that and never take them, so they reach the threads whose work
// expects them (output files hold those off while they register).
class OutsideSignalsHeld {
public:
    OutsideSignalsHeld();
    ~OutsideSignalsHeld();
    OutsideSignalsHeld(const OutsideSignalsHeld &) = delete;
    OutsideSignalsHeld &operator=(const OutsideSignalsHeld &) = delete;

private:
    sigset_t before_;
};

// Batches are worked on by any of the threads, then handed on (`emit`) one
// at a time in the order they were queued, by whichever thread finished
// the oldest: the caller's thread only queues, so reading the input,
// working on it and handing the results on all overlap.
template <typename Batch>
class OrderedPool {
public:
    // At most `in_flight` batches are queued, worked on or waiting to be
    // handed on at once, which is what bounds the memory. `emit` calls
    // never overlap, and each sees everything the ones before it did.
    OrderedPool(unsigned threads, size_t in_flight, std::function<void(Batch &)> work,
                std::function<void(Batch &)> emit)
        : work_(std::move(work)), emit_(std::move(emit)), slots_(in_flight) {
        threads_.reserve(threads);
        const OutsideSignalsHeld held;
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    // Whatever is still queued is dropped, not handed on.
    ~OrderedPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            failed_ = true;
        }
        queued_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    OrderedPool(const OrderedPool &) = delete;
    OrderedPool &operator=(const OrderedPool &) = delete;

    // Queues `batch` by swapping it into a free slot, waiting for one if
    // need be, so `batch` comes back holding an earlier batch's storage, to
    // be refilled. The first exception that `work` or `emit` threw is
    // rethrown here (or by drain()), and nothing after it is handed on.
    void submit(Batch &batch) {
        std::unique_lock lock(mutex_);
        handed_on_.wait(lock, [&] { return error_ || head_ - tail_ < slots_.size(); });
        rethrow();
        Slot &slot = slots_[head_ % slots_.size()];
        std::swap(slot.batch, batch);
        slot.finished = false;
        ++head_;
        lock.unlock();
        queued_.notify_one();
    }

    // Waits until every queued batch has been handed on; rethrows as
    // submit() does.
    void drain() {
        std::unique_lock lock(mutex_);
        handed_on_.wait(lock, [&] { return tail_ == head_; });
        rethrow();
    }

private:
    // Which slots are queued, worked on or waiting follows from the counts
    // below; a slot only says when its work is done.
    struct Slot {
        Batch batch{};
        bool finished = false;
        std::exception_ptr error;  // from its work, raised when its turn comes
    };

    void rethrow() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    // With the lock held: the first failure, in the batches' order, is the
    // one the caller gets.
    void keep_error(std::exception_ptr error) {
        if (!error || failed_) return;
        error_ = error;
        failed_ = true;
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || next_ < head_; });
            if (stopping_) return;
            Slot &slot = slots_[next_++ % slots_.size()];
            // After a failure nothing more is handed on, so nothing more
            // needs working on.
            const bool skip = failed_;
            lock.unlock();
            if (!skip) {
                try {
                    work_(slot.batch);
                } catch (...) {
                    slot.error = std::current_exception();
                }
            }
            lock.lock();
            slot.finished = true;
            if (!emitting_) emit_in_order(lock);
        }
    }

    // Hands on the oldest batches while they are finished; one thread at a
    // time does so, and the others leave theirs to it.
    void emit_in_order(std::unique_lock<std::mutex> &lock) {
        emitting_ = true;
        while (tail_ < head_) {
            Slot &slot = slots_[tail_ % slots_.size()];
            if (!slot.finished) break;
            std::exception_ptr error = std::exchange(slot.error, nullptr);
            if (!failed_ && !error) {
                lock.unlock();
                try {
                    emit_(slot.batch);
                } catch (...) {
                    error = std::current_exception();
                }
                lock.lock();
            }
            keep_error(error);
            ++tail_;
            handed_on_.notify_all();
        }
        emitting_ = false;
    }

    std::function<void(Batch &)> work_;
    std::function<void(Batch &)> emit_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable handed_on_;
    // Batches ever queued, ever taken by a thread, ever handed on; the slot
    // of batch n is n % slots.
    size_t head_ = 0;
    size_t next_ = 0;
    size_t tail_ = 0;
    bool emitting_ = false;
    bool stopping_ = false;
    bool failed_ = false;          // once anything threw, nothing more runs
    std::exception_ptr error_;  // for the caller, until rethrown
};

}  // namespace ostrel
