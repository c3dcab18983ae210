// The concurrency toolkit: bounded task groups, token links and registrations, serial executors, the timer queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Platform/system/TaskGroup.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Platform/system/TimerQueue.hpp"

using namespace platform;

namespace {

// Spins (yielding) until `done` holds; fails the test instead of hanging when it never does.
template <class Pred>
void waitFor(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
        std::this_thread::yield();
    }
}

// Whether thread `tid` of this process sleeps in the kernel (blocked on a lock or a condition), from the state
// field of its /proc stat line, which follows the parenthesised command name.
bool isAsleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Blocks the calling task until the current token is cancelled.
void blockUntilCancelled() {
    const CancellationToken* token = currentCancellationToken();
    ASSERT_NE(token, nullptr);
    token->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(token->isCancelled());
}

}  // namespace

TEST(TaskGroup, RunsAtMostLimitTasksInOrderEachOnASlotOfItsOwn) {
    for (std::size_t limit : {1u, 3u}) {
        SCOPED_TRACE(limit);
        std::vector<std::atomic<bool>> busy(limit);
        std::atomic<int> running{0}, maxRunning{0}, outstanding{0};
        std::mutex mutex;
        std::vector<int> started;
        bool slotShared = false, overCommitted = false;
        TaskGroup group(limit);
        for (int i = 0; i < 40; ++i) {
            // The producer pattern: prepare the next task only once a slot is free.
            group.waitForFreeSlot();
            if (outstanding.load() >= static_cast<int>(limit)) overCommitted = true;
            ++outstanding;
            group.add([&, i](std::size_t slot) {
                if (slot >= limit || busy[slot].exchange(true)) slotShared = true;
                const int now = ++running;
                int seen = maxRunning.load();
                while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard l(mutex);
                    started.push_back(i);
                }
                std::this_thread::yield();
                --running;
                busy[slot] = false;
                --outstanding;
            });
        }
        group.wait();
        EXPECT_FALSE(slotShared);
        EXPECT_FALSE(overCommitted);
        EXPECT_LE(maxRunning.load(), static_cast<int>(limit));
        ASSERT_EQ(started.size(), 40u);
        if (limit == 1) {
            for (int i = 0; i < 40; ++i) EXPECT_EQ(started[static_cast<size_t>(i)], i);
        }
    }
}

TEST(TaskGroup, TasksRunInParallelUpToTheLimit) {
    // Three tasks that each wait for the other two can only finish when all three run at once.
    TaskGroup group(3);
    std::atomic<int> arrived{0};
    for (int i = 0; i < 3; ++i) {
        group.add([&] {
            ++arrived;
            waitFor([&] { return arrived.load() == 3; });
        });
    }
    group.wait();
    EXPECT_EQ(arrived.load(), 3);
}

TEST(TaskGroup, FirstErrorCancelsTheRestAndIsRethrown) {
    TaskGroup group(2);
    std::atomic<bool> blockerStarted{false}, blockerSawCancel{false};
    std::atomic<int> laterTasksRun{0};
    group.add([&] {
        blockerStarted = true;
        blockUntilCancelled();
        blockerSawCancel = isCurrentTaskCancelled();
        checkCancellation();  // throws: must not replace the first error
    });
    group.add([&] {
        waitFor([&] { return blockerStarted.load(); });
        throw std::runtime_error("first failure");
    });
    for (int i = 0; i < 5; ++i) group.add([&] { ++laterTasksRun; });
    try {
        group.wait();
        ADD_FAILURE() << "wait() returned normally";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first failure");
    }
    EXPECT_TRUE(blockerSawCancel);
    EXPECT_EQ(laterTasksRun.load(), 0);
    EXPECT_THROW(group.add([] {}), std::runtime_error);
    EXPECT_THROW(group.waitForFreeSlot(), std::runtime_error);
}

