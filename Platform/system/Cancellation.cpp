/*
 * A token's copies share one State. cancel() sets the flag once, wakes waitUntil() and then drains
 * the handler map in id order, one handler at a time outside the mutex. onCancel() and
 * removeHandler() take the same mutex, so each handler is either stored and later run by cancel()
 * or run at once by onCancel(). CancellationRegistration ties one handler's removal to an object's
 * lifetime. CancellationLink uses one to pass a parent's cancellation to its own token, and
 * CancellationScope sets the thread-local pointer that the free functions read.
 */
#include "Platform/system/Cancellation.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> handlers;
    // The handler cancel() is running right now (0: none) and the thread running it.
    uint64_t runningId = 0;
    std::thread::id runner;
    std::condition_variable handlerDone;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    {
        std::lock_guard l(state_->mutex);
        // Exchanging under the mutex lets only the first call go on; later calls from any thread
        // return before running any handler, possibly while the first is still draining.
        if (state_->cancelled.exchange(true)) return;
        state_->runner = std::this_thread::get_id();
    }
    state_->cv.notify_all();
    // Handlers run one at a time outside the lock; removeHandler() waits for the one that is running.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard l(state_->mutex);
            // Cleared before each pick, so a removeHandler() waiting on the handler that just ran
            // is released by the notify below.
            state_->runningId = 0;
            if (state_->handlers.empty()) break;
            auto first = state_->handlers.begin();
            state_->runningId = first->first;
            fn = std::move(first->second);
            state_->handlers.erase(first);
        }
        state_->handlerDone.notify_all();
        // Runs without the lock so a handler may call onCancel(), which runs the new handler at
        // once since the flag is set, or removeHandler() without deadlocking.
        fn();
    }
    state_->handlerDone.notify_all();
}

bool CancellationToken::isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

void CancellationToken::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock l(state_->mutex);
    state_->cv.wait_until(l, deadline, [&] { return state_->cancelled.load(); });
}

uint64_t CancellationToken::onCancel(std::function<void()> fn) const {
    {
        std::lock_guard l(state_->mutex);
        // Checked under the mutex that cancel() sets the flag under, so no handler is stored once
        // cancel() has begun draining.
        if (!state_->cancelled) {
            uint64_t id = state_->nextId++;
            state_->handlers.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    // 0 marks a handler that has already run; removeHandler(0) erases nothing and returns at once.
    return 0;
}

void CancellationToken::removeHandler(uint64_t id) const {
    std::unique_lock l(state_->mutex);
    state_->handlers.erase(id);
    // On the thread running cancel(), waiting for the running handler would wait on itself, so a
    // handler that removes itself or another returns at once.
    if (id == 0 || state_->runner == std::this_thread::get_id()) return;
    state_->handlerDone.wait(l, [&] { return state_->runningId != id; });
}

CancellationRegistration::CancellationRegistration(const CancellationToken* token, std::function<void()> handler) {
    if (!token) return;
    token_ = *token;
    id_ = token_->onCancel(std::move(handler));
}

CancellationRegistration::~CancellationRegistration() { release(); }

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : token_(std::move(other.token_)), id_(std::exchange(other.id_, 0)) {
    // The moved optional still holds a token, so it is emptied here to keep the moved-from
    // destructor from removing the handler.
    other.token_.reset();
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        // Removes this object's own handler first, waiting for it if another thread is running it.
        release();
        token_ = std::move(other.token_);
        id_ = std::exchange(other.id_, 0);
        other.token_.reset();
    }
    return *this;
}

void CancellationRegistration::release() noexcept {
    if (token_ && id_) token_->removeHandler(id_);
    token_.reset();
    id_ = 0;
}

CancellationLink::CancellationLink(const CancellationToken* parent)
    : link_(parent, [child = child_] { child.cancel(); }) {}

namespace {
thread_local const CancellationToken* tlsCurrent = nullptr;
}

const CancellationToken* currentCancellationToken() { return tlsCurrent; }

void checkCancellation() {
    if (tlsCurrent) tlsCurrent->throwIfCancelled();
}

bool isCurrentTaskCancelled() { return tlsCurrent && tlsCurrent->isCancelled(); }

CancellationScope::CancellationScope(CancellationToken token) : token_(std::move(token)), previous_(tlsCurrent) {
    // Points at the member copy, valid while the scope lives; scopes ended in reverse order of
    // creation restore each earlier token in turn.
    tlsCurrent = &token_;
}

CancellationScope::~CancellationScope() { tlsCurrent = previous_; }

}  // namespace platform
