// The audio hardware worker: one operation at a time, answered within its time-out whether or not it returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"
#include "tests/support/capture/ManualTimeouts.hpp"

namespace corvane {
namespace {

using testing::ManualTimeouts;

using namespace std::chrono_literals;
// Seconds, the unit submit's first argument takes (the other tests pass 5.0). The
// blocked-operation test waits for this deadline on the real clock, so a short value keeps that
// test quick.
constexpr double kTimeout = 0.05;

// Collects completions; `next` waits for one.
struct Completions {
    std::mutex mutex;
    std::vector<std::optional<int>> values;
    std::promise<void> first;
    std::future<void> firstArrived = first.get_future();

    // The callback captures this, so the Completions must outlive every completion the worker may
    // still deliver; the tests keep it in scope until after drain.
    std::function<void(std::optional<int>)> sink() {
        return [this](std::optional<int> v) {
            std::lock_guard guard(mutex);
            values.push_back(v);
            // Only the first completion fulfils the promise, because setting it twice throws
            // std::future_error. Any later value, such as a late result, still lands in values,
            // where the tests can catch it.
            if (values.size() == 1) first.set_value();
        };
    }
    // Copies under the lock, so assertions compare a stable vector while the worker thread may
    // still be pushing.
    std::vector<std::optional<int>> snapshot() {
        std::lock_guard guard(mutex);
        return values;
    }
};

// A gate an operation blocks on until the test opens it.
struct Gate {
    std::promise<void> entered, open;
    // Shared before any thread waits. The operation blocks on opened until the test calls
    // open.set_value().
    std::shared_future<void> opened = open.get_future().share();
};

// Waits until everything queued on the worker before this call has run.
void drain(AudioHardwareWorker& worker) {
    std::promise<void> done;
    auto ran = done.get_future();
    // Cleanup runs behind everything queued before it, so once it runs, earlier operations and
    // their completions are finished. The 5 s bound turns a hung worker into a failure instead of
    // a stuck test.
    worker.cleanup([&done] { done.set_value(); });
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
}

TEST(AudioHardwareWorker, OperationThatReturnsInTimeDeliversItsValueOnce) {
    // Manual time-outs: a busy machine cannot let the deadline win by accident.
    auto timeouts = std::make_shared<ManualTimeouts>();
    AudioHardwareWorker worker("test.worker", timeouts);
    Completions c;
    ASSERT_TRUE(worker.submit<int>(kTimeout, [] { return 7; }, c.sink()));
    ASSERT_EQ(c.firstArrived.wait_for(5s), std::future_status::ready);
    drain(worker);
    EXPECT_EQ(timeouts->pending(), 0u);  // the deadline was cancelled
    // The deadline is cancelled, and moving well past 0.05 s proves no stale time-out appends a
    // nullopt after the 7.
    timeouts->advance(1.0);
    EXPECT_EQ(c.snapshot(), (std::vector<std::optional<int>>{7}));
    EXPECT_FALSE(worker.busy());
}

TEST(AudioHardwareWorker, BlockedOperationTimesOutRefusesSubmissionsAndDropsItsLateValue) {
    AudioHardwareWorker worker("test.worker");
    Completions c;
    Gate gate;
    ASSERT_TRUE(worker.submit<int>(kTimeout, [&] {
        gate.entered.set_value();
        gate.opened.wait();
        return 42;
    }, c.sink()));
    // Waiting for entered ensures the operation is running, not just queued, before the test
    // checks the outcome.
    gate.entered.get_future().wait();
    ASSERT_EQ(c.firstArrived.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(c.snapshot(), (std::vector<std::optional<int>>{std::nullopt}));  // the time-out won

    // Still busy while the operation hangs, however long after its time-out.
    std::atomic<int> refusedCalls = 0;
    // refusedCalls counts both the operation and its completion, so a refused submission must run
    // neither.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(worker.submit<int>(kTimeout, [&] { ++refusedCalls; return 0; }, [&](std::optional<int>) { ++refusedCalls; }));

    gate.open.set_value();
    // Opening the gate lets 42 return, and drain ensures the worker has handled it before the
    // snapshot is read.
    drain(worker);
    EXPECT_EQ(c.snapshot(), (std::vector<std::optional<int>>{std::nullopt}));  // 42 arrived late and was dropped
    EXPECT_EQ(refusedCalls, 0);

    Completions after;
    // Once the hung operation has finally returned, the worker accepts work again.
    EXPECT_TRUE(worker.submit<int>(kTimeout, [] { return 1; }, after.sink()));
    ASSERT_EQ(after.firstArrived.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(after.snapshot(), (std::vector<std::optional<int>>{1}));
}

TEST(AudioHardwareWorker, CleanupWaitsBehindAHungOperationWithoutDelayingItsCaller) {
    AudioHardwareWorker worker("test.worker");
    Gate gate;
    std::vector<std::string> order;
    std::mutex orderMutex;
    auto note = [&](std::string what) {
        std::lock_guard guard(orderMutex);
        order.push_back(std::move(what));
    };
    ASSERT_TRUE(worker.submit<int>(kTimeout, [&] {
        gate.entered.set_value();
        gate.opened.wait();
        note("operation");
        return 0;
    }, [](std::optional<int>) {}));
    gate.entered.get_future().wait();

    std::promise<void> cleaned;
    auto cleanedFuture = cleaned.get_future();
    worker.cleanup([&] { note("cleanup"); cleaned.set_value(); });  // returns although the operation hangs
    // 100 ms with no cleanup shows it is still queued behind the closed gate, even though cleanup
    // itself already returned.
    EXPECT_EQ(cleanedFuture.wait_for(100ms), std::future_status::timeout);

    gate.open.set_value();
    ASSERT_EQ(cleanedFuture.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"operation", "cleanup"}));
}

TEST(AudioHardwareWorker, SecondSubmissionWithoutWaitingIsRefused) {
    AudioHardwareWorker worker("test.worker");
    Gate gate;
    Completions first, second;
    // A 5 s deadline cannot fire during the test, so the refusal below comes only from the first
    // operation still being in flight.
    ASSERT_TRUE(worker.submit<int>(5.0, [&] { gate.opened.wait(); return 1; }, first.sink()));
    EXPECT_FALSE(worker.submit<int>(5.0, [] { return 2; }, second.sink()));
    gate.open.set_value();
    ASSERT_EQ(first.firstArrived.wait_for(5s), std::future_status::ready);
    drain(worker);
    EXPECT_EQ(first.snapshot(), (std::vector<std::optional<int>>{1}));
    // A refused submission never calls its completion.
    EXPECT_TRUE(second.snapshot().empty());
}

TEST(AudioHardwareWorker, ThrowingOperationGivesNoValueAndFreesTheWorker) {
    AudioHardwareWorker worker("test.worker");
    Completions c;
    ASSERT_TRUE(worker.submit<int>(5.0, []() -> int { throw std::runtime_error("driver"); }, c.sink()));
    ASSERT_EQ(c.firstArrived.wait_for(5s), std::future_status::ready);
    drain(worker);
    EXPECT_EQ(c.snapshot(), (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_FALSE(worker.busy());
}

TEST(AudioHardwareWorker, InjectedTimeoutsFireOnlyWhenTheirTimeComes) {
    auto timeouts = std::make_shared<ManualTimeouts>();
    AudioHardwareWorker worker("test.worker", timeouts);
    Completions c;
    Gate gate;
    ASSERT_TRUE(worker.submit<int>(5.0, [&] { gate.opened.wait(); return 3; }, c.sink()));
    // At 4.99 s the deadline has not been reached; the next 0.01 s hits 5.0 exactly. The test
    // expects that advance to deliver the nullopt before it returns.
    timeouts->advance(4.99);
    EXPECT_TRUE(c.snapshot().empty());
    timeouts->advance(0.01);
    EXPECT_EQ(c.snapshot(), (std::vector<std::optional<int>>{std::nullopt}));
    gate.open.set_value();
    drain(worker);
    // Once the late value arrives, no deadline is left queued.
    EXPECT_EQ(timeouts->pending(), 0u);
}

TEST(AudioHardwareWorker, MicrophoneWorkerIsOneForTheProcess) {
    // Both calls return the same object, so the process has one microphone worker.
    EXPECT_EQ(&AudioHardwareWorker::microphone(), &AudioHardwareWorker::microphone());
    EXPECT_EQ(AudioHardwareWorker::microphone().label(), "corvane.microphone-hardware");
}

}  // namespace
}  // namespace corvane
