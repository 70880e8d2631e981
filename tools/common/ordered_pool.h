// Work on batches spread over a fixed set of threads, with the results
// handed back in the order the batches were queued: a caller that streams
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

template <typename Batch>
class OrderedPool {
public:
    // `work` runs on the pool's threads, on one batch at a time; at most
    // `in_flight` batches are queued or being worked on at once, which is
    // what bounds the memory.
    OrderedPool(unsigned threads, size_t in_flight, std::function<void(Batch &)> work)
        : work_(std::move(work)), slots_(in_flight) {
        threads_.reserve(threads);
        const OutsideSignalsHeld held;
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~OrderedPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    OrderedPool(const OrderedPool &) = delete;
    OrderedPool &operator=(const OrderedPool &) = delete;

    // Queues `batch` by swapping it into a free slot, so `batch` comes back
    // holding an earlier batch's storage, to be refilled. When every slot is
    // taken, first waits for the oldest batch and passes it to `done`. An
    // exception that `work` threw is rethrown here, in order.
    template <typename Done>
    void submit(Batch &batch, Done &&done) {
        if (queued_count() == slots_.size()) finish_oldest(done);
        Slot &slot = slots_[head_ % slots_.size()];
        std::swap(slot.batch, batch);
        {
            std::lock_guard lock(mutex_);
            slot.state = State::queued;
            ++head_;
        }
        queued_.notify_one();
    }

    // Waits for every queued batch, passing each to `done` in order.
    template <typename Done>
    void drain(Done &&done) {
        while (queued_count() > 0) finish_oldest(done);
    }

private:
    enum class State { free, queued, working, finished };
    struct Slot {
        Batch batch{};
        State state = State::free;
        std::exception_ptr error;
    };

    size_t queued_count() const { return head_ - tail_; }

    template <typename Done>
    void finish_oldest(Done &done) {
        Slot &slot = slots_[tail_ % slots_.size()];
        {
            std::unique_lock lock(mutex_);
            finished_.wait(lock, [&] { return slot.state == State::finished; });
        }
        // The slot stays taken until its batch has been handed on, so no
        // thread touches it meanwhile.
        ++tail_;
        slot.state = State::free;
        if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
        done(slot.batch);
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || next_ < head_; });
            if (stopping_) return;
            Slot &slot = slots_[next_++ % slots_.size()];
            slot.state = State::working;
            lock.unlock();
            try {
                work_(slot.batch);
            } catch (...) {
                slot.error = std::current_exception();
            }
            lock.lock();
            slot.state = State::finished;
            finished_.notify_all();
        }
    }

    std::function<void(Batch &)> work_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable finished_;
    // Batches ever queued, ever taken by a thread, ever handed on; the slot
    // of batch n is n % slots.
    size_t head_ = 0;
    size_t next_ = 0;
    size_t tail_ = 0;
    bool stopping_ = false;
};

}  // namespace ostrel
