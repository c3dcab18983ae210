#pragma once
// A main loop for tests: posted work runs when the test drains the loop, timers when it advances the loop's time.
// Work posted from other threads (hardware workers, the sample queue, a sound server's thread) is waited for with a
// real-time limit, so a test never sleeps for the capture's seconds.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CorvaneRecorder/host/MainLoop.hpp"

namespace corvane::testing {

class ManualLoop final : public MainLoop {
public:
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> repeating(double interval, std::function<void()> fire) override;
    std::unique_ptr<Timer> singleShot(double delay, std::function<void()> fire) override;

    /// Runs posted work (and what it posts) until none is left.
    void drain();
    /// Runs posted work as it arrives until `done` holds (checked after each batch and every few milliseconds);
    /// false when `limit` of real time passed first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Moves the loop's time by `seconds`, firing the timers that come due in time order (draining posted work
    /// after each). After each timer and the work it posted, `settle` runs (to let what that started on other
    /// threads finish), then the work posted meanwhile.
    void advance(double seconds, const std::function<void()>& settle = {});
    /// Fires the next valid timer at once, whatever its delay; false when there is none.
    bool fireNextTimer();

    double now() const { return now_; }
    /// The delay of every single-shot timer made, in order.
    const std::vector<double>& singleShotDelays() const { return delays_; }
    /// How many works were posted so far (from any thread).
    std::uint64_t postedCount();
    /// Timers made and neither fired (single shots) nor invalidated.
    std::size_t pendingTimers();

private:
    struct Entry {
        double due = 0;
        double interval = 0;
        std::function<void()> fire;
        bool valid = true;
    };
    class Handle;
    std::unique_ptr<Timer> add(double delay, double interval, std::function<void()> fire);
    bool runPosted();

    std::mutex mutex_;
    std::condition_variable posted_cv_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::shared_ptr<Entry>> timers_;
    std::vector<double> delays_;
    std::uint64_t postedCount_ = 0;
    double now_ = 0;
};

}  // namespace corvane::testing
