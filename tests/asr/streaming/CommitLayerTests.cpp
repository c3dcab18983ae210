// The punctuation commit layer: committed and ghost text for partial transcripts, commits at an end of utterance
// and on request, the debounce timer on a scripted timer queue (fired, switched off, superseded, taken up late,
// never) and on the real one, and the order in which updates reach the callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/system/ProcessInfo.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Platform/system/TimerQueue.hpp"
#include "Sonavex/asr/streaming/PunctuationCommitLayer.hpp"

namespace sonavex {
namespace {

using Kind = CommitReason::Kind;
const std::set<std::string> kMarks{".", "?", "!"};

// A timer queue the test drives: every scheduled timer is kept, and runs only when the test fires it. A timer can also
// be fired after its cancellation, as the real queue does when it had already taken the timer up.
class ScriptedTimers : public platform::TimerQueue {
public:
    struct Entry {
        double seconds = 0;
        std::function<void()> job;
        bool cancelled = false;
    };
    class Handle : public Timer {
    public:
        Handle(ScriptedTimers& owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
        void cancel() override {
            std::lock_guard lock(owner_.mutex_);
            entry_->cancelled = true;
        }

    private:
        ScriptedTimers& owner_;
        std::shared_ptr<Entry> entry_;
    };

    std::shared_ptr<Timer> schedule(double seconds, std::function<void()> job) override {
        auto entry = std::make_shared<Entry>();
        entry->seconds = seconds;
        entry->job = std::move(job);
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        return std::make_shared<Handle>(*this, entry);
    }
    // Runs timer i as the queue does when it falls due; false (and nothing runs) when it was cancelled first.
    bool fire(size_t i) {
        auto entry = at(i);
        {
            std::lock_guard lock(mutex_);
            if (entry->cancelled) return false;
        }
        entry->job();
        return true;
    }
    // Runs timer i although it was cancelled: the cancellation arrived after the queue had taken it up.
    void fireLate(size_t i) { at(i)->job(); }
    bool cancelled(size_t i) {
        auto entry = at(i);
        std::lock_guard lock(mutex_);
        return entry->cancelled;
    }
    std::vector<double> durations() const {
        std::lock_guard lock(mutex_);
        std::vector<double> out;
        for (const auto& e : entries_) out.push_back(e->seconds);
        return out;
    }

private:
    std::shared_ptr<Entry> at(size_t i) {
        std::lock_guard lock(mutex_);
        return entries_.at(i);
    }
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// Collects the updates a layer reports, from any thread.
struct Recorder {
    void operator()(const CommitLayerUpdate& update) {
        // Notified under the lock: a waiter that returns may destroy the recorder at once.
        std::lock_guard lock(mutex);
        updates.push_back(update);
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

class CommitLayerTest : public ::testing::Test {
protected:
    std::shared_ptr<PunctuationCommitLayer> make(double timeout, bool commitOnTimeout) {
        auto layer = PunctuationCommitLayer::make(timeout, kMarks, commitOnTimeout, clock, timers);
        layer->setUpdateCallback([this](const CommitLayerUpdate& u) { recorder(u); });
        return layer;
    }
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<ScriptedTimers> timers = std::make_shared<ScriptedTimers>();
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
        {"a blank carrying a mark still ends the committed text in a blank",
         {{Step::partial, "Hi. \xCC\x81there", "Hi. \xCC\x81", "there", "Hi. \xCC\x81there", P::punctuation(".")},
          {Step::eou, "", "Hi. \xCC\x81there", "", "Hi. \xCC\x81there", P::endOfUtterance()}}},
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
    EXPECT_EQ(recorder.count(), 19u);  // every step reported once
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
    EXPECT_FALSE(layer->hasPendingTimer());
    const double before = clock->wallSeconds();
    layer->processPartialText("world again");
    EXPECT_TRUE(layer->hasPendingTimer());
    EXPECT_EQ(timers->durations(), std::vector<double>{1.5});
    clock->advance(1.5);
    ASSERT_TRUE(timers->fire(0));
    const auto u = recorder.waitFor(3);
    EXPECT_EQ(u.committedText, "Hello. world again");
    EXPECT_EQ(u.ghostText, "");
    EXPECT_EQ(u.lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_EQ(u.timestamp, clock->wallSeconds());
    EXPECT_EQ(layer->lastUpdateTime(), before);  // the timer's commit is no update of the caller's
    EXPECT_FALSE(layer->hasPendingTimer());
}

// Every operation supersedes the pending timer. A superseded timer normally never runs (it is cancelled), but one the
// queue had already taken up runs anyway: the generation count must keep it silent.
TEST_F(CommitLayerTest, ASupersededTimerNeverCommits) {
    struct Case {
        const char* name;
        std::function<void(PunctuationCommitLayer&)> supersede;
        std::string ghostAfter;
        size_t updates;  // reported after the first partial and the superseding operation
    };
    const std::vector<Case> cases{
        {"a partial without a mark", [](auto& l) { l.processPartialText("Hello there"); }, "Hello there", 2},
        {"a partial with a mark", [](auto& l) { l.processPartialText("So. and"); }, "and", 2},
        {"an end of utterance", [](auto& l) { l.processEOU(); }, "", 2},
        {"a manual commit", [](auto& l) { l.manualCommit(); }, "", 2},
        {"a reset", [](auto& l) { l.reset(); }, "", 2},
    };
    size_t timer = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder seen;
        auto layer = PunctuationCommitLayer::make(2, kMarks, true, clock, timers);
        layer->setUpdateCallback([&](const CommitLayerUpdate& u) { seen(u); });
        layer->processPartialText("Hello");
        const size_t first = timer++;
        c.supersede(*layer);
        EXPECT_TRUE(timers->cancelled(first));
        EXPECT_FALSE(timers->fire(first));
        timers->fireLate(first);
        EXPECT_EQ(layer->ghostText(), c.ghostAfter);
        EXPECT_NE(seen.waitFor(c.updates).lastCommitReason, CommitReason::debounceTimeout());
        if (timers->durations().size() > timer) {
            // The superseding partial started a timer of its own: it still commits.
            ASSERT_TRUE(timers->fire(timer++));
            EXPECT_EQ(seen.waitFor(c.updates + 1).lastCommitReason, CommitReason::debounceTimeout());
            EXPECT_EQ(layer->committedText(), "Hello there");
        }
        layer->processEOU();  // a last update: every earlier one has been delivered before it
        EXPECT_EQ(seen.waitFor(seen.count()).lastCommitReason, CommitReason::endOfUtterance());
        for (const auto& u : seen.updates) {
            if (u.lastCommitReason == CommitReason::debounceTimeout()) {
                EXPECT_EQ(u.committedText, "Hello there");
            }
        }
    }
}

TEST_F(CommitLayerTest, TimerSettings) {
    {
        SCOPED_TRACE("commitOnTimeout off");
        auto layer = make(2, false);
        layer->processPartialText("Hello");
        EXPECT_FALSE(layer->hasPendingTimer());
        EXPECT_TRUE(timers->durations().empty());
        EXPECT_EQ(layer->ghostText(), "Hello");
        EXPECT_EQ(recorder.count(), 1u);
    }
    {
        SCOPED_TRACE("a negative timeout is due at once");
        auto layer = make(-3, true);
        layer->processPartialText("now");
        EXPECT_EQ(timers->durations(), std::vector<double>{0.0});
        ASSERT_TRUE(timers->fire(0));
        EXPECT_EQ(recorder.waitFor(3).committedText, "now");
    }
    for (double never : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE("a timer that never fires");
        auto layer = make(never, true);
        layer->processPartialText("waiting");
        EXPECT_FALSE(layer->hasPendingTimer());
        EXPECT_EQ(timers->durations().size(), 1u);
        EXPECT_EQ(layer->ghostText(), "waiting");
    }
    // The wait is whole nanoseconds.
    auto layer = make(1.0000000019, true);
    layer->processPartialText("x");
    EXPECT_EQ(timers->durations().back(), 1.000000001);
}

TEST_F(CommitLayerTest, APendingTimerDiesWithItsLayer) {
    auto layer = make(5, true);
    layer->processPartialText("pending");
    layer.reset();
    EXPECT_TRUE(timers->cancelled(0));
    timers->fireLate(0);  // even a timer taken up late finds no layer
    EXPECT_EQ(recorder.count(), 1u);
}

// The real process-wide timer queue: a short debounce commits without any thread of the layer's own.
TEST(CommitLayerTimers, TheSharedQueueCommits) {
    Recorder recorder;
    auto layer = PunctuationCommitLayer::make(0.0002, kMarks, true);
    layer->setUpdateCallback([&](const CommitLayerUpdate& u) { recorder(u); });
    layer->processPartialText("soon");
    const auto u = recorder.waitFor(2);
    EXPECT_EQ(u.committedText, "soon");
    EXPECT_EQ(u.lastCommitReason, CommitReason::debounceTimeout());
}

// Updates reach the callback in the order the layer's state changed, whichever threads make them: every committed
// text extends the one reported before it. Callers race each other and the real 0.2 ms debounce timer.
TEST(CommitLayerOrder, UpdatesArriveInStateOrder) {
    constexpr int kThreads = 8, kCalls = 150;
    std::mutex mutex;
    std::vector<std::string> committed;
    auto layer = PunctuationCommitLayer::make(0.0002, kMarks, true);
    layer->setUpdateCallback([&](const CommitLayerUpdate& u) {
        std::lock_guard lock(mutex);
        committed.push_back(u.committedText);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                if (i % 3 == 2) {
                    layer->processPartialText("w" + std::to_string(t));  // ghost text for the timer
                } else {
                    layer->processPartialText("t" + std::to_string(t) + "n" + std::to_string(i) + ".");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    layer->processEOU();
    std::lock_guard lock(mutex);
    ASSERT_GE(committed.size(), static_cast<size_t>(kThreads * kCalls + 1));
    size_t outOfOrder = 0;
    for (size_t i = 1; i < committed.size(); ++i)
        if (committed[i].compare(0, committed[i - 1].size(), committed[i - 1]) != 0) ++outOfOrder;
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(committed.back(), layer->committedText());
}

// Layers own no thread: a thousand layers with callbacks, each delivering partials and a timer's commit, run on the
// shared pool and the timer queue. An operation on an idle layer delivers its own update on the calling thread.
TEST(CommitLayerOrder, AThousandLayersCostNoThread) {
    platform::ThreadPool::shared();
    platform::TimerQueue::shared()->schedule(0, [] {});
    const size_t before = platform::process::threadCount();
    std::atomic<int> partials{0}, timerCommits{0}, onCaller{0};
    const auto caller = std::this_thread::get_id();
    std::vector<std::shared_ptr<PunctuationCommitLayer>> layers;
    for (int i = 0; i < 1000; ++i) {
        auto layer = PunctuationCommitLayer::make(0.0001, kMarks, true);
        layer->setUpdateCallback([&](const CommitLayerUpdate& u) {
            if (u.lastCommitReason == CommitReason::debounceTimeout()) {
                ++timerCommits;
            } else {
                ++partials;
                // A partial with its mark meets no pending timer, so its own operation delivers it. (The held
                // partial may be taken up by the pool when its timer fires before the operation drains.)
                if (u.lastCommitReason && std::this_thread::get_id() == caller) ++onCaller;
            }
        });
        layer->processPartialText("Done. then");
        layer->processPartialText("then more");  // held as ghost text: the timer commits it
        layers.push_back(std::move(layer));
    }
    for (int spin = 0; timerCommits.load() < 1000 && spin < 20000; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(timerCommits.load(), 1000);
    EXPECT_EQ(partials.load(), 2000);
    EXPECT_EQ(onCaller.load(), 1000);
    EXPECT_LE(platform::process::threadCount(), before);
    layers.clear();
}

// The callback may call back into the layer, operations included: nothing waits for itself, and the update it causes
// follows the current one.
TEST(CommitLayerOrder, TheCallbackMayCallBackIntoTheLayer) {
    std::vector<std::string> seen;
    std::shared_ptr<PunctuationCommitLayer> layer = PunctuationCommitLayer::make(60, kMarks, false);
    std::weak_ptr<PunctuationCommitLayer> weak = layer;
    layer->setUpdateCallback([&, weak](const CommitLayerUpdate& u) {
        auto self = weak.lock();
        seen.push_back(u.totalText + "|" + self->committedText());
        if (u.ghostText == "more") self->manualCommit();
    });
    layer->processPartialText("One. more");
    layer->processEOU();  // returns after its own update, which follows the nested manual commit
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "One. more|One. ");
    EXPECT_EQ(seen[1], "One. more|One. more");
    EXPECT_EQ(seen[2], "One. more|One. more");
}

// The callback and the caller get the same update, whole: each operation on a long committed text, made by a caller
// (its update is delivered before it returns) and from the callback (its update is delivered after it returned).
TEST(CommitLayerUpdates, TheCallbackAndTheCallerGetTheSameUpdate) {
    std::string earlier;
    while (earlier.size() < 256) earlier += "the meeting starts at ten. ";
    struct Case {
        const char* name;
        std::function<CommitLayerUpdate(PunctuationCommitLayer&)> operation;
        std::string committed, total;  // after `earlier` was committed and "and then" is the ghost text
    };
    const std::vector<Case> cases{
        {"a partial with a mark", [](auto& l) { return l.processPartialText("and then. we"); },
         earlier + "and then. ", earlier + "and then. we"},
        {"a partial without a mark", [](auto& l) { return l.processPartialText("and then we"); }, earlier,
         earlier + "and then we"},
        {"an end of utterance", [](auto& l) { return l.processEOU(); }, earlier + "and then", earlier + "and then"},
        {"a manual commit", [](auto& l) { return l.manualCommit(); }, earlier + "and then", earlier + "and then"},
    };
    for (const auto& c : cases) {
        for (const bool fromCallback : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromCallback ? ", from the callback" : ", by a caller"));
            Recorder recorder;
            auto layer = PunctuationCommitLayer::make(60, kMarks, false);
            std::weak_ptr<PunctuationCommitLayer> weak = layer;
            bool nestNext = fromCallback;
            std::optional<CommitLayerUpdate> nested;
            layer->setUpdateCallback([&](const CommitLayerUpdate& u) {
                recorder(u);
                if (std::exchange(nestNext, false)) nested = c.operation(*weak.lock());
            });
            const auto first = layer->processPartialText(earlier + "and then");
            const auto returned = fromCallback ? nested.value() : c.operation(*layer);
            recorder.waitFor(2);
            for (const auto& [delivered, made] : {std::pair{&recorder.updates[0], &first},
                                                  std::pair{&recorder.updates[1], &returned}}) {
                EXPECT_EQ(delivered->committedText, made->committedText);
                EXPECT_EQ(delivered->ghostText, made->ghostText);
                EXPECT_EQ(delivered->totalText, made->totalText);
                EXPECT_EQ(delivered->lastCommitReason, made->lastCommitReason);
                EXPECT_EQ(delivered->timestamp, made->timestamp);
            }
            EXPECT_EQ(first.totalText, earlier + "and then");
            EXPECT_EQ(returned.committedText, c.committed);
            EXPECT_EQ(returned.totalText, c.total);
        }
    }
}

// The callback may drop the layer's last owner while an operation delivers on the calling thread: the operation
// finishes on a layer kept alive until it returns (the layer then goes), whichever operation it is.
TEST(CommitLayerOrder, TheCallbackMayDropTheLastOwner) {
    const std::function<void(PunctuationCommitLayer&)> operations[] = {
        [](PunctuationCommitLayer& layer) { EXPECT_EQ(layer.processPartialText("Done.").committedText, "Done. "); },
        [](PunctuationCommitLayer& layer) { EXPECT_EQ(layer.processEOU().committedText, ""); },
        [](PunctuationCommitLayer& layer) { layer.manualCommit(); },
        [](PunctuationCommitLayer& layer) { layer.reset(); },
    };
    for (const auto& operation : operations) {
        std::shared_ptr<PunctuationCommitLayer> layer = PunctuationCommitLayer::make(60, kMarks, false);
        std::weak_ptr<PunctuationCommitLayer> weak = layer;
        int delivered = 0;
        layer->setUpdateCallback([&](const CommitLayerUpdate&) {
            ++delivered;
            layer.reset();
        });
        operation(*layer);
        EXPECT_EQ(delivered, 1);
        EXPECT_TRUE(weak.expired());
    }
}

}  // namespace
}  // namespace sonavex
