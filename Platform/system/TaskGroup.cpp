/*
 * Runs tasks on at most limit_ worker threads, and gives each task a slot number below limit_ that
 * no other running task holds. add queues a task and starts a thread when fewer exist than
 * min(limit, running + queued). Workers, waitForFreeSlot and wait all take tasks from the same
 * queue under mutex_ and signal changed_. The first task error, or cancellation of link_, stops
 * new adds and drops what is queued. wait rethrows that error, or throws CancellationError when
 * tasks were dropped.
 */
#include "Platform/system/TaskGroup.hpp"

#include <algorithm>

namespace platform {

TaskGroup::TaskGroup(std::size_t limit, ThreadStarter startThread)
    : limit_(std::max<std::size_t>(1, limit)),
      startThread_(std::move(startThread)),
      link_(CancellationLink::toCurrent()) {
    // Pushes slots from limit_-1 down to 0, so back() hands out 0 first: a limit of 3 gives [2, 1,
    // 0].
    for (std::size_t slot = limit_; slot > 0; --slot) freeSlots_.push_back(slot - 1);
    // Wakes every waiter when the token is cancelled, so that they see the cancellation.
    wake_ = CancellationRegistration(link_.token(), [this] {
        std::lock_guard l(mutex_);
        changed_.notify_all();
    });
}

TaskGroup::~TaskGroup() {
    {
        std::lock_guard l(mutex_);
        closing_ = true;
        // Queued tasks never run; running ones are cancelled through link_ and then joined.
        if (!queue_.empty()) dropped_ = true;
        queue_.clear();
    }
    link_.cancel();
    changed_.notify_all();
    joinAll();
}

void TaskGroup::joinAll() noexcept {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

bool TaskGroup::threadsShortLocked() const {
    // A limit of 4 with 1 task running and 1 queued asks for 2 threads.
    return threads_.size() < std::min(limit_, running_ + queue_.size());
}

void TaskGroup::startThreadIfNeededLocked() {
    if (!threadsShortLocked()) return;
    try {
        auto body = [this] { workerLoop(); };
        threads_.push_back(startThread_ ? startThread_(body) : std::thread(body));
    } catch (...) {
        // Out of threads: the tasks wait for a thread that finishes or for the caller's wait().
    }
}

void TaskGroup::throwIfStoppedLocked() {
    if (firstError_) std::rethrow_exception(firstError_);
    if (link_.isCancelled()) throw CancellationError();
}

void TaskGroup::add(Task task) {
    std::lock_guard l(mutex_);
    throwIfStoppedLocked();
    queue_.push_back(std::move(task));
    startThreadIfNeededLocked();
    changed_.notify_all();
}

bool TaskGroup::takeLocked(Task& task, std::size_t& slot) {
    if (firstError_ || link_.isCancelled()) {
        if (!queue_.empty()) dropped_ = true;
        queue_.clear();
        return false;
    }
    if (queue_.empty() || freeSlots_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    ++running_;
    return true;
}

void TaskGroup::runTaken(Task& task, std::size_t slot) {
    std::exception_ptr error;
    try {
        CancellationScope scope(link_.token());
        task(slot);
    } catch (...) {
        error = std::current_exception();
    }
    task = nullptr;  // what the task captured goes before the group hears it finished
    bool first = false;
    {
        std::lock_guard l(mutex_);
        --running_;
        freeSlots_.push_back(slot);
        // Only the first error is kept; link_ is cancelled after the lock is released, since
        // wake_'s callback takes mutex_.
        if (error && !firstError_) {
            firstError_ = error;
            first = true;
        }
        changed_.notify_all();
    }
    if (first) link_.cancel();
}

void TaskGroup::workerLoop() {
    std::unique_lock l(mutex_);
    for (;;) {
        Task task;
        std::size_t slot = 0;
        if (takeLocked(task, slot)) {
            l.unlock();
            runTaken(task, slot);
            l.lock();
            continue;
        }
        // A worker exits only once the group is closing and nothing can be taken.
        if (closing_) return;
        changed_.wait(l);
    }
}

void TaskGroup::waitForFreeSlot() {
    std::unique_lock l(mutex_);
    for (;;) {
        throwIfStoppedLocked();
        // Returns once queued plus running tasks leave a slot free, e.g. a limit of 2 with one
        // task running and none queued.
        if (queue_.size() + running_ < limit_) return;
        Task task;
        std::size_t slot = 0;
        // Threads that could not start leave the queue to us.
        if (threadsShortLocked() && takeLocked(task, slot)) {
            l.unlock();
            runTaken(task, slot);
            l.lock();
            continue;
        }
        changed_.wait(l);
    }
}

void TaskGroup::wait() {
    std::unique_lock l(mutex_);
    for (;;) {
        Task task;
        std::size_t slot = 0;
        // The caller runs queued tasks itself while it waits.
        if (takeLocked(task, slot)) {
            l.unlock();
            runTaken(task, slot);
            l.lock();
            continue;
        }
        if (queue_.empty() && running_ == 0) break;
        changed_.wait(l);
    }
    if (firstError_) std::rethrow_exception(firstError_);
    if (dropped_) throw CancellationError();
}

void TaskGroup::cancel() { link_.cancel(); }

}  // namespace platform
