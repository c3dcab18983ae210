#include "Sonavex/asr/streaming/PunctuationCommitLayer.hpp"

#include <cmath>

#include "Platform/system/Error.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace {

bool isWhitespaceCharacter(const std::string& character) {
    const auto scalars = platform::text::scalars(character);
    return !scalars.empty() && platform::text::isWhitespace(scalars.front());
}

std::set<std::string> normalised(const std::set<std::string>& marks) {
    std::set<std::string> out;
    for (const auto& mark : marks) out.insert(platform::text::nfc(mark));
    return out;
}

// The debounce as the timer sleeps it: whole nanoseconds; negative counts as 0, NaN and infinity never fire.
std::optional<double> sleepSeconds(double timeout) {
    if (!std::isfinite(timeout)) return std::nullopt;
    if (timeout <= 0) return 0.0;
    return std::trunc(timeout * 1e9) / 1e9;
}

}  // namespace

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::make(double debounceTimeout,
                                                                     std::set<std::string> punctuationMarks,
                                                                     bool commitOnTimeout,
                                                                     std::shared_ptr<platform::Clock> clock,
                                                                     std::shared_ptr<platform::Sleeper> sleeper) {
    return std::shared_ptr<PunctuationCommitLayer>(new PunctuationCommitLayer(
        debounceTimeout, std::move(punctuationMarks), commitOnTimeout, std::move(clock), std::move(sleeper)));
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, std::shared_ptr<platform::Clock> clock,
                                               std::shared_ptr<platform::Sleeper> sleeper)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(normalised(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(clock ? std::move(clock) : platform::systemClockPtr()),
      sleeper_(sleeper ? std::move(sleeper) : platform::systemSleeperPtr()) {
    lastUpdateTime_ = clock_->wallSeconds();
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    // Only timer threads can still reach the layer (weakly); the last owner may be one of them.
    std::vector<Timer> timers = std::move(finishedTimers_);
    if (debounceTask_) timers.push_back(std::move(*debounceTask_));
    for (auto& timer : timers) timer.token->cancel();
    for (auto& timer : timers) {
        if (!timer.thread.joinable()) continue;
        if (timer.thread.get_id() == std::this_thread::get_id()) {
            timer.thread.detach();
        } else {
            timer.thread.join();
        }
    }
}

std::string PunctuationCommitLayer::totalOf(const std::string& committed, const std::string& ghost) {
    if (committed.empty()) return ghost;
    if (ghost.empty()) return committed;
    return committed + ghost;
}

void PunctuationCommitLayer::deliver(const CommitLayerUpdate& update) {
    UpdateCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = updateCallback_;
    }
    if (callback) callback(update);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        invalidateDebounceLocked();
        const double now = clock_->wallSeconds();
        lastUpdateTime_ = now;
        const auto characters = platform::text::graphemes(text);
        std::optional<size_t> mark;
        for (size_t i = characters.size(); i-- > 0;) {
            if (punctuationMarks_.count(platform::text::nfc(characters[i]))) {
                mark = i;
                break;
            }
        }
        if (mark) {
            std::string head;
            for (size_t i = 0; i <= *mark; ++i) head += characters[i];
            size_t next = *mark + 1;
            std::string separator;
            while (next < characters.size() && isWhitespaceCharacter(characters[next])) separator += characters[next++];
            if (separator.empty()) separator = " ";
            std::string rest;
            for (size_t i = next; i < characters.size(); ++i) rest += characters[i];
            committedText_ += head;
            committedText_ += separator;
            ghostText_ = std::move(rest);
            update = {committedText_, ghostText_, totalOf(committedText_, ghostText_),
                      CommitReason::punctuation(characters[*mark]), now};
        } else {
            ghostText_ = text;
            startDebounceTimerLocked();
            update = {committedText_, ghostText_, totalOf(committedText_, ghostText_), std::nullopt, now};
        }
    }
    deliver(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::commitLocked(CommitReason reason) {
    if (!ghostText_.empty()) {
        if (!committedText_.empty()) {
            const auto characters = platform::text::graphemes(committedText_);
            if (!isWhitespaceCharacter(characters.back())) committedText_ += " ";
        }
        committedText_ += ghostText_;
        ghostText_.clear();
    }
    return {committedText_, std::string(), committedText_, std::move(reason), clock_->wallSeconds()};
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        invalidateDebounceLocked();
        lastUpdateTime_ = clock_->wallSeconds();
        update = commitLocked(CommitReason::endOfUtterance());
    }
    deliver(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        invalidateDebounceLocked();
        lastUpdateTime_ = clock_->wallSeconds();
        update = commitLocked(CommitReason::manualCommit());
    }
    deliver(update);
    return update;
}

void PunctuationCommitLayer::reset() {
    CommitLayerUpdate update;
    {
        std::lock_guard lock(mutex_);
        invalidateDebounceLocked();
        committedText_.clear();
        ghostText_.clear();
        lastUpdateTime_ = clock_->wallSeconds();
        update = {{}, {}, {}, std::nullopt, lastUpdateTime_};
    }
    deliver(update);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

void PunctuationCommitLayer::invalidateDebounceLocked() {
    if (debounceTask_) {
        debounceTask_->token->cancel();
        finishedTimers_.push_back(std::move(*debounceTask_));
        debounceTask_.reset();
    }
    // Join the superseded timers that have already ended; the others end soon (their sleep is cancelled).
    for (auto it = finishedTimers_.begin(); it != finishedTimers_.end();) {
        if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
            if (it->thread.joinable()) it->thread.join();
            it = finishedTimers_.erase(it);
        } else {
            ++it;
        }
    }
    ++debounceGeneration_;
}

void PunctuationCommitLayer::startDebounceTimerLocked() {
    invalidateDebounceLocked();
    const auto seconds = sleepSeconds(debounceTimeout_);
    if (!seconds) return;  // a timer that never fires needs no thread
    const uint64_t generation = debounceGeneration_;
    Timer timer;
    timer.token = std::make_shared<platform::CancellationToken>();
    timer.done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<PunctuationCommitLayer> weak = weak_from_this();
    timer.thread = std::thread([weak, sleeper = sleeper_, seconds = *seconds, commit = commitOnTimeout_, generation,
                                token = timer.token, done = timer.done] {
        try {
            sleeper->sleep(seconds, token.get());
        } catch (const platform::CancellationError&) {
            // A cancelled sleep simply ends.
        } catch (...) {
            done->store(true);
            return;
        }
        if (!token->isCancelled() && commit) {
            if (auto layer = weak.lock()) {
                if (!token->isCancelled()) layer->timerFired(generation);
            }
        }
        done->store(true);
    });
    debounceTask_ = std::move(timer);
}

void PunctuationCommitLayer::timerFired(uint64_t generation) {
    std::optional<CommitLayerUpdate> update;
    {
        std::lock_guard lock(mutex_);
        if (debounceGeneration_ != generation || ghostText_.empty()) return;
        update = commitLocked(CommitReason::debounceTimeout());
    }
    deliver(*update);
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(mutex_);
    return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(mutex_);
    return ghostText_;
}

double PunctuationCommitLayer::lastUpdateTime() const {
    std::lock_guard lock(mutex_);
    return lastUpdateTime_;
}

size_t PunctuationCommitLayer::activeTimerThreads() const {
    std::lock_guard lock(mutex_);
    size_t count = debounceTask_ && !debounceTask_->done->load() ? 1 : 0;
    for (const auto& timer : finishedTimers_) count += timer.done->load() ? 0 : 1;
    return count;
}

uint64_t PunctuationCommitLayer::debounceGeneration() const {
    std::lock_guard lock(mutex_);
    return debounceGeneration_;
}

}  // namespace sonavex
