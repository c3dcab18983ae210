#pragma once
// Injectable time. Production code asks a Clock for the time and a Sleeper to wait; tests pass a ManualClock,
// which is both and advances its own time instead of sleeping, so back-offs of minutes take microseconds.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class CancellationToken;

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic time line (arbitrary origin).
    virtual double monotonicSeconds() const = 0;
    // Seconds since the Unix epoch.
    virtual double wallSeconds() const = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Waits `seconds` (nothing for <= 0). With a token, returns early and throws CancellationError when it fires.
    virtual void sleep(double seconds, const CancellationToken* token = nullptr) = 0;
};

// The real clock and sleeper (steady_clock, system_clock, condition-variable waits that wake on cancellation).
Clock& systemClock();
Sleeper& systemSleeper();
std::shared_ptr<Clock> systemClockPtr();
std::shared_ptr<Sleeper> systemSleeperPtr();

// Seconds of steady-clock time since `start`: the load and stage durations that engines log and report.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A clock whose time moves only when told to, or when something sleeps on it.
class ManualClock : public Clock, public Sleeper {
public:
    explicit ManualClock(double monotonicStart = 1000.0, double wallStart = 1.7e9);
    double monotonicSeconds() const override;
    double wallSeconds() const override;
    void sleep(double seconds, const CancellationToken* token = nullptr) override;
    void advance(double seconds);
    // Every duration passed to sleep(), in order.
    std::vector<double> sleeps() const;

private:
    mutable std::mutex mutex_;
    double monotonic_;
    double wall_;
    std::vector<double> sleeps_;
};

}  // namespace platform
