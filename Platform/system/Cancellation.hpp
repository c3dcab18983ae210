#pragma once
// Cooperative cancellation. A CancellationToken is a cheap shared handle: copies observe the same state. Code checks
// it at its documented points and throws CancellationError. A thread may also run under a "current" token
// (CancellationScope), which ThreadPool tasks inherit from the thread that submitted them; checkCancellation() reads it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Platform/system/Error.hpp"

namespace platform {

class CancellationToken {
public:
    CancellationToken();
    void cancel() const;
    bool isCancelled() const;
    void throwIfCancelled() const;
    // Blocks until the deadline or until cancelled, whichever comes first.
    void waitUntil(std::chrono::steady_clock::time_point deadline) const;
    // Runs `fn` once when cancelled (at once when already cancelled). Returns an id for removeHandler().
    uint64_t onCancel(std::function<void()> fn) const;
    void removeHandler(uint64_t id) const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The token of the running task, if any.
const CancellationToken* currentCancellationToken();
// Throws CancellationError when the current token fired.
void checkCancellation();
bool isCurrentTaskCancelled();

class CancellationScope {
public:
    explicit CancellationScope(CancellationToken token);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    CancellationToken token_;
    const CancellationToken* previous_;
};

}  // namespace platform
