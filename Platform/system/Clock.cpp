/*
 * Backs Clock and Sleeper with steady_clock and system_clock and hands out one shared instance of
 * each. ManualClock guards both times and its log of sleeps with one mutex, so they may be read
 * from other threads.
 */
#include "Platform/system/Clock.hpp"

#include "Platform/system/Cancellation.hpp"

namespace platform {

namespace {
class SystemClock final : public Clock {
public:
    double monotonicSeconds() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double wallSeconds() const override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

class SystemSleeper final : public Sleeper {
public:
    void sleep(double seconds, const CancellationToken* token) override {
        if (token) token->throwIfCancelled();
        // Written as !(seconds > 0) so that zero, negative and NaN durations return at once, after
        // the cancellation check above.
        if (!(seconds > 0)) return;
        // Example: 0.25 becomes a steady_clock deadline 250 ms from now.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        if (!token) {
            std::this_thread::sleep_until(deadline);
            return;
        }
        // Returns at the deadline or as soon as cancel() notifies; the check after it turns an
        // early wake into CancellationError.
        token->waitUntil(deadline);
        token->throwIfCancelled();
    }
};
}  // namespace

std::shared_ptr<Clock> systemClockPtr() {
    // Created on first use and kept for the program's life; the reference from systemClock()
    // points into this object.
    static auto c = std::make_shared<SystemClock>();
    return c;
}
std::shared_ptr<Sleeper> systemSleeperPtr() {
    static auto s = std::make_shared<SystemSleeper>();
    return s;
}
Clock& systemClock() { return *systemClockPtr(); }
Sleeper& systemSleeper() { return *systemSleeperPtr(); }

ManualClock::ManualClock(double monotonicStart, double wallStart) : monotonic_(monotonicStart), wall_(wallStart) {}

double ManualClock::monotonicSeconds() const {
    std::lock_guard l(mutex_);
    return monotonic_;
}
double ManualClock::wallSeconds() const {
    std::lock_guard l(mutex_);
    return wall_;
}
void ManualClock::sleep(double seconds, const CancellationToken* token) {
    if (token) token->throwIfCancelled();
    std::lock_guard l(mutex_);
    // Every call is logged, zero and negative ones too, but only positive durations move both
    // times forward.
    sleeps_.push_back(seconds);
    if (seconds > 0) {
        monotonic_ += seconds;
        wall_ += seconds;
    }
}
void ManualClock::advance(double seconds) {
    std::lock_guard l(mutex_);
    monotonic_ += seconds;
    wall_ += seconds;
}
std::vector<double> ManualClock::sleeps() const {
    std::lock_guard l(mutex_);
    return sleeps_;
}

}  // namespace platform
