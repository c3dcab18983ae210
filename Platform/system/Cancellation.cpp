#include "Platform/system/Cancellation.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> handlers;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::vector<std::function<void()>> toRun;
    {
        std::lock_guard l(state_->mutex);
        if (state_->cancelled.exchange(true)) return;
        for (auto& [id, fn] : state_->handlers) toRun.push_back(std::move(fn));
        state_->handlers.clear();
    }
    state_->cv.notify_all();
    for (auto& fn : toRun) fn();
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
        if (!state_->cancelled) {
            uint64_t id = state_->nextId++;
            state_->handlers.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void CancellationToken::removeHandler(uint64_t id) const {
    std::lock_guard l(state_->mutex);
    state_->handlers.erase(id);
}

namespace {
thread_local const CancellationToken* tlsCurrent = nullptr;
}

const CancellationToken* currentCancellationToken() { return tlsCurrent; }

void checkCancellation() {
    if (tlsCurrent) tlsCurrent->throwIfCancelled();
}

bool isCurrentTaskCancelled() { return tlsCurrent && tlsCurrent->isCancelled(); }

CancellationScope::CancellationScope(CancellationToken token) : token_(std::move(token)), previous_(tlsCurrent) {
    tlsCurrent = &token_;
}

CancellationScope::~CancellationScope() { tlsCurrent = previous_; }

}  // namespace platform
