#pragma once
// Blocking calls into the sound server (opening and closing a microphone stream, reading the device list) run here,
// one at a time, on a thread of their own, and answer their caller within a time-out whether or not the call has
// returned. A worker takes a new operation only once the previous one has returned, so a hung server leads to
// refused submissions rather than to a growing pile of blocked threads. Callers are never blocked: `submit` says
// at once whether the operation was accepted, and the result arrives later through the completion.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/system/ThreadPool.hpp"
#include "Platform/system/TimerQueue.hpp"

namespace corvane {

/// A serial executor whose thread carries `label` (its last 15 bytes, which tell the labels apart) for debuggers and
/// `top -H`.
std::shared_ptr<platform::SerialExecutor> makeLabelledExecutor(const std::string& label);

class AudioHardwareWorker {
public:
    explicit AudioHardwareWorker(std::string label,
                                 std::shared_ptr<platform::TimerQueue> timeouts = platform::TimerQueue::shared());
    /// Lets the work already queued finish first (from a job of its own, it returns at once).
    ~AudioHardwareWorker();
    AudioHardwareWorker(const AudioHardwareWorker&) = delete;
    AudioHardwareWorker& operator=(const AudioHardwareWorker&) = delete;

    /// The process-wide worker of every microphone operation, "corvane.microphone-hardware". It outlives meetings,
    /// so an operation that hangs in one meeting still holds it when the next one starts.
    static AudioHardwareWorker& microphone();

    /// Queues `operation` unless the worker is busy (then returns false and calls nothing). `completion` runs
    /// exactly once: with the operation's value on the worker's thread when the operation returns first, or with
    /// nothing on the timer queue's thread when `timeout` seconds pass first. The worker stays busy until the operation
    /// returns, however long that takes. An operation that throws counts as one that gave no value.
    template <class T>
    bool submit(double timeout, std::function<T()> operation, std::function<void(std::optional<T>)> completion) {
        struct Result {
            std::mutex lock;
            std::function<void(std::optional<T>)> completion;
            // Takes the completion under the lock and calls it after releasing it, so it runs exactly once.
            void finish(std::optional<T> value) {
                std::function<void(std::optional<T>)> taken;
                {
                    std::lock_guard guard(lock);
                    taken.swap(completion);
                }
                if (taken) taken(std::move(value));
            }
        };
        auto result = std::make_shared<Result>();
        result->completion = std::move(completion);
        return submitErased(
            timeout, [result] { result->finish(std::nullopt); },
            [result, operation = std::move(operation)](const std::function<void()>& operationReturned) {
                std::optional<T> value;
                try {
                    value = operation();
                } catch (...) {
                }
                operationReturned();
                result->finish(std::move(value));
            });
    }

    /// Queues `work` behind everything already queued (including an operation that hangs) and returns at once: no
    /// time-out, no completion, no check of `busy`.
    void cleanup(std::function<void()> work);

    bool busy() const;
    const std::string& label() const { return label_; }

private:
    // `body` runs the operation, then calls the given callback (which cancels the time-out and clears `busy`)
    // before it delivers the value.
    bool submitErased(double timeout, std::function<void()> onTimeout,
                      std::function<void(const std::function<void()>&)> body);

    const std::string label_;
    mutable std::mutex lock_;
    bool busy_ = false;
    std::shared_ptr<platform::TimerQueue> timeouts_;
    std::shared_ptr<platform::SerialExecutor> queue_;
};

}  // namespace corvane
