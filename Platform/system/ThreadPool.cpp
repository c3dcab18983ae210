#include "Platform/system/ThreadPool.hpp"

namespace platform {

ThreadPool::ThreadPool(unsigned threads) {
    if (threads < 1) threads = 1;
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

void ThreadPool::post(std::function<void()> job) {
    std::optional<CancellationToken> token;
    if (auto* t = currentCancellationToken()) token = *t;
    auto wrapped = [job = std::move(job), token]() mutable {
        if (token) {
            CancellationScope scope(*token);
            job();
        } else {
            job();
        }
    };
    {
        std::lock_guard l(mutex_);
        jobs_.push_back(std::move(wrapped));
    }
    cv_.notify_one();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock l(mutex_);
            cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

struct SerialExecutor::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable ran;  // signalled after every job
    std::deque<std::function<void()>> jobs;
    uint64_t posted = 0, finished = 0;
    std::thread::id worker;
    bool started = false;
    bool closed = false;

    static void run(const std::shared_ptr<State>& self) {
        std::unique_lock l(self->mutex);
        self->worker = std::this_thread::get_id();
        for (;;) {
            self->cv.wait(l, [&] { return self->closed || !self->jobs.empty(); });
            if (self->jobs.empty()) return;
            auto job = std::move(self->jobs.front());
            self->jobs.pop_front();
            l.unlock();
            try {
                job();
            } catch (...) {
                // Nobody waits for a posted job's outcome.
            }
            job = nullptr;
            l.lock();
            ++self->finished;
            self->ran.notify_all();
        }
    }
};

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>()) {}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard l(state_->mutex);
        state_->closed = true;
    }
    state_->cv.notify_all();
}

void SerialExecutor::post(std::function<void()> job) {
    std::unique_lock l(state_->mutex);
    state_->jobs.push_back(std::move(job));
    ++state_->posted;
    if (!state_->started) {
        // The thread owns the state, so it may outlive the executor while it finishes the queue.
        std::thread(&State::run, state_).detach();
        state_->started = true;
    }
    l.unlock();
    state_->cv.notify_one();
}

void SerialExecutor::drain() {
    std::unique_lock l(state_->mutex);
    if (state_->worker == std::this_thread::get_id()) return;
    const uint64_t target = state_->posted;
    state_->ran.wait(l, [&] { return state_->finished >= target; });
}

}  // namespace platform
