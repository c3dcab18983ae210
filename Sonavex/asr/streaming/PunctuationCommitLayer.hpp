#pragma once
// Turns a stream of changing partial transcripts into committed text, which only grows, and ghost text, the tail
// that may still change. Text is committed up to the last punctuation mark of a partial transcript, at an end of
// utterance, on request, or (when enabled) once no partial has arrived for a debounce time. Knows nothing of audio.
//
// Thread safety: operations are safe from any thread and run one at a time. The update callback is called after the
// layer's lock is released, so it may call back into the layer. The debounce timer runs on a thread of its own,
// sleeps on the layer's Sleeper (cancelled when superseded), holds the layer only weakly and commits only when no
// operation has moved the layer's timer generation since it was started.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Clock.hpp"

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
    // one gives a timer that never fires. The clock stamps updates; the sleeper times the debounce.
    static std::shared_ptr<PunctuationCommitLayer> make(double debounceTimeout, std::set<std::string> punctuationMarks,
                                                        bool commitOnTimeout,
                                                        std::shared_ptr<platform::Clock> clock = platform::systemClockPtr(),
                                                        std::shared_ptr<platform::Sleeper> sleeper =
                                                            platform::systemSleeperPtr());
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
    // Timer threads that have not ended yet (superseded ones included), for diagnostics and tests.
    size_t activeTimerThreads() const;
    double debounceTimeout() const { return debounceTimeout_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }

private:
    struct Timer {
        std::thread thread;
        std::shared_ptr<platform::CancellationToken> token;
        std::shared_ptr<std::atomic<bool>> done;
    };

    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::Sleeper> sleeper);
    CommitLayerUpdate commitLocked(CommitReason reason);
    void invalidateDebounceLocked();
    void startDebounceTimerLocked();
    // Runs on the timer's thread when its sleep is over.
    void timerFired(uint64_t generation);
    void deliver(const CommitLayerUpdate& update);
    static std::string totalOf(const std::string& committed, const std::string& ghost);

    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::Sleeper> sleeper_;

    mutable std::mutex mutex_;
    std::string committedText_;
    std::string ghostText_;
    double lastUpdateTime_ = 0;
    std::optional<Timer> debounceTask_;
    std::vector<Timer> finishedTimers_;  // superseded timers, joined once they have ended
    uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
};

}  // namespace sonavex
