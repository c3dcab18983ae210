/*
 * Holds the hub's replaceable time sources and the default repeating-timer adapter behind stall
 * watchdogs. The clock, sleeper and watchdog queue live in one mutex-guarded record, and each
 * accessor returns the installed object or the system default. Override swaps members in and
 * restores the previous ones on destruction, so nested overrides unwind in reverse order.
 * RepeatingTimers turns one-shot scheduling into a chain: each firing runs the tick and then
 * re-arms for one more interval.
 */
#include "Sonavex/hub/HubTiming.hpp"

#include <algorithm>
#include <mutex>


namespace sonavex {

namespace {

// Repeating ticks over the toolkit's one-shot timer queue: each tick, once run, schedules the next one interval later.
// A pending tick holds its timer, so a timer ticks until cancelled, whoever still holds its handle.
class RepeatingTimers final : public WatchdogQueue {
public:
    struct Timer final : WatchdogTimer, std::enable_shared_from_this<Timer> {
        std::shared_ptr<platform::TimerQueue> queue;
        std::function<void()> tick;
        double interval = 0;
        std::mutex mutex;
        bool cancelled = false;                                // guarded by mutex
        std::shared_ptr<platform::TimerQueue::Timer> pending;  // guarded by mutex

        // The flag is set and the pending one-shot is taken under the lock, but it is cancelled
        // outside the lock, so the queue's own cancellation never runs while this mutex is held.
        void cancel() override {
            std::shared_ptr<platform::TimerQueue::Timer> waiting;
            {
                std::lock_guard l(mutex);
                cancelled = true;
                waiting = std::move(pending);
            }
            if (waiting) waiting->cancel();
        }
        void arm() {
            std::lock_guard l(mutex);
            if (cancelled) return;
            // The scheduled closure holds a strong reference, which keeps the timer alive between
            // ticks even after callers drop their handle. Because cancelled is checked under the
            // lock, a cancel that races with re-arming leaves nothing pending.
            pending = queue->schedule(interval, [self = shared_from_this()] { self->fire(); });
        }
        void fire() {
            {
                std::lock_guard l(mutex);
                pending.reset();
                if (cancelled) return;
            }
            // The tick runs without the lock, so a tick that calls cancel() on its own timer
            // cannot deadlock; arm() then sees cancelled and ends the chain.
            tick();
            arm();
        }
    };

    explicit RepeatingTimers(std::shared_ptr<platform::TimerQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<WatchdogTimer> schedule(double interval, std::function<void()> tick) override {
        auto timer = std::make_shared<Timer>();
        timer->queue = queue_;
        timer->tick = std::move(tick);
        // Intervals below 1 ms, including zero or negative ones, are raised to 1 ms, so the chain
        // cannot reschedule itself with no delay.
        timer->interval = std::max(interval, 0.001);
        timer->arm();
        return timer;
    }

private:
    std::shared_ptr<platform::TimerQueue> queue_;
};

struct Sources {
    std::mutex mutex;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Sleeper> sleeper;
    std::shared_ptr<WatchdogQueue> timers;
};

Sources& sources() {
    static Sources s;
    return s;
}

std::shared_ptr<WatchdogQueue> defaultWatchdogQueue() {
    static auto q = makeRepeatingTimers(platform::TimerQueue::shared());
    return q;
}

}  // namespace

std::shared_ptr<WatchdogQueue> makeRepeatingTimers(std::shared_ptr<platform::TimerQueue> queue) {
    return std::make_shared<RepeatingTimers>(std::move(queue));
}

namespace HubTiming {

platform::Clock& clock() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    return s.clock ? *s.clock : platform::systemClock();
}

platform::Sleeper& sleeper() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    return s.sleeper ? *s.sleeper : platform::systemSleeper();
}

WatchdogQueue& watchdogQueue() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    return s.timers ? *s.timers : *defaultWatchdogQueue();
}

Override::Override(std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::Sleeper> sleeper,
                   std::shared_ptr<WatchdogQueue> timers) {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    // Previous values are saved even when empty, so destruction restores exactly what was
    // installed before.
    clock_ = s.clock;
    sleeper_ = s.sleeper;
    timers_ = s.timers;
    if (clock) s.clock = std::move(clock);
    if (sleeper) s.sleeper = std::move(sleeper);
    if (timers) s.timers = std::move(timers);
}

Override::~Override() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    s.clock = std::move(clock_);
    s.sleeper = std::move(sleeper_);
    s.timers = std::move(timers_);
}

}  // namespace HubTiming

}  // namespace sonavex
