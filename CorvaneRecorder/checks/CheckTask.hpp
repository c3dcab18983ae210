#pragma once
// Sequential checks on the main thread without ever blocking it: a check is a coroutine (`CheckTask<T>`) that runs
// on the main loop and suspends at every wait. Blocking work (the speech processor) runs on a worker through
// `offMain`, and the check resumes on the main loop when it is done; callbacks of other threads resume it the same
// way (`resumeOnMain`). Nothing waits for a worker on the main thread: the loop keeps serving posted work.
//
// A `CheckTask` starts when it is awaited (or handed to `startCheck`); its result or error reaches the awaiting
// coroutine.

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "CorvaneRecorder/host/MainLoop.hpp"
#include "Platform/system/ThreadPool.hpp"

namespace corvane::checks {

/// The main thread's loop in the check modes: runs posted work and timers on the thread that calls `run` until
/// `stop`. Waiting for the next job is the loop itself; no job ever waits for a worker.
class CheckLoop final : public MainLoop {
public:
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> repeating(double interval, std::function<void()> fire) override;
    std::unique_ptr<Timer> singleShot(double delay, std::function<void()> fire) override;

    /// Runs until `stop`; returns the status given to it.
    int run();
    /// Callable from any thread.
    void stop(int status);

private:
    struct TimerState;
    class LoopTimer;
    std::unique_ptr<Timer> schedule(double delay, double interval, std::function<void()> fire);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
    std::deque<std::shared_ptr<TimerState>> timers_;
    std::optional<int> status_;
};

namespace detail {

template <class T>
struct TaskResult {
    std::optional<T> value;
    std::exception_ptr error;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskResult<void> {
    std::exception_ptr error;
    void return_void() {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] CheckTask {
public:
    struct promise_type : detail::TaskResult<T> {
        std::coroutine_handle<> continuation;

        CheckTask get_return_object() { return CheckTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
                const auto next = done.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        void unhandled_exception() { this->error = std::current_exception(); }
    };

    CheckTask(CheckTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    CheckTask& operator=(CheckTask&&) = delete;
    ~CheckTask() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

private:
    explicit CheckTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

/// Starts `task` on the calling (main) thread; `done` gets its error (null on success) when it ends.
void startCheck(CheckTask<void> task, std::function<void(std::exception_ptr)> done);

/// Resumes `handle` on the loop (from any thread).
inline void resumeOnMain(MainLoop& loop, std::coroutine_handle<> handle) {
    loop.post([handle] { handle.resume(); });
}

/// Runs `work` on `worker` and resumes the awaiting check on `loop` with its result or error.
template <class F>
auto offMain(MainLoop& loop, platform::SerialExecutor& worker, F work) {
    using R = std::invoke_result_t<F&>;
    struct Awaiter {
        MainLoop& loop;
        platform::SerialExecutor& worker;
        F work;
        std::shared_ptr<detail::TaskResult<R>> result = std::make_shared<detail::TaskResult<R>>();

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            worker.post([&loop = loop, work = std::move(work), result = result, handle]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                    } else {
                        result->return_value(work());
                    }
                } catch (...) {
                    result->error = std::current_exception();
                }
                resumeOnMain(loop, handle);
            });
        }
        R await_resume() { return result->take(); }
    };
    return Awaiter{loop, worker, std::move(work)};
}

}  // namespace corvane::checks
