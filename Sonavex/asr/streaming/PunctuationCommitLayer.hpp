#pragma once
// Turns a stream of changing partial transcripts into committed text, which only grows, and ghost text, the tail
// that may still change. Text is committed up to the last punctuation mark of a partial transcript, at an end of
// utterance, on request, or (when enabled) once no partial has arrived for a debounce time. Knows nothing of audio.
//
// Thread safety: operations are safe from any thread and run one at a time. Updates reach the callback one at a
// time and in the order the layer's state changed: each is queued, under the layer's lock, on the layer's serial
// queue, which calls the callback without any lock of the layer. The queue runs on the shared pool and owns no thread
// (a thousand layers cost no thread at all): an operation delivers its own update on the calling thread once the
// updates before it are delivered, and a timer's commit is delivered by a pool thread. An operation returns once its
// own update has been delivered, unless it was called from the callback itself (its update then follows the current
// one); the layer going away waits for the updates already queued (a timer's commit included), so drop it without
// holding a lock its callback takes. A callback must be short, as every pool task. The debounce timer is an entry in a timer queue (the process-wide one by default) holding the layer
// only weakly; it is cancelled when superseded and commits only when no operation has moved the layer's timer
// generation since it was started.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Platform/system/Clock.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Platform/system/TimerQueue.hpp"

namespace sonavex {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string character;  // the mark of a punctuation commit (one character); empty for the other kinds

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    std::optional<CommitReason> lastCommitReason;  // absent for a partial without punctuation and for a reset
    double timestamp = 0;                          // wall-clock seconds since the Unix epoch
};

class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `punctuationMarks` are characters (one grapheme each). A negative debounce counts as 0; a NaN or infinite
    // one gives a timer that never fires. The clock stamps updates; the timer queue times the debounce.
    static std::shared_ptr<PunctuationCommitLayer> make(double debounceTimeout, std::set<std::string> punctuationMarks,
                                                        bool commitOnTimeout,
                                                        std::shared_ptr<platform::Clock> clock = platform::systemClockPtr(),
                                                        std::shared_ptr<platform::TimerQueue> timers =
                                                            platform::TimerQueue::shared());
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // The partial text follows the committed text: commits up to and including its last punctuation mark (plus the
    // white space after it, or one blank), or holds it all as ghost text and starts the debounce timer.
    CommitLayerUpdate processPartialText(const std::string& text);
    // Commits the ghost text (reason endOfUtterance / manualCommit); reports an update even with nothing to commit.
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    // Empties both texts and reports an empty update without a reason. Callback and settings stay.
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    std::string committedText() const;
    std::string ghostText() const;
    double lastUpdateTime() const;
    uint64_t debounceGeneration() const;
    // True while a debounce timer is scheduled and not superseded (diagnostics and tests).
    bool hasPendingTimer() const;
    double debounceTimeout() const { return debounceTimeout_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }

private:
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::TimerQueue> timers);
    CommitLayerUpdate commitLocked(CommitReason reason);
    void invalidateDebounceLocked();
    void startDebounceTimerLocked();
    // Runs on the timer queue when the debounce is over.
    void timerFired(uint64_t generation);
    // Queues the update for the callback, when one is set; called under the lock, so the queue holds the updates in
    // state order. An operation delivers it in awaitDelivery(); the timer has the pool deliver it. Its texts hold the
    // whole committed text, so the queue takes the update itself rather than a copy and shares it with the operation:
    // the result is that share, empty (and the update left alone) when no callback is set.
    std::shared_ptr<CommitLayerUpdate> enqueueLocked(CommitLayerUpdate& update, bool byPool = false);
    // Waits (without the lock) until the updates queued so far have been delivered, then gives the operation's own
    // update back: `update` itself, or the queue's share of it when the queue took it. The layer may be gone by then.
    CommitLayerUpdate awaitDelivery(CommitLayerUpdate update, std::shared_ptr<CommitLayerUpdate> queued);
    static std::string totalOf(const std::string& committed, const std::string& ghost);

    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::TimerQueue> timers_;
    platform::SerialQueue deliveries_;  // calls the update callback, one update at a time

    mutable std::mutex mutex_;
    std::string committedText_;
    std::string ghostText_;
    double lastUpdateTime_ = 0;
    std::shared_ptr<platform::TimerQueue::Timer> debounceTask_;
    uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
};

}  // namespace sonavex
