#pragma once
// One-shot timers for the whole process: one thread sleeps until the earliest deadline and runs the due jobs one at
// a time, in deadline order (equal deadlines in the order scheduled), so a debounce costs a queue entry and never a
// thread of its own. Jobs must be short: a slow job holds up every later timer (hand long work to a pool or a serial
// executor). Jobs run without a current cancellation token and their exceptions are dropped.
#include <functional>
#include <memory>

namespace platform {

class TimerQueue {
public:
    class Timer {
    public:
        virtual ~Timer() = default;
        // Drops the job if it is still waiting. A job the queue has already taken up may still run (or be running):
        // an owner that must never act late checks its own state in the job as well (a generation count, say).
        virtual void cancel() = 0;
    };

    virtual ~TimerQueue() = default;
    // Runs `job` once, `seconds` from now (at once for 0 or less; never for NaN or infinity).
    virtual std::shared_ptr<Timer> schedule(double seconds, std::function<void()> job) = 0;

    // The process-wide queue on the steady clock; its thread starts on first use.
    static std::shared_ptr<TimerQueue> shared();
    // A queue of its own on the steady clock; its thread ends with the queue (pending jobs are dropped).
    static std::shared_ptr<TimerQueue> make();
};

}  // namespace platform
