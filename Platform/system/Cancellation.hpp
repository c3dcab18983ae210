#pragma once
// Cooperative cancellation. A CancellationToken is a cheap shared handle: copies observe the same state. Code checks
// it at its documented points and throws CancellationError. A thread may also run under a "current" token
// (CancellationScope), which ThreadPool tasks inherit from the thread that submitted them; checkCancellation() reads it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
    // Runs `fn` once when cancelled (at once when already cancelled). Returns an id for removeHandler(). Prefer
    // CancellationRegistration, which removes the handler on every way out.
    uint64_t onCancel(std::function<void()> fn) const;
    // Once this returns, the handler will not run, and is not running on another thread (a handler that removes
    // itself while running returns at once).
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

// A handler on a token for the registration's lifetime: it runs once if the token is cancelled while the
// registration lives (at once when already cancelled), and never after the destructor returned. No token: nothing.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(const CancellationToken* token, std::function<void()> handler);
    CancellationRegistration(const CancellationToken& token, std::function<void()> handler)
        : CancellationRegistration(&token, std::move(handler)) {}
    ~CancellationRegistration();
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;

private:
    void release() noexcept;
    std::optional<CancellationToken> token_;
    uint64_t id_ = 0;
};

// A child token that is cancelled when its parent is (and may be cancelled alone). The link is undone when the
// object goes away, so a long-lived parent does not collect handlers of finished work. No parent: a plain token.
class CancellationLink {
public:
    explicit CancellationLink(const CancellationToken* parent);
    explicit CancellationLink(const CancellationToken& parent) : CancellationLink(&parent) {}
    // Linked to the calling thread's current token, if any.
    static CancellationLink toCurrent() { return CancellationLink(currentCancellationToken()); }

    const CancellationToken& token() const { return child_; }
    void cancel() const { child_.cancel(); }
    bool isCancelled() const { return child_.isCancelled(); }

private:
    CancellationToken child_;
    CancellationRegistration link_;
};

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