TEST(TaskGroup, CallerCancellationReachesTasksAndDropsQueuedOnes) {
    CancellationToken caller;
    std::atomic<int> running{0}, queuedRun{0};
    std::optional<TaskGroup> group;
    {
        CancellationScope scope(caller);
        group.emplace(2);
    }
    for (int i = 0; i < 2; ++i) {
        group->add([&] {
            ++running;
            blockUntilCancelled();
        });
    }
    group->add([&] { ++queuedRun; });
    waitFor([&] { return running.load() == 2; });
    caller.cancel();
    // The running tasks return normally once cancelled; the queued one was dropped, so the caller hears about it.
    EXPECT_THROW(group->wait(), CancellationError);
    EXPECT_EQ(queuedRun.load(), 0);
    EXPECT_THROW(group->add([] {}), CancellationError);
}

TEST(TaskGroup, GoingOutOfScopeCancelsAndJoinsRunningTasks) {
    std::atomic<int> running{0}, finished{0};
    try {
        TaskGroup group(3);
        for (int i = 0; i < 3; ++i) {
            group.add([&] {
                ++running;
                blockUntilCancelled();
                ++finished;
            });
        }
        waitFor([&] { return running.load() == 3; });
        throw std::runtime_error("the caller fails while tasks run");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(finished.load(), 3);
}

TEST(TaskGroup, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
    struct Case {
        const char* name;
        int threadsAllowed;
    };
    for (const Case c : {Case{"no thread starts", 0}, Case{"one thread starts", 1}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> started{0};
        TaskGroup::ThreadStarter starter = [&](std::function<void()> body) {
            if (started.fetch_add(1) >= c.threadsAllowed) throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(body));
        };
        std::atomic<int> done{0};
        TaskGroup group(4, starter);
        for (int i = 0; i < 12; ++i) {
            group.waitForFreeSlot();
            group.add([&] { ++done; });
        }
        group.wait();
        EXPECT_EQ(done.load(), 12);
    }
}

TEST(TaskGroup, NestedGroupsFinishAndPoolStaysFree) {
    std::atomic<int> count{0};
    TaskGroup outer(4);
    for (int i = 0; i < 8; ++i) {
        outer.add([&] {
            TaskGroup inner(4);
            for (int k = 0; k < 8; ++k) inner.add([&] { ++count; });
            inner.wait();
        });
    }
    outer.wait();
    EXPECT_EQ(count.load(), 64);
    EXPECT_EQ(ThreadPool::shared().submit([] { return 42; }).get(), 42);
}

TEST(CancellationLink, ChildFollowsParentUntilUnlinked) {
    CancellationToken parent;
    std::optional<CancellationLink> link(std::in_place, parent);
    const CancellationToken child = link->token();
    CancellationLink sibling(parent);
    sibling.cancel();
    EXPECT_FALSE(parent.isCancelled()) << "a child's cancellation must not reach the parent";
    EXPECT_FALSE(child.isCancelled());

    CancellationToken other;
    CancellationToken unlinkedChild;
    {
        CancellationLink gone(other);
        unlinkedChild = gone.token();
    }
    other.cancel();
    EXPECT_FALSE(unlinkedChild.isCancelled()) << "a destroyed link must not cancel its child";

    parent.cancel();
    EXPECT_TRUE(child.isCancelled());
    CancellationLink late(parent);
    EXPECT_TRUE(late.isCancelled()) << "linking to a cancelled parent cancels at once";
    EXPECT_FALSE(CancellationLink(nullptr).isCancelled());
}

TEST(CancellationRegistration, DestructorWaitsForARunningHandler) {
    CancellationToken token;
    std::atomic<bool> started{false}, release{false}, finished{false}, finishedSeenAfterRemoval{false};
    std::optional<CancellationRegistration> registration(std::in_place, token, [&] {
        started = true;
        waitFor([&] { return release.load(); });
        finished = true;
    });
    std::thread canceller([&] { token.cancel(); });
    waitFor([&] { return started.load(); });
    std::atomic<bool> removing{false}, removed{false};
    std::atomic<pid_t> removerThread{0};
    std::thread remover([&] {
        removerThread = gettid();
        removing = true;
        registration.reset();
        finishedSeenAfterRemoval = finished.load();
        removed = true;
    });
    waitFor([&] { return removing.load(); });
    // The handler goes on once the remover has either returned (a wrong destructor) or gone to sleep inside the
    // destructor, waiting for the handler.
    waitFor([&] { return removed.load() || isAsleep(removerThread.load()); });
    release = true;
    remover.join();
    canceller.join();
    EXPECT_TRUE(finishedSeenAfterRemoval);
}

TEST(CancellationRegistration, HandlerMayEndItsOwnRegistrationAndLaterHandlersStillRun) {
    CancellationToken token;
    std::optional<CancellationRegistration> self;
    int calls = 0;
    self.emplace(token, [&] {
        ++calls;
        self.reset();  // removing the handler that is running must not wait for itself
    });
    CancellationRegistration second(token, [&] { ++calls; });
    token.cancel();
    EXPECT_EQ(calls, 2);
    CancellationRegistration afterwards(token, [&] { ++calls; });
    EXPECT_EQ(calls, 3) << "a handler on a cancelled token runs at once";
}

TEST(SerialExecutor, RunsInOrderWithoutThePostersTokenOrAPoolWorker) {
    CancellationToken poster;
    poster.cancel();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> sawToken{false};
    {
        SerialExecutor executor;
        CancellationScope scope(poster);
        executor.post([&, opened] {
            opened.wait();
            sawToken = currentCancellationToken() != nullptr;
        });
        executor.post([] { throw std::runtime_error("dropped"); });
        for (int i = 0; i < 50; ++i) {
            executor.post([&, i] {
                std::lock_guard l(mutex);
                order.push_back(i);
            });
        }
        // The blocked job must not hold a worker of the shared pool: every worker can join one barrier.
        const unsigned workers = ThreadPool::shared().size();
        auto arrived = std::make_shared<std::atomic<unsigned>>(0);
        std::vector<std::future<void>> all;
        for (unsigned i = 0; i < workers; ++i) {
            all.push_back(ThreadPool::shared().submit([arrived, workers] {
                ++*arrived;
                waitFor([&] { return arrived->load() == workers; });
            }));
        }
        for (auto& f : all) f.get();
    }
    // The executor is gone; its queued jobs still run once the first one is released.
    gate.set_value();
    waitFor([&] {
        std::lock_guard l(mutex);
        return order.size() == 50;
    });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_FALSE(sawToken);
}

TEST(SerialExecutor, DrainWaitsForEarlierJobsAndNeverForItself) {
    SerialExecutor executor;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> ran{0};
    executor.post([opened, &ran] {
        opened.wait();
        ++ran;
    });
    executor.post([&] {
        executor.drain();  // from its own job: returns at once instead of waiting for itself
        ++ran;
    });
    auto drained = std::async(std::launch::async, [&] { executor.drain(); });
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    gate.set_value();
    drained.get();
    EXPECT_EQ(ran.load(), 2);
    SerialExecutor idle;
    idle.drain();  // nothing posted: nothing to wait for
}

// Jobs from racing posters run one at a time, each poster's in its order, on the pool's threads and without the
// posters' (cancelled) token; a throwing job is dropped; jobs still queued when the queue goes away still run.
TEST(SerialQueue, RunsOneAtATimeInOrderOnThePool) {
    ThreadPool pool(3);
    constexpr int kPosters = 4, kJobs = 200;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kPosters);
    std::atomic<int> running{0}, overlaps{0}, cancelledInside{0}, onPoster{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        SerialQueue queue(pool);
        queue.post([opened] { opened.wait(); });  // holds the queue until every poster is done
        queue.post([] { throw std::runtime_error("dropped"); });
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                CancellationToken token;
                token.cancel();
                CancellationScope scope(token);
                const auto me = std::this_thread::get_id();
                for (int i = 0; i < kJobs; ++i) {
                    queue.post([&, p, i, me] {
                        if (running.fetch_add(1) != 0) ++overlaps;
                        if (isCurrentTaskCancelled()) ++cancelledInside;
                        if (std::this_thread::get_id() == me) ++onPoster;
                        {
                            std::lock_guard l(mutex);
                            seen[static_cast<size_t>(p)].push_back(i);
                        }
                        --running;
                    });
                }
            });
        }
        for (auto& poster : posters) poster.join();
    }
    gate.set_value();
    waitFor([&] {
        std::lock_guard l(mutex);
        size_t total = 0;
        for (const auto& jobs : seen) total += jobs.size();
        return total == kPosters * kJobs;
    });
    for (const auto& jobs : seen) {
        ASSERT_EQ(jobs.size(), static_cast<size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) EXPECT_EQ(jobs[static_cast<size_t>(i)], i);
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(cancelledInside.load(), 0);
    EXPECT_EQ(onPoster.load(), 0);
}

