#include "Sonavex/asr/streaming/PunctuationCommitLayer.hpp"

#include <cmath>

#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"

namespace sonavex {

namespace {

bool isWhitespaceCharacter(std::string_view character) {
    const auto scalars = platform::text::scalars(character);
    return !scalars.empty() && platform::text::isWhitespace(scalars.front());
}

std::set<std::string> normalised(const std::set<std::string>& marks) {
    std::set<std::string> out;
    for (const auto& mark : marks) out.insert(platform::text::nfc(mark));
    return out;
}

// The debounce as the timer waits it: whole nanoseconds; negative counts as 0, NaN and infinity never fire.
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
                                                                     std::shared_ptr<platform::TimerQueue> timers) {
    return std::shared_ptr<PunctuationCommitLayer>(new PunctuationCommitLayer(
        debounceTimeout, std::move(punctuationMarks), commitOnTimeout, std::move(clock), std::move(timers)));
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, std::shared_ptr<platform::Clock> clock,
                                               std::shared_ptr<platform::TimerQueue> timers)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(normalised(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(clock ? std::move(clock) : platform::systemClockPtr()),
      timers_(timers ? std::move(timers) : platform::TimerQueue::shared()) {
    lastUpdateTime_ = clock_->wallSeconds();
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    // The timer holds the layer only weakly. Updates already queued are delivered before the layer is gone, so no
    // callback runs after its owner dropped the layer (unless the last owner is the callback itself).
    if (debounceTask_) debounceTask_->cancel();
    deliveries_.drain();
}

std::string PunctuationCommitLayer::totalOf(const std::string& committed, const std::string& ghost) {
    if (committed.empty()) return ghost;
    if (ghost.empty()) return committed;
    return committed + ghost;
}

std::shared_ptr<CommitLayerUpdate> PunctuationCommitLayer::enqueueLocked(CommitLayerUpdate& update, bool byPool) {
    if (!updateCallback_) return nullptr;
    auto queued = std::make_shared<CommitLayerUpdate>(std::move(update));
    auto deliver = [callback = updateCallback_, queued] { callback(*queued); };
    if (byPool) {
        deliveries_.post(std::move(deliver));
    } else {
        deliveries_.postForDrain(std::move(deliver));
    }
    return queued;
}

CommitLayerUpdate PunctuationCommitLayer::awaitDelivery(CommitLayerUpdate update,
                                                        std::shared_ptr<CommitLayerUpdate> queued) {
    {
        // The callback may drop the layer's last owner: the layer then ends here, once the operation is done with it.
        const auto self = shared_from_this();
        deliveries_.drain();
    }
    if (!queued) return update;
    // The drain saw the delivery's job finish and let go of its share: the update is the operation's alone and moves
    // out. Called from the callback, the drain returns at once and the update is still queued: the caller gets a copy.
    if (queued.use_count() == 1) return std::move(*queued);
    return *queued;
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    CommitLayerUpdate update;
    std::shared_ptr<CommitLayerUpdate> queued;  // the update, when the callback's queue took it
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
        queued = enqueueLocked(update);
    }
    return awaitDelivery(std::move(update), std::move(queued));
}

CommitLayerUpdate PunctuationCommitLayer::commitLocked(CommitReason reason) {
    if (!ghostText_.empty()) {
        // Only the last character counts: finding it costs the same however long the committed text has grown.
        if (!committedText_.empty() && !isWhitespaceCharacter(platform::text::lastGrapheme(committedText_)))
            committedText_ += " ";
        committedText_ += ghostText_;
        ghostText_.clear();
    }
    return {committedText_, std::string(), committedText_, std::move(reason), clock_->wallSeconds()};
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    CommitLayerUpdate update;
    std::shared_ptr<CommitLayerUpdate> queued;  // the update, when the callback's queue took it
    {
        std::lock_guard lock(mutex_);
        invalidateDebounceLocked();
        lastUpdateTime_ = clock_->wallSeconds();
        update = commitLocked(CommitReason::endOfUtterance());
        queued = enqueueLocked(update);
    }
    return awaitDelivery(std::move(update), std::move(queued));
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    CommitLayerUpdate update;
    std::shared_ptr<CommitLayerUpdate> queued;  // the update, when the callback's queue took it
    {
        std::lock_guard lock(mutex_);
        invalidateDebounceLocked();
        lastUpdateTime_ = clock_->wallSeconds();
        update = commitLocked(CommitReason::manualCommit());
        queued = enqueueLocked(update);
    }
    return awaitDelivery(std::move(update), std::move(queued));
}

void PunctuationCommitLayer::reset() {
    CommitLayerUpdate update;
    std::shared_ptr<CommitLayerUpdate> queued;  // the update, when the callback's queue took it
    {
        std::lock_guard lock(mutex_);
        invalidateDebounceLocked();
        committedText_.clear();
        ghostText_.clear();
        lastUpdateTime_ = clock_->wallSeconds();
        update = {{}, {}, {}, std::nullopt, lastUpdateTime_};
        queued = enqueueLocked(update);
    }
    awaitDelivery(std::move(update), std::move(queued));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

void PunctuationCommitLayer::invalidateDebounceLocked() {
    if (debounceTask_) {
        debounceTask_->cancel();
        debounceTask_.reset();
    }
    ++debounceGeneration_;
}

void PunctuationCommitLayer::startDebounceTimerLocked() {
    invalidateDebounceLocked();
    const auto seconds = sleepSeconds(debounceTimeout_);
    if (!seconds || !commitOnTimeout_) return;  // a timer that never fires or never commits needs no entry
    std::weak_ptr<PunctuationCommitLayer> weak = weak_from_this();
    debounceTask_ = timers_->schedule(*seconds, [weak, generation = debounceGeneration_] {
        if (auto layer = weak.lock()) layer->timerFired(generation);
    });
}

void PunctuationCommitLayer::timerFired(uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A timer superseded after the queue took it up still runs: the generation makes it harmless.
    if (debounceGeneration_ != generation) return;
    debounceTask_.reset();
    if (ghostText_.empty()) return;
    auto update = commitLocked(CommitReason::debounceTimeout());
    enqueueLocked(update, true);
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

bool PunctuationCommitLayer::hasPendingTimer() const {
    std::lock_guard lock(mutex_);
    return debounceTask_ != nullptr;
}

uint64_t PunctuationCommitLayer::debounceGeneration() const {
    std::lock_guard lock(mutex_);
    return debounceGeneration_;
}

}  // namespace sonavex
