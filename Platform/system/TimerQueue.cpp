/*
 * Implements TimerQueue with a map of pending jobs, keyed by deadline and then a per-queue
 * sequence number, and one thread that sleeps until the first key's deadline, takes that entry and
 * runs it with the lock released. schedule() inserts an entry and starts the thread on its first
 * call. Handles reach the state only through a weak pointer, so they never keep it alive. The
 * thread keeps the state alive until it ends. The destructor sets stopping, swaps the pending jobs
 * out so none of them runs, and then joins.
 */
#include "Platform/system/TimerQueue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/system/Threads.hpp"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

class SteadyTimerQueue final : public TimerQueue {
    using Key = std::pair<SteadyClock::time_point, uint64_t>;  // deadline, then the order scheduled

    // Shared by the queue, its thread and, weakly, every handle; every field is read and written
    // under `mutex`.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<Key, std::function<void()>> due;
        uint64_t nextSequence = 0;
        bool stopping = false;
        bool started = false;
        std::thread thread;
    };

    class Handle final : public Timer {
    public:
        Handle(std::weak_ptr<State> state, Key key) : state_(std::move(state)), key_(key) {}
        // Finds nothing when the job was already taken up, was already cancelled, or the queue is
        // gone, so cancelling twice or late does nothing.
        void cancel() override {
            auto state = state_.lock();
            if (!state) return;
            std::function<void()> dropped;
            std::lock_guard lock(state->mutex);
            auto it = state->due.find(key_);
            if (it != state->due.end()) {
                dropped = std::move(it->second);  // released after the lock (it may own anything)
                state->due.erase(it);
            }
        }

    private:
        std::weak_ptr<State> state_;
        Key key_;
    };

public:
    SteadyTimerQueue() : state_(std::make_shared<State>()) {}

    // The swapped-out jobs are destroyed when this destructor returns, after the join and outside
    // the lock.
    ~SteadyTimerQueue() override {
        std::map<Key, std::function<void()>> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
            dropped.swap(state_->due);
        }
        state_->changed.notify_all();
        // The last owner may be a job of the queue itself: then its thread ends on its own.
        joinUnlessSelf(state_->thread);
    }

    std::shared_ptr<Timer> schedule(double seconds, std::function<void()> job) override {
        // Negative infinity is not caught here: it falls through to a zero delay below.
        if (std::isnan(seconds) || (std::isinf(seconds) && seconds > 0))
            return std::make_shared<Handle>(std::weak_ptr<State>(), Key{});  // never due: nothing to queue
        // The clamp keeps the conversion in range. With nanosecond ticks, 1e12 seconds becomes 1e9
        // seconds, which is 1e18 ticks and below the 64-bit limit.
        const auto delay = seconds <= 0 ? SteadyClock::duration::zero()
                                        : std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(std::min(seconds, 1e9)));
        std::unique_lock lock(state_->mutex);
        // The sequence number makes every key unique, so equal deadlines neither collide in the
        // map nor lose their schedule order.
        const Key key{SteadyClock::now() + delay, state_->nextSequence++};
        state_->due.emplace(key, std::move(job));
        if (!state_->started) {
            state_->started = true;
            // The thread gets its own shared_ptr to the state, so the state outlives the queue
            // object until the thread returns.
            state_->thread = std::thread(&SteadyTimerQueue::run, state_);
        }
        lock.unlock();
        // A new entry may be due before the one the thread is sleeping for, so the thread must
        // re-read the first entry.
        state_->changed.notify_all();
        return std::make_shared<Handle>(state_, key);
    }

private:
    static void run(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        while (!state->stopping) {
            if (state->due.empty()) {
                // The wait has no predicate, so the loop rechecks `stopping` and the map after any
                // wakeup, spurious ones included.
                state->changed.wait(lock);
                continue;
            }
            const auto first = state->due.begin();
            // A copy: the entry may be cancelled (erased) while the thread waits.
            const SteadyClock::time_point deadline = first->first.first;
            if (SteadyClock::now() < deadline) {
                // This wakes early on a new schedule or on stopping. The loop then starts over,
                // because another entry may now come first.
                state->changed.wait_until(lock, deadline);
                continue;
            }
            std::function<void()> job = std::move(first->second);
            state->due.erase(first);
            // Running unlocked lets a job schedule or cancel timers on this same queue without
            // deadlocking.
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Nobody waits for a timer's outcome.
            }
            // The job's captures are released before relocking, so their destructors never run
            // under the lock.
            job = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<TimerQueue> TimerQueue::make() { return std::make_shared<SteadyTimerQueue>(); }

// The shared_ptr is allocated and never freed, so the queue and its thread survive static
// destruction.
std::shared_ptr<TimerQueue> TimerQueue::shared() {
    // Never destroyed: timers may be scheduled or cancelled from static destructors of other objects.
    static const auto* queue = new std::shared_ptr<TimerQueue>(make());
    return *queue;
}

}  // namespace platform
