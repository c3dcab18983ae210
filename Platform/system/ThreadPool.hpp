#pragma once
// The shared worker pool for short parallel work. Tasks inherit the submitting thread's current cancellation token.
// Blocking on a pool task from inside another pool task can exhaust the pool: fan-out that blocks or waits belongs
// in a TaskGroup (Platform/system/TaskGroup.hpp), which runs on threads of its own.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/system/Cancellation.hpp"

namespace platform {

class ThreadPool {
public:
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool (one thread per hardware thread, at least 2). It is never destroyed; at process exit it
    // stops (its threads run what is queued and end) and refuses the jobs posted after that.
    static ThreadPool& shared();

    // Queues the job. Once the pool has stopped (its destructor ran, or the shared pool at exit) the job is dropped
    // unrun: a submitted task's future then reports a broken promise.
    void post(std::function<void()> job);

    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        post([task] { (*task)(); });
        return fut;
    }

    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

private:
    void run();
    // Lets the threads finish the queue (jobs they post meanwhile included), joins them, then refuses posts.
    void stop();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    unsigned running_ = 0;  // threads not yet ended
    bool stopped_ = false;  // every thread has ended: posts are refused
    std::vector<std::thread> workers_;
};

// Runs jobs one after another, in the order posted, on a thread of its own, so a slow job holds up only its own
// queue and never a worker of the shared pool. Jobs run without a current cancellation token (they do not inherit
// the poster's) and their exceptions are dropped. Jobs still queued when the executor goes away are run by its
// thread, which then ends; the destructor does not wait for them.
class SerialExecutor {
public:
    SerialExecutor();
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> job);
    // Blocks until every job posted before the call has run. Called from one of the executor's own jobs it returns
    // at once (those jobs run after the current one). Never call it while holding a lock that a job may take.
    void drain();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs jobs one after another, in the order posted, on the threads of a pool: a queue costs no thread of its own, so
// thousands of them (one per stream, say) share the pool's few. A thread that waits for the queue in drain() while
// no job of it is running runs the waiting jobs itself instead of handing them over. Jobs run without a current
// cancellation token and their exceptions are dropped. Like every pool task, a job must not block for long. Jobs
// still queued when the queue goes away still run, on the pool; the destructor does not wait for them.
class SerialQueue {
public:
    explicit SerialQueue(ThreadPool& pool = ThreadPool::shared());
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues the job and has the pool run it, unless a drain() runs it first.
    void post(std::function<void()> job);
    // Queues the job for the caller's own drain(), which must follow: no pool thread is woken for it.
    void postForDrain(std::function<void()> job);
    // Blocks until every job posted before the call has run, running them on the calling thread when no other thread
    // is. Called from one of the queue's own jobs it returns at once (those jobs run after the current one). A job it
    // runs may destroy the queue (by ending its owner): the jobs posted before the call still run.
    void drain();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
