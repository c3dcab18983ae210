#pragma once
// A main loop whose time moves only when a test says so, for the microphone monitor's timers and posted work.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CorvaneRecorder/capture/Microphones.hpp"

namespace corvane::testing {

class ManualMainLoop final : public MainLoop {
    struct Entry {
        double due = 0;
        double interval = 0;  // 0: single shot
        std::function<void()> fire;
        bool valid = true;
    };
    class Handle final : public Timer {
    public:
        explicit Handle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
        ~Handle() override { invalidate(); }
        void invalidate() override {
            entry_->valid = false;
            entry_->fire = nullptr;  // what it holds may hold the loop
        }

    private:
        std::shared_ptr<Entry> entry_;
    };

public:
    void post(std::function<void()> work) override {
        std::lock_guard guard(mutex_);
        posted_.push_back(std::move(work));
    }
    std::unique_ptr<Timer> repeating(double interval, std::function<void()> fire) override {
        return add(interval, interval, std::move(fire));
    }
    std::unique_ptr<Timer> singleShot(double delay, std::function<void()> fire) override {
        return add(delay, 0, std::move(fire));
    }

    double now() const { return now_; }

    /// Runs posted work and timers due within `seconds`, in time order. After each timer and the work it posted,
    /// `settle` runs (to let what that started on other threads finish), then the work posted meanwhile.
    void advance(double seconds, const std::function<void()>& settle = {}) {
        const double target = now_ + seconds;
        drain();
        for (;;) {
            std::erase_if(timers_, [](const auto& e) { return !e->valid; });
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const auto& a, const auto& b) { return a->due < b->due; });
            if (next == timers_.end() || (*next)->due > target + 1e-9) break;
            std::shared_ptr<Entry> entry = *next;
            now_ = std::max(now_, entry->due);
            if (entry->interval > 0) entry->due += entry->interval;
            else entry->valid = false;
            entry->fire();
            drain();
            if (settle) settle();
            drain();
        }
        now_ = target;
        drain();
    }

    void drain() {
        for (;;) {
            std::deque<std::function<void()>> work;
            {
                std::lock_guard guard(mutex_);
                work.swap(posted_);
            }
            if (work.empty()) return;
            for (auto& w : work) w();
        }
    }

private:
    std::unique_ptr<Timer> add(double delay, double interval, std::function<void()> fire) {
        auto entry = std::make_shared<Entry>(Entry{now_ + delay, interval, std::move(fire), true});
        timers_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::shared_ptr<Entry>> timers_;
    double now_ = 0;
};

}  // namespace corvane::testing
