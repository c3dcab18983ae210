#pragma once
// The time sources of the hub client: the clock (Retry-After dates), the sleeper (retry back-offs) and the timer
// queue that drives stall watchdogs. Production uses the system clock, the system sleeper and repeating timers over
// the toolkit's shared timer queue (platform::TimerQueue); HubTiming::Override installs others (tests use manual ones,
// so that back-offs of 30 s and stall windows of 120 s take no real time).
#include <functional>
#include <memory>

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
