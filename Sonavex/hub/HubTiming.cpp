#include "Sonavex/hub/HubTiming.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace sonavex {

namespace {

class SerialTimerQueue final : public TimerQueue, public std::enable_shared_from_this<SerialTimerQueue> {
public:
    struct Timer final : WatchdogTimer {
        std::weak_ptr<SerialTimerQueue> queue;
        std::function<void()> tick;
        std::chrono::steady_clock::duration interval{};
        std::chrono::steady_clock::time_point deadline;
        bool cancelled = false;  // guarded by the queue's mutex
        void cancel() override {
            if (auto q = queue.lock()) {
                std::lock_guard l(q->mutex_);
                cancelled = true;
                q->cv_.notify_all();
            }
        }
    };

    explicit SerialTimerQueue(const char* label) : label_(label) {}

    std::shared_ptr<WatchdogTimer> schedule(double interval, std::function<void()> tick) override {
        auto timer = std::make_shared<Timer>();
        timer->queue = weak_from_this();
        timer->tick = std::move(tick);
        timer->interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(interval, 0.001)));
        timer->deadline = std::chrono::steady_clock::now() + timer->interval;
        std::lock_guard l(mutex_);
        timers_.push_back(timer);
        if (!started_) {
            started_ = true;
            // The thread lives as long as the process: the queue is a process-wide singleton.
            std::thread([self = shared_from_this()] { self->run(); }).detach();
        }
        cv_.notify_all();
        return timer;
    }

private:
    void run() {
        std::string name(label_);
        pthread_setname_np(pthread_self(), name.substr(name.size() > 15 ? name.size() - 15 : 0).c_str());
        std::unique_lock l(mutex_);
        for (;;) {
            timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->cancelled; }),
                          timers_.end());
            if (timers_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
            auto timer = *next;
            if (std::chrono::steady_clock::now() < timer->deadline) {
                cv_.wait_until(l, timer->deadline);
                continue;
            }
            timer->deadline += timer->interval;
            auto tick = timer->tick;
            l.unlock();
            tick();
            l.lock();
        }
    }

    const char* label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Timer>> timers_;
    bool started_ = false;
};

struct Sources {
    std::mutex mutex;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Sleeper> sleeper;
    std::shared_ptr<TimerQueue> timers;
};

Sources& sources() {
    static Sources s;
    return s;
}

std::shared_ptr<TimerQueue> defaultWatchdogQueue() {
    static auto q = makeSerialTimerQueue("com.sonavex.download.stall-watchdog");
    return q;
}

}  // namespace

std::shared_ptr<TimerQueue> makeSerialTimerQueue(const char* label) {
    return std::make_shared<SerialTimerQueue>(label);
}

struct ManualTimers::Entry final : WatchdogTimer {
    ManualTimers* owner = nullptr;
    std::function<void()> tick;
    double interval = 0;
    double deadline = 0;
    bool cancelled = false;
    void cancel() override {
        std::lock_guard l(owner->mutex_);
        cancelled = true;
    }
};

std::shared_ptr<WatchdogTimer> ManualTimers::schedule(double interval, std::function<void()> tick) {
    auto e = std::make_shared<Entry>();
    e->owner = this;
    e->tick = std::move(tick);
    e->interval = std::max(interval, 1e-9);
    std::lock_guard l(mutex_);
    e->deadline = now_ + e->interval;
    entries_.push_back(e);
    return e;
}

void ManualTimers::advance(double seconds) {
    std::unique_lock l(mutex_);
    const double target = now_ + seconds;
    for (;;) {
        std::shared_ptr<Entry> due;
        for (const auto& e : entries_)
            if (!e->cancelled && e->deadline <= target && (!due || e->deadline < due->deadline)) due = e;
        if (!due) break;
        now_ = std::max(now_, due->deadline);
        due->deadline += due->interval;
        auto tick = due->tick;
        l.unlock();
        tick();
        l.lock();
    }
    now_ = target;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->cancelled; }),
                   entries_.end());
}

size_t ManualTimers::activeCount() const {
    std::lock_guard l(mutex_);
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->cancelled; }));
}

namespace HubTiming {

platform::Clock& clock() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    return s.clock ? *s.clock : platform::systemClock();
}

platform::Sleeper& sleeper() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    return s.sleeper ? *s.sleeper : platform::systemSleeper();
}

TimerQueue& watchdogQueue() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    return s.timers ? *s.timers : *defaultWatchdogQueue();
}

Override::Override(std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::Sleeper> sleeper,
                   std::shared_ptr<TimerQueue> timers) {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    clock_ = s.clock;
    sleeper_ = s.sleeper;
    timers_ = s.timers;
    if (clock) s.clock = std::move(clock);
    if (sleeper) s.sleeper = std::move(sleeper);
    if (timers) s.timers = std::move(timers);
}

Override::~Override() {
    auto& s = sources();
    std::lock_guard l(s.mutex);
    s.clock = std::move(clock_);
    s.sleeper = std::move(sleeper_);
    s.timers = std::move(timers_);
}

}  // namespace HubTiming

}  // namespace sonavex
