/*
 * Runs the check modes' main loop on whichever thread calls run. post and the timer calls add to
 * mutex-guarded queues and wake the loop; each pass then runs one posted job if there is one, else
 * the earliest due timer, else sleeps until the next due time or a wake-up. Timer handles only
 * clear a shared valid flag, and run erases cleared timers. startCheck starts a CheckTask at once
 * and reports its outcome to done.
 */
#include "CorvaneRecorder/checks/CheckTask.hpp"

#include <chrono>

namespace corvane::checks {

namespace {
using Clock = std::chrono::steady_clock;

// A fire-and-forget coroutine type: it runs immediately and frees its own frame when it ends, so
// nothing holds its handle.
struct Detached {
    struct promise_type {
        Detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }  // runDetached catches everything itself
    };
};

// The task lives in this coroutine's frame until the end. co_await starts it, and any error it
// raised is rethrown by await_resume and caught here, so done runs once, with null on success.
Detached runDetached(CheckTask<void> task, std::function<void(std::exception_ptr)> done) {
    std::exception_ptr error;
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done(error);
}
}  // namespace

struct CheckLoop::TimerState {
    Clock::time_point due;
    double interval = 0;  // 0: single shot
    std::function<void()> fire;
    bool valid = true;
};

class CheckLoop::LoopTimer final : public MainLoop::Timer {
public:
    explicit LoopTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    ~LoopTimer() override { invalidate(); }
    void invalidate() override { state_->valid = false; }

private:
    std::shared_ptr<TimerState> state_;
};

void CheckLoop::post(std::function<void()> work) {
    {
        std::lock_guard guard(mutex_);
        work_.push_back(std::move(work));
    }
    changed_.notify_one();
}

std::unique_ptr<MainLoop::Timer> CheckLoop::schedule(double delay, double interval, std::function<void()> fire) {
    auto state = std::make_shared<TimerState>();
    state->due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
    state->interval = interval;
    state->fire = std::move(fire);
    {
        std::lock_guard guard(mutex_);
        timers_.push_back(state);
    }
    changed_.notify_one();
    return std::make_unique<LoopTimer>(state);
}

std::unique_ptr<MainLoop::Timer> CheckLoop::repeating(double interval, std::function<void()> fire) {
    // A non-positive interval becomes 1 ms, since an interval of 0 would make run treat the timer
    // as a single shot.
    return schedule(interval, interval > 0 ? interval : 1e-3, std::move(fire));
}

std::unique_ptr<MainLoop::Timer> CheckLoop::singleShot(double delay, std::function<void()> fire) {
    return schedule(delay, 0, std::move(fire));
}

void CheckLoop::stop(int status) {
    {
        std::lock_guard guard(mutex_);
        status_ = status;
    }
    changed_.notify_one();
}

int CheckLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Once stop sets a status, queued work and timers never run again.
        if (status_) return *status_;
        if (!work_.empty()) {
            // Work runs unlocked so it can post or schedule without deadlocking.
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            lock.lock();
            continue;
        }
        // Timers (touched only here and, for validity, on this thread): the earliest due one fires.
        std::erase_if(timers_, [](const auto& t) { return !t->valid; });
        std::shared_ptr<TimerState> next;
        for (const auto& t : timers_)
            if (!next || t->due < next->due) next = t;
        // Timers are looked at only when no posted work is waiting.
        if (next && next->due <= Clock::now()) {
            if (next->interval > 0) {
                // The due time advances from the previous due time, not from now. A loop that fell
                // behind therefore fires again on the next pass for each missed period.
                next->due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next->interval));
            } else {
                next->valid = false;
            }
            auto fire = next->fire;
            lock.unlock();
            fire();
            lock.lock();
            continue;
        }
        if (next) {
            // Whether woken by a notify or at the due time, the loop re-checks everything.
            changed_.wait_until(lock, next->due);
        } else {
            changed_.wait(lock);
        }
    }
}

void startCheck(CheckTask<void> task, std::function<void(std::exception_ptr)> done) {
    runDetached(std::move(task), std::move(done));
}

}  // namespace corvane::checks
