#pragma once
// A one-shot timer queue driven by the test, for the capture's hardware time-outs.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/system/TimerQueue.hpp"

namespace corvane::testing {

/// Timers whose time moves only by `advance`, which fires what has come due, in deadline order (equal deadlines in
/// the order scheduled), on the calling thread: stands in for `platform::TimerQueue::shared()`.
class ManualTimeouts final : public platform::TimerQueue {
public:
    std::shared_ptr<Timer> schedule(double seconds, std::function<void()> fire) override;
    void advance(double seconds);
    double now() const;
    /// Deadlines scheduled and neither fired nor cancelled.
    std::size_t pending() const;

private:
    struct Entry;
    mutable std::mutex mutex_;
    double now_ = 0;
    std::deque<std::shared_ptr<Entry>> entries_;
};

}  // namespace corvane::testing
