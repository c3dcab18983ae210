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

struct TaskGroup::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> pending;
    size_t running = 0;
    std::exception_ptr firstError;
};

TaskGroup::TaskGroup(ThreadPool& pool) : pool_(pool), shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
    try {
        wait();
    } catch (...) {
    }
}

void TaskGroup::runOne(const std::shared_ptr<Shared>& s) {
    std::function<void()> task;
    {
        std::lock_guard l(s->mutex);
        if (s->pending.empty()) return;
        task = std::move(s->pending.front());
        s->pending.pop_front();
        ++s->running;
    }
    std::exception_ptr err;
    try {
        task();
    } catch (...) {
        err = std::current_exception();
    }
    {
        std::lock_guard l(s->mutex);
        --s->running;
        if (err && !s->firstError) s->firstError = err;
    }
    s->cv.notify_all();
}

void TaskGroup::add(std::function<void()> task) {
    std::optional<CancellationToken> token;
    if (auto* t = currentCancellationToken()) token = *t;
    {
        std::lock_guard l(shared_->mutex);
        shared_->pending.push_back([task = std::move(task), token] {
            if (token) {
                CancellationScope scope(*token);
                task();
            } else {
                task();
            }
        });
    }
    auto s = shared_;
    pool_.post([s] { runOne(s); });
}

void TaskGroup::wait() {
    // Help: run our own not-yet-started tasks here, then wait for those running elsewhere.
    for (;;) {
        {
            std::lock_guard l(shared_->mutex);
            if (shared_->pending.empty()) break;
        }
        runOne(shared_);
    }
    std::unique_lock l(shared_->mutex);
    shared_->cv.wait(l, [&] { return shared_->pending.empty() && shared_->running == 0; });
    if (shared_->firstError) {
        auto e = shared_->firstError;
        shared_->firstError = nullptr;
        std::rethrow_exception(e);
    }
}

}  // namespace platform
