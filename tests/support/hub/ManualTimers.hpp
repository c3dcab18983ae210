#pragma once
// Watchdog timers driven by the test, installed through HubTiming::Override.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Sonavex/hub/HubTiming.hpp"

namespace sonavex::testing {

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

}  // namespace sonavex::testing
