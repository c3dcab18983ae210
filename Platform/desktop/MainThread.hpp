#pragma once
// The main-thread executor: all application and interface state lives on the thread that runs the application's
// event loop; other threads hand work to it here. Timers fire on that loop, also while a modal alert or a nested
// event loop runs.

#include <chrono>
#include <functional>
#include <memory>

namespace platform::desktop {

/// True on the thread that created the application object (the one that runs its event loop).
bool isMainThread();

/// Queues `work` to run on the main thread after what is already queued; callable from any thread. False when no
/// application exists, in which case the work is dropped.
bool post(std::function<void()> work);

/// Runs `work` on the main thread and returns once it has returned; an exception it throws is rethrown here. On the
/// main thread itself the work runs at once. False when it could not run because the application went away first.
/// A worker must never hold a lock that the main thread needs while it waits here.
bool postAndWait(std::function<void()> work);

/// Runs the main thread's events (queued work, timers) for `duration` in a nested loop, as an open modal alert does.
/// Main thread only; returns at once without an application.
void runEventsFor(std::chrono::milliseconds duration);

/// A timer on the main thread's event loop. Made and invalidated on the main thread only. Destroying it stops it.
class Timer {
public:
    using Seconds = std::chrono::duration<double>;

    Timer();
    ~Timer();
    Timer(Timer&&) noexcept;
    Timer& operator=(Timer&&) noexcept;

    /// Fires every `interval` until invalidated.
    static Timer repeating(Seconds interval, std::function<void()> fire);
    /// Fires once after `delay`, then is no longer valid.
    static Timer singleShot(Seconds delay, std::function<void()> fire);

    void invalidate();
    bool isValid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
