// The punctuation commit layer: committed and ghost text for partial transcripts, commits at an end of utterance
// and on request, and the debounce timer on a manual clock (fired, switched off, superseded, never).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Error.hpp"
#include "Sonavex/asr/streaming/PunctuationCommitLayer.hpp"

namespace sonavex {
namespace {

using Kind = CommitReason::Kind;
const std::set<std::string> kMarks{".", "?", "!"};

// A sleeper whose sleeps end only when the test releases them, or when their token fires (unless the sleep was
// told to ignore it). Released sleeps advance the manual clock.
class GateSleeper : public platform::Sleeper {
public:
    explicit GateSleeper(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}

    void sleep(double seconds, const platform::CancellationToken* token) override {
        size_t index;
        {
            std::lock_guard lock(mutex_);
            index = durations_.size();
            durations_.push_back(seconds);
        }
        changed_.notify_all();
        if (seconds <= 0) return;
        platform::CancellationRegistration wake(token, [this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return released_.count(index) || (token && token->isCancelled() && !ignoring_.count(index));
        });
        if (!released_.count(index)) throw platform::CancellationError();
        lock.unlock();
        clock_->advance(seconds);
    }
    void waitForSleeps(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return durations_.size() >= n; });
    }
    void release(size_t index) {
        {
            std::lock_guard lock(mutex_);
            released_.insert(index);
        }
        changed_.notify_all();
    }
    void ignoreCancellation(size_t index) {
        std::lock_guard lock(mutex_);
        ignoring_.insert(index);
    }
    std::vector<double> durations() const {
        std::lock_guard lock(mutex_);
        return durations_;
    }

private:
    std::shared_ptr<platform::ManualClock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> durations_;
    std::set<size_t> released_, ignoring_;
};

// Collects the updates a layer reports, from any thread.
struct Recorder {
    void operator()(const CommitLayerUpdate& update) {
        {
            std::lock_guard lock(mutex);
            updates.push_back(update);
        }
        changed.notify_all();
    }
    CommitLayerUpdate waitFor(size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return updates.size() >= n; });
        return updates[n - 1];
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommitLayerUpdate> updates;
};

