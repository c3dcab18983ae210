/*
 * Each `Entry` is also the handle returned to the caller; a null `fire` means fired or cancelled.
 * `advance` picks the earliest due entry under the lock, then calls it unlocked.
 */
#include "tests/support/capture/ManualTimeouts.hpp"

#include <algorithm>
#include <vector>

namespace corvane::testing {

struct ManualTimeouts::Entry final : Timer {
    double deadline = 0;
    std::function<void()> fire;
    ManualTimeouts* owner = nullptr;
    void cancel() override {
        std::lock_guard guard(owner->mutex_);
        fire = nullptr;
    }
};

std::shared_ptr<platform::TimerQueue::Timer> ManualTimeouts::schedule(double seconds, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>();
    entry->fire = std::move(fire);
    entry->owner = this;
    std::lock_guard guard(mutex_);
    // A negative delay is clamped, so that timer comes due at the current time.
    entry->deadline = now_ + std::max(seconds, 0.0);
    entries_.push_back(entry);
    return entry;
}

void ManualTimeouts::advance(double seconds) {
    double target;
    {
        std::lock_guard guard(mutex_);
        target = now_ + std::max(seconds, 0.0);
    }
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard guard(mutex_);
            std::erase_if(entries_, [](const auto& e) { return !e->fire; });
            auto due = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a->deadline < b->deadline;  // first scheduled wins ties: min_element keeps the first
            });
            // Callbacks may schedule more. From 0, `advance(5)` fires a timer at 2 whose callback
            // schedules 1 s ahead, and that one fires at 3 in the same call.
            if (due == entries_.end() || (*due)->deadline > target) {
                now_ = target;
                return;
            }
            now_ = std::max(now_, (*due)->deadline);
            fire = std::move((*due)->fire);
            (*due)->fire = nullptr;
            entries_.erase(due);
        }
        // This is called without the lock, so the callback can schedule or cancel timers.
        fire();
    }
}

double ManualTimeouts::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

std::size_t ManualTimeouts::pending() const {
    std::lock_guard guard(mutex_);
    // Cancelled entries stay queued until the next `advance`, so only entries that still hold a
    // callback count.
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->fire != nullptr; }));
}

}  // namespace corvane::testing
