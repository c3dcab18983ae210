#pragma once
// The one thread-safe stream of results: a producer yields values and finishes (normally or with an error); a
// consumer reads them in order with next(). Buffering is unbounded unless a newest-N or oldest-N limit is given.
// onTermination runs once, when the stream finishes or the consumer cancels it.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

enum class TerminationReason { finished, cancelled };

template <class T>
class Channel {
public:
    enum class Buffering { unbounded, bufferingNewest, bufferingOldest };

    explicit Channel(Buffering policy = Buffering::unbounded, size_t limit = 0) : policy_(policy), limit_(limit) {}

    // Producer side. Returns false (and drops the value) once the stream has ended.
    bool yield(T value) {
        {
            std::lock_guard l(mutex_);
            if (ended_) return false;
            if (policy_ == Buffering::bufferingNewest && limit_ == 0) return true;
            if (policy_ == Buffering::bufferingOldest && buffer_.size() >= limit_) return true;
            buffer_.push_back(std::move(value));
            if (policy_ == Buffering::bufferingNewest && buffer_.size() > limit_) buffer_.pop_front();
        }
        cv_.notify_all();
        return true;
    }
    void finish() { end(nullptr, TerminationReason::finished); }
    void finish(std::exception_ptr error) { end(std::move(error), TerminationReason::finished); }

    // Consumer side. Blocks for the next value; nullopt at the normal end; rethrows the finishing error.
    std::optional<T> next() {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return !buffer_.empty() || ended_; });
        return take(l);
    }
    // Like next() but does not block: nullopt when nothing is buffered yet (check isFinished()).
    std::optional<T> tryNext() {
        std::unique_lock l(mutex_);
        if (buffer_.empty() && !ended_) return std::nullopt;
        return take(l);
    }
    // The consumer stops listening: buffered values are dropped and onTermination runs with `cancelled`.
    void cancel() { end(nullptr, TerminationReason::cancelled, true); }

    void onTermination(std::function<void(TerminationReason)> fn) {
        std::unique_lock l(mutex_);
        if (terminated_) {
            auto reason = reason_;
            l.unlock();
            fn(reason);
            return;
        }
        onTermination_ = std::move(fn);
    }

    bool isFinished() const {
        std::lock_guard l(mutex_);
        return ended_;
    }

    // Drains everything until the end (tests and simple consumers).
    std::vector<T> collect() {
        std::vector<T> out;
        while (auto v = next()) out.push_back(std::move(*v));
        return out;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (!buffer_.empty()) {
            T v = std::move(buffer_.front());
            buffer_.pop_front();
            return v;
        }
        if (error_) {
            auto e = error_;
            error_ = nullptr;  // the error is delivered once; afterwards the stream reads as ended
            std::rethrow_exception(e);
        }
        return std::nullopt;
    }

    void end(std::exception_ptr error, TerminationReason reason, bool dropBuffer = false) {
        std::function<void(TerminationReason)> fn;
        {
            std::lock_guard l(mutex_);
            if (ended_) return;
            ended_ = true;
            terminated_ = true;
            reason_ = reason;
            error_ = std::move(error);
            if (dropBuffer) buffer_.clear();
            fn = std::move(onTermination_);
            onTermination_ = nullptr;
        }
        cv_.notify_all();
        if (fn) fn(reason);
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> buffer_;
    Buffering policy_;
    size_t limit_;
    bool ended_ = false;
    bool terminated_ = false;
    TerminationReason reason_ = TerminationReason::finished;
    std::exception_ptr error_;
    std::function<void(TerminationReason)> onTermination_;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace platform
