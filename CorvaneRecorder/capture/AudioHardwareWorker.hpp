#pragma once
// Blocking calls into the sound server (opening and closing a microphone stream, reading the device list) run here,
// one at a time, on a thread of their own, and answer their caller within a time-out whether or not the call has
// returned. A worker takes a new operation only once the previous one has returned, so a hung server leads to
// refused submissions rather than to a growing pile of blocked threads. Callers are never blocked: `submit` says
// at once whether the operation was accepted, and the result arrives later through the completion.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane {

/// A thread of its own running queued work one item at a time, in submission order. The destructor lets queued
/// work finish and joins the thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Queues `work` and returns at once. An exception escaping `work` is dropped.
    void async(std::function<void()> work);
    const std::string& label() const { return label_; }

private:
    // Shared with the thread, which may outlive the queue when the last owner lets go from queued work.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> work;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state);
    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

/// Fires single-shot deadlines. The production scheduler is one timer thread shared by the whole process; tests
/// use `ManualTimeouts`, whose time moves only when told to.
class TimeoutScheduler {
public:
    /// A scheduled deadline; `cancel` keeps it from firing (one already firing finishes).
    class Handle {
    public:
        virtual ~Handle() = default;
        virtual void cancel() = 0;
    };

    virtual ~TimeoutScheduler() = default;
    /// Calls `fire` once, `seconds` from now, on the scheduler's thread. Fired callbacks must be short.
    virtual std::shared_ptr<Handle> schedule(double seconds, std::function<void()> fire) = 0;

    /// The process-wide timer thread.
    static std::shared_ptr<TimeoutScheduler> shared();
};

/// A scheduler for tests: `advance` moves its time and fires what has come due, in deadline order, on the calling
/// thread.
class ManualTimeouts final : public TimeoutScheduler {
public:
    std::shared_ptr<Handle> schedule(double seconds, std::function<void()> fire) override;
    void advance(double seconds);
    double now() const;
    /// Deadlines scheduled and neither fired nor cancelled.
    std::size_t pending() const;

private:
    struct Entry;
    mutable std::mutex mutex_;
    double now_ = 0;
    std::deque<std::shared_ptr<Entry>> entries_;
};

class AudioHardwareWorker {
public:
    explicit AudioHardwareWorker(std::string label,
                                 std::shared_ptr<TimeoutScheduler> timeouts = TimeoutScheduler::shared());
    AudioHardwareWorker(const AudioHardwareWorker&) = delete;
    AudioHardwareWorker& operator=(const AudioHardwareWorker&) = delete;

    /// The process-wide worker of every microphone operation, "corvane.microphone-hardware". It outlives meetings,
    /// so an operation that hangs in one meeting still holds it when the next one starts.
    static AudioHardwareWorker& microphone();

    /// Queues `operation` unless the worker is busy (then returns false and calls nothing). `completion` runs
    /// exactly once: with the operation's value on the worker's thread when the operation returns first, or with
    /// nothing on the timer thread when `timeout` seconds pass first. The worker stays busy until the operation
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
    const std::string& label() const { return queue_.label(); }

private:
    // `body` runs the operation, then calls the given callback (which cancels the time-out and clears `busy`)
    // before it delivers the value.
    bool submitErased(double timeout, std::function<void()> onTimeout,
                      std::function<void(const std::function<void()>&)> body);

    mutable std::mutex lock_;
    bool busy_ = false;
    std::shared_ptr<TimeoutScheduler> timeouts_;
    SerialQueue queue_;
};

}  // namespace corvane
