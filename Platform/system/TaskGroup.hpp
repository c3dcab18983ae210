#pragma once
// A bounded group of tasks awaited together. At most `limit` tasks run at once, each on a thread of the group's own
// (never on the shared pool, so tasks may block on I/O or start groups of their own without starving anyone). Tasks
// start in the order they were added. Each running task holds a slot in 0..limit-1 that no other running task
// holds, so a slot can index per-worker resources.
//
// The group runs under its own token, linked to the creating thread's current token: the caller's cancellation
// reaches every task, and the first task that throws cancels the others and drops those not yet started. wait()
// joins every thread and rethrows that first error (CancellationError when the caller cancelled and tasks were
// dropped). The destructor cancels and joins on every path, so an exception anywhere in the caller (including while
// the group starts its threads) never leaves a thread running over destroyed state.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/system/Cancellation.hpp"

namespace platform {

class TaskGroup {
public:
    using Task = std::function<void(std::size_t slot)>;
    // Starts one of the group's threads; the default makes a std::thread. Tests inject failures here.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // A limit below 1 counts as 1.
    explicit TaskGroup(std::size_t limit, ThreadStarter startThread = {});
    ~TaskGroup();  // cancels what is left and joins; never throws
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues a task. Throws the first error (or CancellationError) once the group has stopped.
    void add(Task task);
    void add(std::function<void()> task) {
        add(Task([task = std::move(task)](std::size_t) { task(); }));
    }
    // Blocks until fewer than `limit` tasks are queued or running, for callers that prepare work lazily (each task's
    // input is made only when it can start). Throws like add() once the group has stopped.
    void waitForFreeSlot();
    // Waits for every task, running queued ones on the calling thread when a slot is free, and rethrows the first
    // error. The group can take new tasks afterwards.
    void wait();
    // Cancels every task; wait() then throws CancellationError unless a task failed first.
    void cancel();

    // The token the tasks run under.
    const CancellationToken& token() const { return link_.token(); }
    std::size_t limit() const { return limit_; }

private:
    // Starts a thread when fewer run than the queued and running tasks need. A thread that cannot start is not
    // an error: the waiting caller runs the tasks itself.
    void startThreadIfNeededLocked();
    bool threadsShortLocked() const;
    void workerLoop();
    // Takes the next queued task and a free slot; false when there is nothing to run or no free slot.
    bool takeLocked(Task& task, std::size_t& slot);
    void runTaken(Task& task, std::size_t slot);
    void throwIfStoppedLocked();
    void joinAll() noexcept;

    const std::size_t limit_;
    ThreadStarter startThread_;
    CancellationLink link_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task> queue_;
    std::vector<std::size_t> freeSlots_;
    std::size_t running_ = 0;
    bool closing_ = false;
    bool dropped_ = false;
    std::exception_ptr firstError_;
    std::vector<std::thread> threads_;
    // Declared last: its handler wakes the waiters above, so it goes first.
    CancellationRegistration wake_;
};

}  // namespace platform
