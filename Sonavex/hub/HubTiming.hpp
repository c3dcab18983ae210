#pragma once
// The time sources of the hub client: the clock (Retry-After dates), the sleeper (retry back-offs) and the timer
// queue that drives stall watchdogs. Production uses the system clock, the system sleeper and repeating timers over
// the toolkit's shared timer queue (platform::TimerQueue); tests install a ManualClock and ManualTimers, so that back-offs of 30 s
// and stall windows of 120 s take no real time.
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/system/Clock.hpp"
#include "Platform/system/TimerQueue.hpp"

namespace sonavex {

// A repeating timer; cancel() stops further ticks (a tick already running finishes).
class WatchdogTimer {
public:
    virtual ~WatchdogTimer() = default;
    virtual void cancel() = 0;
};

// Runs repeating timers, one tick at a time (the stall watchdogs' queue; one-shot timers are platform::TimerQueue).
class WatchdogQueue {
public:
    virtual ~WatchdogQueue() = default;
    // Calls `tick` every `interval` seconds, the first time one interval from now.
    virtual std::shared_ptr<WatchdogTimer> schedule(double interval, std::function<void()> tick) = 0;
};

// The real queue: repeating timers over `queue`, a tick at a time on its thread (ticks must be short).
std::shared_ptr<WatchdogQueue> makeRepeatingTimers(std::shared_ptr<platform::TimerQueue> queue);

// A queue whose time moves only by advance(), which runs the due ticks on the calling thread in deadline order.
class ManualTimers : public WatchdogQueue {
public:
    std::shared_ptr<WatchdogTimer> schedule(double interval, std::function<void()> tick) override;
    void advance(double seconds);
    // Timers scheduled and not cancelled.
    size_t activeCount() const;

private:
    struct Entry;
    mutable std::mutex mutex_;
    double now_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

namespace HubTiming {
platform::Clock& clock();
platform::Sleeper& sleeper();
WatchdogQueue& watchdogQueue();

// Installs other time sources for the life of the object (tests). Absent members keep the current ones.
class Override {
public:
    Override(std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::Sleeper> sleeper,
             std::shared_ptr<WatchdogQueue> timers = nullptr);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::Sleeper> sleeper_;
    std::shared_ptr<WatchdogQueue> timers_;
};
}  // namespace HubTiming

}  // namespace sonavex
