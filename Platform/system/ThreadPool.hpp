#pragma once
// The shared worker pool for parallel work. Tasks inherit the submitting thread's current cancellation token.
// Blocking on a pool task from inside another pool task can exhaust the pool: use TaskGroup, whose wait() runs the
// group's not-yet-started tasks on the waiting thread, so nested parallelism never deadlocks.
#include <condition_variable>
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

    // The process-wide pool (one thread per hardware thread, at least 2).
    static ThreadPool& shared();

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
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// A set of tasks run on a pool and awaited together. The first error thrown by a task is rethrown by wait(); the
// other tasks still run to completion (they can observe cancellation through a shared token).
class TaskGroup {
public:
    explicit TaskGroup(ThreadPool& pool = ThreadPool::shared());
    ~TaskGroup();  // waits for started tasks; never throws
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void add(std::function<void()> task);
    void wait();

private:
    struct Shared;
    static void runOne(const std::shared_ptr<Shared>& s);
    ThreadPool& pool_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform
