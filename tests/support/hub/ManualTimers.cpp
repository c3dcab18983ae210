/*
 * Implements a watchdog queue whose clock moves only when the test calls advance. schedule adds a
 * repeating entry under the shared mutex. advance fires due entries one at a time, earliest first,
 * with the lock released during each tick. Cancelled entries are removed only at the end of
 * advance.
 */
#include "tests/support/hub/ManualTimers.hpp"

#include <algorithm>

namespace sonavex::testing {

struct ManualTimers::Entry final : WatchdogTimer {
    ManualTimers* owner = nullptr;
    std::function<void()> tick;
    double interval = 0;
    double deadline = 0;
    bool cancelled = false;
    void cancel() override {
        std::lock_guard l(owner->mutex_);
        cancelled = true;
    }
};

std::shared_ptr<WatchdogTimer> ManualTimers::schedule(double interval, std::function<void()> tick) {
    auto e = std::make_shared<Entry>();
    e->owner = this;
    e->tick = std::move(tick);
    // The positive floor makes every firing push the deadline forward, so advance always finishes;
    // a zero or negative interval would leave the deadline at or before the target forever.
    e->interval = std::max(interval, 1e-9);
    std::lock_guard l(mutex_);
    e->deadline = now_ + e->interval;
    entries_.push_back(e);
    return e;
}

void ManualTimers::advance(double seconds) {
    std::unique_lock l(mutex_);
    const double target = now_ + seconds;
    for (;;) {
        std::shared_ptr<Entry> due;
        for (const auto& e : entries_)
            if (!e->cancelled && e->deadline <= target && (!due || e->deadline < due->deadline)) due = e;
        if (!due) break;
        now_ = std::max(now_, due->deadline);
        due->deadline += due->interval;
        auto tick = due->tick;
        // The lock is released so a tick can schedule or cancel timers (cancel takes this same
        // mutex) without deadlock. For example, interval 2 and advance(5) fire ticks at 2 and 4,
        // and now_ then ends at 5.
        l.unlock();
        tick();
        l.lock();
    }
    now_ = target;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->cancelled; }),
                   entries_.end());
}

size_t ManualTimers::activeCount() const {
    std::lock_guard l(mutex_);
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->cancelled; }));
}

}  // namespace sonavex::testing
