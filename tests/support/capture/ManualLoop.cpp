/*
 * Implements the test loop. `post` queues work under the mutex and wakes any waiter; `drain` and
 * `runUntil` run that work in batches. Timers are shared `Entry` records in `timers_`, each
 * reached through a `Handle`, and `advance` and `fireNextTimer` move the virtual time `now_` and
 * fire due entries one at a time. Only `posted_` and its count are guarded by the mutex;
 * `timers_`, `delays_` and `now_` are used without it.
 */
#include "tests/support/capture/ManualLoop.hpp"

#include <algorithm>

namespace corvane::testing {

class ManualLoop::Handle final : public MainLoop::Timer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { invalidate(); }
    // Clearing `valid` makes the next sweep in `advance`, `fireNextTimer` or `pendingTimers` drop
    // the entry. The destructor calls this too, so dropping the handle cancels the timer.
    void invalidate() override {
        entry_->valid = false;
        entry_->fire = nullptr;  // what it holds may hold the loop's owner
    }

private:
    std::shared_ptr<Entry> entry_;
};

void ManualLoop::post(std::function<void()> work) {
    {
        std::lock_guard guard(mutex_);
        posted_.push_back(std::move(work));
        ++postedCount_;
    }
    posted_cv_.notify_all();
}

std::uint64_t ManualLoop::postedCount() {
    std::lock_guard guard(mutex_);
    return postedCount_;
}

std::unique_ptr<MainLoop::Timer> ManualLoop::repeating(double interval, std::function<void()> fire) {
    return add(interval, interval, std::move(fire));
}

std::unique_ptr<MainLoop::Timer> ManualLoop::singleShot(double delay, std::function<void()> fire) {
    delays_.push_back(delay);
    return add(delay, 0, std::move(fire));
}

std::unique_ptr<MainLoop::Timer> ManualLoop::add(double delay, double interval, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>(Entry{now_ + delay, interval, std::move(fire), true});
    timers_.push_back(entry);
    return std::make_unique<Handle>(entry);
}

bool ManualLoop::runPosted() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard guard(mutex_);
        // The batch is swapped out under the lock and run outside it, so work may post more
        // without deadlocking. What it posts runs in the next batch.
        work.swap(posted_);
    }
    for (auto& w : work) w();
    return !work.empty();
}

void ManualLoop::drain() {
    while (runPosted()) {
    }
}

bool ManualLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drain();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wakes for posted work, and now and then for a condition that other threads make true without posting.
        std::unique_lock guard(mutex_);
        posted_cv_.wait_for(guard, std::chrono::milliseconds(5), [&] { return !posted_.empty(); });
    }
}

void ManualLoop::advance(double seconds, const std::function<void()>& settle) {
    const double target = now_ + seconds;
    drain();
    for (;;) {
        std::erase_if(timers_, [](const auto& e) { return !e->valid; });
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
        // The tolerance covers accumulated rounding. A 0.1 s repeating timer's third due is
        // 0.30000000000000004, and it still fires on `advance(0.3)`.
        if (next == timers_.end() || (*next)->due > target + 1e-9) break;
        std::shared_ptr<Entry> entry = *next;
        // Time never moves backwards here, even for an entry that is already overdue.
        now_ = std::max(now_, entry->due);
        // The entry is rescheduled or invalidated before it fires, so it cannot fire twice for the
        // same due.
        if (entry->interval > 0) entry->due += entry->interval;
        else entry->valid = false;
        // The copy keeps the callable alive while it runs, even if it invalidates its own handle
        // and clears `entry->fire`.
        auto fire = entry->fire;
        if (fire) fire();
        drain();
        if (settle) {
            settle();
            drain();
        }
    }
    now_ = target;
    drain();
}

bool ManualLoop::fireNextTimer() {
    std::erase_if(timers_, [](const auto& e) { return !e->valid; });
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto& a, const auto& b) { return a->due < b->due; });
    if (next == timers_.end()) return false;
    // Example: at time 1.0 with the earliest due at 3.0, time jumps to 3.0 and `advance(0)` fires
    // every timer due at 3.0, including zero-delay ones made meanwhile.
    now_ = std::max(now_, (*next)->due);
    advance(0);
    return true;
}

std::size_t ManualLoop::pendingTimers() {
    std::erase_if(timers_, [](const auto& e) { return !e->valid; });
    return timers_.size();
}

}  // namespace corvane::testing
