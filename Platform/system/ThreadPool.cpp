#include "Platform/system/ThreadPool.hpp"

namespace platform {

ThreadPool::ThreadPool(unsigned threads) {
    if (threads < 1) threads = 1;
    running_ = threads;
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
    {
        std::lock_guard l(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: the process-wide timer queue (never destroyed either) and static destructors of other objects
    // may post to it at any time. At exit it stops where a static pool would have been destroyed: its threads finish
    // the queue and end, and later posts are refused.
    static ThreadPool* const pool = new ThreadPool(std::max(2u, std::thread::hardware_concurrency()));
    static const struct StopAtExit {
        ~StopAtExit() { pool->stop(); }
    } stopAtExit;
    return *pool;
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
        if (stopped_) return;  // no thread is left to run it: the job is dropped (after the lock)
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
            if (jobs_.empty()) {
                // The last thread to leave closes the queue: nothing posted after it could ever run.
                if (--running_ == 0) stopped_ = true;
                return;
            }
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

struct SerialQueue::State : std::enable_shared_from_this<State> {
    explicit State(ThreadPool& pool) : pool(pool) {}

    ThreadPool& pool;
    std::mutex mutex;
    std::condition_variable ran;  // signalled after every job and when a runner stops
    std::deque<std::function<void()>> jobs;
    uint64_t posted = 0, finished = 0;
    bool running = false;      // a thread is running the jobs
    std::thread::id runner;    // that thread
    bool pumpQueued = false;   // a pool task is on its way to run them
    const CancellationToken detached;  // never cancelled: jobs do not inherit a poster's token

    // Under the lock: runs jobs until `until` says stop or none is left, then hands what remains to the pool.
    template <class Until>
    void runLocked(std::unique_lock<std::mutex>& l, Until until) {
        running = true;
        runner = std::this_thread::get_id();
        while (!jobs.empty() && !until()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            l.unlock();
            {
                CancellationScope scope(detached);
                try {
                    job();
                } catch (...) {
                    // Nobody waits for a posted job's outcome.
                }
                job = nullptr;
            }
            l.lock();
            ++finished;
            ran.notify_all();
        }
        running = false;
        runner = {};
        ran.notify_all();
        if (!jobs.empty()) schedulePumpLocked();
    }

    void schedulePumpLocked() {
        if (pumpQueued) return;
        pumpQueued = true;
        pool.post([self = shared_from_this()] {
            std::unique_lock l(self->mutex);
            self->pumpQueued = false;
            if (self->running) return;  // that runner hands on whatever it leaves
            self->runLocked(l, [] { return false; });
        });
    }
};

SerialQueue::SerialQueue(ThreadPool& pool) : state_(std::make_shared<State>(pool)) {}

SerialQueue::~SerialQueue() {
    std::lock_guard l(state_->mutex);
    if (!state_->running && !state_->jobs.empty()) state_->schedulePumpLocked();
}

void SerialQueue::post(std::function<void()> job) {
    std::lock_guard l(state_->mutex);
    state_->jobs.push_back(std::move(job));
    ++state_->posted;
    if (!state_->running) state_->schedulePumpLocked();
}

void SerialQueue::postForDrain(std::function<void()> job) {
    std::lock_guard l(state_->mutex);
    state_->jobs.push_back(std::move(job));
    ++state_->posted;
}

void SerialQueue::drain() {
    // A job run here may end the queue's owner, and the queue with it: the drain holds the state itself and never
    // touches the queue again.
    const std::shared_ptr<State> state = state_;
    std::unique_lock l(state->mutex);
    if (state->running && state->runner == std::this_thread::get_id()) return;
    const uint64_t target = state->posted;
    while (state->finished < target) {
        if (!state->running) {
            state->runLocked(l, [&] { return state->finished >= target; });
        } else {
            state->ran.wait(l);
        }
    }
}

}  // namespace platform
