#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace corvane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread(&SerialQueue::run, state_);
    // Thread names are limited to 15 bytes; the tail of the label tells the queues apart.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    // The last owner may let go from queued work itself: the thread then finishes on its own.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->cv.notify_one();
}

void SerialQueue::run(std::shared_ptr<State> state) {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock guard(state->mutex);
            state->cv.wait(guard, [&] { return state->stopping || !state->work.empty(); });
            if (state->work.empty()) return;
            next = std::move(state->work.front());
            state->work.pop_front();
        }
        try {
            next();
        } catch (...) {
        }
    }
}

namespace {

class TimerThread final : public TimeoutScheduler {
    using Clock = std::chrono::steady_clock;

    struct Entry final : Handle {
        std::function<void()> fire;
        bool cancelled = false;  // guarded by the scheduler's mutex
        TimerThread* owner = nullptr;
        void cancel() override { owner->cancel(*this); }
    };

public:
    TimerThread() { thread_ = std::thread([this] { run(); }); pthread_setname_np(thread_.native_handle(), "corvane.timeout"); }
    ~TimerThread() override {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    std::shared_ptr<Handle> schedule(double seconds, std::function<void()> fire) override {
        auto entry = std::make_shared<Entry>();
        entry->fire = std::move(fire);
        entry->owner = this;
        const auto delay = std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9));
        {
            std::lock_guard guard(mutex_);
            deadlines_.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), entry);
        }
        cv_.notify_all();
        return entry;
    }

private:
    void cancel(Entry& entry) {
        std::lock_guard guard(mutex_);
        entry.cancelled = true;
        entry.fire = nullptr;
    }

    void run() {
        std::unique_lock guard(mutex_);
        while (!stopping_) {
            if (deadlines_.empty()) {
                cv_.wait(guard);
                continue;
            }
            auto first = deadlines_.begin();
            if (Clock::now() < first->first) {
                cv_.wait_until(guard, first->first);
                continue;
            }
            std::shared_ptr<Entry> entry = first->second;
            deadlines_.erase(first);
            if (entry->cancelled || !entry->fire) continue;
            std::function<void()> fire = std::move(entry->fire);
            entry->fire = nullptr;
            guard.unlock();
            try {
                fire();
            } catch (...) {
            }
            guard.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::shared_ptr<Entry>> deadlines_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<TimeoutScheduler> TimeoutScheduler::shared() {
    static const std::shared_ptr<TimeoutScheduler> scheduler = std::make_shared<TimerThread>();
    return scheduler;
}

struct ManualTimeouts::Entry final : Handle {
    double deadline = 0;
    std::function<void()> fire;
    ManualTimeouts* owner = nullptr;
    void cancel() override {
        std::lock_guard guard(owner->mutex_);
        fire = nullptr;
    }
};

std::shared_ptr<TimeoutScheduler::Handle> ManualTimeouts::schedule(double seconds, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>();
    entry->fire = std::move(fire);
    entry->owner = this;
    std::lock_guard guard(mutex_);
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
            if (due == entries_.end() || (*due)->deadline > target) {
                now_ = target;
                return;
            }
            now_ = std::max(now_, (*due)->deadline);
            fire = std::move((*due)->fire);
            (*due)->fire = nullptr;
            entries_.erase(due);
        }
        fire();
    }
}

double ManualTimeouts::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

std::size_t ManualTimeouts::pending() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->fire != nullptr; }));
}

AudioHardwareWorker::AudioHardwareWorker(std::string label, std::shared_ptr<TimeoutScheduler> timeouts)
    : timeouts_(std::move(timeouts)), queue_(std::move(label)) {}

AudioHardwareWorker& AudioHardwareWorker::microphone() {
    // Never destroyed: an operation may still hang in it when the process ends.
    static AudioHardwareWorker* const worker = new AudioHardwareWorker("corvane.microphone-hardware");
    return *worker;
}

bool AudioHardwareWorker::submitErased(double timeout, std::function<void()> onTimeout,
                                       std::function<void(const std::function<void()>&)> body) {
    {
        std::lock_guard guard(lock_);
        if (busy_) return false;
        busy_ = true;
    }
    std::shared_ptr<TimeoutScheduler::Handle> deadline = timeouts_->schedule(timeout, std::move(onTimeout));
    queue_.async([this, deadline, body = std::move(body)] {
        body([this, &deadline] {
            deadline->cancel();
            std::lock_guard guard(lock_);
            busy_ = false;
        });
    });
    return true;
}

void AudioHardwareWorker::cleanup(std::function<void()> work) { queue_.async(std::move(work)); }

bool AudioHardwareWorker::busy() const {
    std::lock_guard guard(lock_);
    return busy_;
}

}  // namespace corvane
