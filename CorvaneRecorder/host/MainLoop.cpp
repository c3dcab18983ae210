/*
 * Backs `MainLoop` with the desktop platform's main-thread queue and timers. `application()`
 * creates one shared instance on first call, so every caller posts to the same loop.
 */
#include "CorvaneRecorder/host/MainLoop.hpp"

#include "Platform/desktop/MainThread.hpp"

namespace corvane {

namespace {

class ApplicationLoop final : public MainLoop {
    // Wraps a platform timer so that invalidating or destroying it stops the platform timer it
    // owns.
    class QtTimer final : public Timer {
    public:
        explicit QtTimer(platform::desktop::Timer timer) : timer_(std::move(timer)) {}
        void invalidate() override { timer_.invalidate(); }

    private:
        platform::desktop::Timer timer_;
    };

public:
    void post(std::function<void()> work) override { platform::desktop::post(std::move(work)); }
    // The interval and delay are in seconds, passed through as `Timer::Seconds`.
    std::unique_ptr<Timer> repeating(double interval, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(
            platform::desktop::Timer::repeating(platform::desktop::Timer::Seconds(interval), std::move(fire)));
    }
    std::unique_ptr<Timer> singleShot(double delay, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(
            platform::desktop::Timer::singleShot(platform::desktop::Timer::Seconds(delay), std::move(fire)));
    }
};

}  // namespace

std::shared_ptr<MainLoop> MainLoop::application() {
    // A function-local static is initialised once, even when first reached from several threads.
    static const std::shared_ptr<MainLoop> loop = std::make_shared<ApplicationLoop>();
    return loop;
}

}  // namespace corvane