// Waits until every timer thread of the layer has ended (they end on their own once released or cancelled).
void waitForTimers(const PunctuationCommitLayer& layer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (layer.activeTimerThreads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(layer.activeTimerThreads(), 0u);
}

class CommitLayerTest : public ::testing::Test {
protected:
    std::shared_ptr<PunctuationCommitLayer> make(double timeout, bool commitOnTimeout) {
        auto layer = PunctuationCommitLayer::make(timeout, kMarks, commitOnTimeout, clock, sleeper);
        layer->setUpdateCallback([this](const CommitLayerUpdate& u) { recorder(u); });
        return layer;
    }
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<GateSleeper> sleeper = std::make_shared<GateSleeper>(clock);
    Recorder recorder;
};

TEST_F(CommitLayerTest, PartialTexts) {
    struct Step {
        enum Op { partial, eou, manual } op;
        std::string text;
        std::string committed, ghost, total;
        std::optional<CommitReason> reason;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    using P = CommitReason;
    const std::vector<Case> cases{
        {"no mark, then a mark",
         {{Step::partial, "Hello world", "", "Hello world", "Hello world", std::nullopt},
          {Step::partial, "Hello world. How are", "Hello world. ", "How are", "Hello world. How are", P::punctuation(".")}}},
        {"a final mark gains a blank", {{Step::partial, "Done.", "Done. ", "", "Done. ", P::punctuation(".")}}},
        {"only the last mark counts",
         {{Step::partial, "One. Two! Three", "One. Two! ", "Three", "One. Two! Three", P::punctuation("!")}}},
        {"a decimal point is a mark", {{Step::partial, "3.5 million", "3. ", "5 million", "3. 5 million", P::punctuation(".")}}},
        {"line breaks are the separator",
         {{Step::partial, "Wait.\n\nNext", "Wait.\n\n", "Next", "Wait.\n\nNext", P::punctuation(".")}}},
        {"end of utterance inserts a blank after a mark",
         {{Step::partial, "Hi.", "Hi. ", "", "Hi. ", P::punctuation(".")},
          {Step::partial, "there", "Hi. ", "there", "Hi. there", std::nullopt},
          {Step::eou, "", "Hi. there", "", "Hi. there", P::endOfUtterance()}}},
        {"end of utterance after a non-blank",
         {{Step::manual, "", "", "", "", P::manualCommit()},
          {Step::partial, "Hi", "", "Hi", "Hi", std::nullopt},
          {Step::eou, "", "Hi", "", "Hi", P::endOfUtterance()},
          {Step::partial, "there", "Hi", "there", "Hithere", std::nullopt},
          {Step::eou, "", "Hi there", "", "Hi there", P::endOfUtterance()}}},
        {"manual commit with nothing to commit",
         {{Step::partial, "Yes?", "Yes? ", "", "Yes? ", P::punctuation("?")},
          {Step::manual, "", "Yes? ", "", "Yes? ", P::manualCommit()}}},
        {"a mark in a grapheme is no mark",
         {{Step::partial, "a.\xCC\x81 b", "", "a.\xCC\x81 b", "a.\xCC\x81 b", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = make(60, false);
        for (const auto& s : c.steps) {
            const CommitLayerUpdate u = s.op == Step::partial ? layer->processPartialText(s.text)
                                        : s.op == Step::eou   ? layer->processEOU()
                                                              : layer->manualCommit();
            EXPECT_EQ(u.committedText, s.committed);
            EXPECT_EQ(u.ghostText, s.ghost);
            EXPECT_EQ(u.totalText, s.total);
            EXPECT_EQ(u.lastCommitReason, s.reason);
            EXPECT_EQ(u.timestamp, clock->wallSeconds());
            EXPECT_EQ(layer->committedText(), s.committed);
            EXPECT_EQ(layer->ghostText(), s.ghost);
        }
    }
    EXPECT_EQ(recorder.count(), 17u);  // every step reported once
}

TEST_F(CommitLayerTest, ResetReportsAnEmptyUpdateAndKeepsTheCallback) {
    auto layer = make(60, false);
    layer->processPartialText("Hello. there");
    layer->reset();
    const auto u = recorder.waitFor(2);
    EXPECT_EQ(u.committedText, "");
    EXPECT_EQ(u.ghostText, "");
    EXPECT_EQ(u.totalText, "");
    EXPECT_FALSE(u.lastCommitReason);
    layer->processPartialText("again");
    EXPECT_EQ(recorder.waitFor(3).totalText, "again");
}

TEST_F(CommitLayerTest, TheTimerCommitsTheGhostText) {
    auto layer = make(1.5, true);
    layer->processPartialText("Hello. world");  // a punctuation commit starts no timer
    EXPECT_EQ(layer->activeTimerThreads(), 0u);
    const double before = clock->wallSeconds();
    layer->processPartialText("world again");
    sleeper->waitForSleeps(1);
    EXPECT_EQ(sleeper->durations(), std::vector<double>{1.5});
    sleeper->release(0);
    const auto u = recorder.waitFor(3);
    EXPECT_EQ(u.committedText, "Hello. world again");
    EXPECT_EQ(u.ghostText, "");
    EXPECT_EQ(u.lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_EQ(layer->lastUpdateTime(), before);  // the timer's commit is no update of the caller's
    waitForTimers(*layer);
}

TEST_F(CommitLayerTest, ASupersededTimerNeverCommits) {
    auto layer = make(2, true);
    layer->processPartialText("Hello");
    sleeper->waitForSleeps(1);
    // The first timer's sleep outlives its cancellation: it wakes after the next partial has arrived.
    sleeper->ignoreCancellation(0);
    layer->processPartialText("Hello there");
    sleeper->waitForSleeps(2);
    sleeper->release(0);
    sleeper->release(1);
    const auto u = recorder.waitFor(3);
    EXPECT_EQ(u.lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_EQ(u.committedText, "Hello there");
    waitForTimers(*layer);
    EXPECT_EQ(recorder.count(), 3u);

    // A partial with a mark supersedes the timer without starting one: the woken timer stays silent.
    layer->processPartialText("So");
    sleeper->waitForSleeps(3);
    sleeper->ignoreCancellation(2);
    layer->processPartialText("So. and");
    sleeper->release(2);
    waitForTimers(*layer);
    EXPECT_EQ(layer->ghostText(), "and");
    EXPECT_EQ(recorder.count(), 5u);
}

TEST_F(CommitLayerTest, TimerSettings) {
    {
        SCOPED_TRACE("commitOnTimeout off");
        auto layer = make(2, false);
        layer->processPartialText("Hello");
        sleeper->waitForSleeps(1);
        sleeper->release(0);
        waitForTimers(*layer);
        EXPECT_EQ(layer->ghostText(), "Hello");
        EXPECT_EQ(recorder.count(), 1u);
    }
    {
        SCOPED_TRACE("a negative timeout fires at once");
        auto layer = make(-3, true);
        layer->processPartialText("now");
        EXPECT_EQ(recorder.waitFor(3).committedText, "now");
        waitForTimers(*layer);
    }
    for (double never : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE("a timer that never fires");
        const size_t sleeps = sleeper->durations().size();
        auto layer = make(never, true);
        layer->processPartialText("waiting");
        EXPECT_EQ(layer->activeTimerThreads(), 0u);
        EXPECT_EQ(sleeper->durations().size(), sleeps);
        EXPECT_EQ(layer->ghostText(), "waiting");
    }
    // The sleep is whole nanoseconds.
    auto layer = make(1.0000000019, true);
    layer->processPartialText("x");
    sleeper->waitForSleeps(3);
    EXPECT_EQ(sleeper->durations().back(), 1.000000001);
}

TEST_F(CommitLayerTest, APendingTimerDiesWithItsLayer) {
    auto layer = make(5, true);
    layer->processPartialText("pending");
    sleeper->waitForSleeps(1);
    layer.reset();  // cancels and joins the sleeping timer
    EXPECT_EQ(recorder.count(), 1u);
}

}  // namespace
}  // namespace sonavex