// drain() on an idle queue runs the waiting jobs on the calling thread (no hand-over), waits while another thread
// runs them, never waits for itself, and leaves jobs posted after its own to the pool.
TEST(SerialQueue, DrainRunsIdleJobsOnTheCallerAndNeverWaitsForItself) {
    ThreadPool pool(2);
    SerialQueue queue(pool);
    std::thread::id ranOn;
    queue.postForDrain([&] { ranOn = std::this_thread::get_id(); });
    queue.drain();
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> ran{0};
    queue.post([opened, &ran] {
        opened.wait();
        ++ran;
    });
    std::atomic<bool> nestedRan{false};
    queue.post([&] {
        queue.postForDrain([&] { nestedRan = true; });
        queue.drain();  // from its own job: returns at once; the nested job follows this one
        EXPECT_FALSE(nestedRan.load());
        ++ran;
    });
    auto drained = std::async(std::launch::async, [&] { queue.drain(); });
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    gate.set_value();
    drained.get();
    EXPECT_EQ(ran.load(), 2);
    waitFor([&] { return nestedRan.load(); });
    SerialQueue idle(pool);
    idle.drain();  // nothing posted: nothing to wait for
}

// A job that drain() runs on the calling thread may end the queue (its owner goes): the drain finishes on state of
// its own, the jobs posted before it still run, and nothing is left to the pool.
TEST(SerialQueue, AJobRunByDrainMayEndTheQueue) {
    ThreadPool pool(2);
    auto queue = std::make_unique<SerialQueue>(pool);
    std::vector<int> ran;
    queue->postForDrain([&] {
        ran.push_back(1);
        queue.reset();
    });
    queue->postForDrain([&] { ran.push_back(2); });
    queue->drain();
    EXPECT_FALSE(queue);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A queue owns no thread: a thousand busy queues run on the pool's threads alone.
TEST(SerialQueue, AThousandQueuesCostNoThread) {
    ThreadPool pool(2);
    const size_t before = platform::process::threadCount();
    std::atomic<int> ran{0};
    std::vector<std::unique_ptr<SerialQueue>> queues;
    for (int i = 0; i < 1000; ++i) {
        queues.push_back(std::make_unique<SerialQueue>(pool));
        queues.back()->post([&] { ++ran; });
        queues.back()->postForDrain([&] { ++ran; });
    }
    EXPECT_LE(platform::process::threadCount(), before);
    for (auto& queue : queues) queue->drain();
    EXPECT_EQ(ran.load(), 2000);
    EXPECT_LE(platform::process::threadCount(), before);
}

TEST(TimerQueue, RunsDueJobsInDeadlineOrderAndSkipsCancelledOnes) {
    auto queue = TimerQueue::make();
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int i) {
        return [&, i] {
            std::lock_guard l(mutex);
            order.push_back(i);
        };
    };
    auto never = queue->schedule(3600, record(9));
    auto late = queue->schedule(0.02, record(3));
    auto cancelled = queue->schedule(0.01, record(8));
    queue->schedule(0.01, record(2));
    queue->schedule(-1, record(0));
    queue->schedule(0, record(1));
    auto nan = queue->schedule(std::nan(""), record(7));
    auto infinite = queue->schedule(std::numeric_limits<double>::infinity(), record(6));
    cancelled->cancel();
    nan->cancel();
    waitFor([&] {
        std::lock_guard l(mutex);
        return order.size() == 4;
    });
    std::lock_guard l(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // Going away with a timer an hour off neither waits for it nor runs it.
}

TEST(TimerQueue, AJobMayDropTheLastReferenceToItsQueue) {
    auto queue = TimerQueue::make();
    std::promise<void> ran;
    auto holder = std::make_shared<std::shared_ptr<TimerQueue>>(queue);
    queue->schedule(0, [holder, &ran] {
        holder->reset();
        ran.set_value();
    });
    queue.reset();
    ran.get_future().wait();
    // The shared queue is one object for the process.
    EXPECT_EQ(TimerQueue::shared(), TimerQueue::shared());
}
