#pragma once
// The main thread's loop as the application's objects use it: posting work and timers. All controller, capture and
// interface state lives on the main thread; work from other threads comes back through `post`, and waits are
// timers, so the main thread never blocks (see "Main-thread continuations" in docs/ARCHITECTURE.md). Production
// runs on the application's event loop; tests drive a manual one.

#include <functional>
#include <memory>

namespace corvane {

class MainLoop {
public:
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void invalidate() = 0;
    };

    virtual ~MainLoop() = default;
    /// Callable from any thread; runs `work` on the main thread after what is already queued.
    virtual void post(std::function<void()> work) = 0;
    /// Main thread only. Destroying the timer also stops it.
    virtual std::unique_ptr<Timer> repeating(double interval, std::function<void()> fire) = 0;
    virtual std::unique_ptr<Timer> singleShot(double delay, std::function<void()> fire) = 0;

    /// The application's event loop (`Platform/desktop/MainThread`).
    static std::shared_ptr<MainLoop> application();
};

}  // namespace corvane
