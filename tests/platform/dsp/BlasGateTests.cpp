// The gate between one-thread BLAS calls (which lower OpenBLAS's process-wide thread count while they run) and
// calls at the process count. Each case stages its callers on threads and holds them inside the gate through the
// gate's observer, so the order in which they get in is fixed by the rule alone, never by timing.
#include "Platform/dsp/Blas.hpp"
#include "Platform/dsp/Vector.hpp"
#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace blas = platform::dsp::blas;

// Large enough for OpenBLAS to thread, so every call here goes through the gate.
constexpr int kSide = 96;

thread_local std::string caller;

// What the gate told the observer, by caller; callers named in `held` stay inside once they got in.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::map<std::string, int> countOnEntry;
    std::set<std::string> held;
};

Journal& journal() {
    static Journal j;
    return j;
}

void observe(blas::Threads, blas::GateEvent event) {
    if (caller.empty()) return;
    auto& j = journal();
    std::unique_lock lock(j.mutex);
    if (event == blas::GateEvent::waiting) {
        j.events.push_back(caller + " waits");
    } else {
        j.events.push_back(caller + " enters");
        j.countOnEntry[caller] = openblas_get_num_threads();
    }
    j.changed.notify_all();
    if (event == blas::GateEvent::entered) j.changed.wait(lock, [&] { return j.held.count(caller) == 0; });
}

void processProduct() {
    std::vector<float> a(kSide * kSide, 0.5f), b(a.size(), 0.25f), c(a.size());
    blas::sgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, kSide, kSide, kSide, 1.0f,
                a.data(), kSide, b.data(), kSide, 0.0f, c.data(), kSide);
}

void oneThreadProduct() {
    std::vector<double> a(kSide * kSide, 0.5), b(a.size(), 0.25), c(a.size());
    blas::dgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, kSide, kSide, kSide, 1.0, a.data(),
                kSide, b.data(), kSide, 0.0, c.data(), kSide, blas::Threads::one);
}

class BlasGate : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = openblas_get_num_threads();
        blas::setGateObserver(&observe);
    }
    void TearDown() override {
        {
            std::lock_guard lock(journal().mutex);
            journal().held.clear();
        }
        journal().changed.notify_all();
        for (auto& t : callers_) t.join();
        blas::setGateObserver(nullptr);
        std::lock_guard lock(journal().mutex);
        journal().events.clear();
        journal().countOnEntry.clear();
        openblas_set_num_threads(before_);
    }

    // Starts `name` on its own thread; a held caller stays inside the gate once in, until released.
    template <class Call>
    void start(const std::string& name, Call call, bool held = false) {
        if (held) {
            std::lock_guard lock(journal().mutex);
            journal().held.insert(name);
        }
        callers_.emplace_back([name, call] {
            caller = name;
            call();
            std::lock_guard lock(journal().mutex);
            journal().events.push_back(name + " done");
            journal().changed.notify_all();
        });
    }

    void release(const std::string& name) {
        {
            std::lock_guard lock(journal().mutex);
            journal().held.erase(name);
        }
        journal().changed.notify_all();
    }

    // Waits for the first of `events`; a generous bound turns a caller that never gets there into a failure, not a
    // hang.
    bool sawAnyOf(std::initializer_list<std::string> events) {
        std::unique_lock lock(journal().mutex);
        return journal().changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& e : events) {
                if (std::find(journal().events.begin(), journal().events.end(), e) != journal().events.end())
                    return true;
            }
            return false;
        });
    }

    size_t position(const std::string& event) {
        std::lock_guard lock(journal().mutex);
        return static_cast<size_t>(std::find(journal().events.begin(), journal().events.end(), event) -
                                   journal().events.begin());
    }

    int before_ = 1;
    std::vector<std::thread> callers_;
};

// A caller making process-count products back to back must not keep a one-thread call out: once one waits, new
// process-count calls queue behind it, and the products already running at the full count are all it waits for.
TEST_F(BlasGate, AWaitingOneThreadCallGoesInBeforeLaterProcessCountCalls) {
    openblas_set_num_threads(4);
    start("running", processProduct, true);
    ASSERT_TRUE(sawAnyOf({"running enters"}));
    start("one-thread", oneThreadProduct);
    ASSERT_TRUE(sawAnyOf({"one-thread waits"}));
    start("later", processProduct);
    ASSERT_TRUE(sawAnyOf({"later waits", "later enters"}));
    release("running");
    ASSERT_TRUE(sawAnyOf({"later done"}));
    EXPECT_LT(position("one-thread enters"), position("later enters"));
    std::lock_guard lock(journal().mutex);
    EXPECT_EQ(journal().countOnEntry["one-thread"], 1);
    EXPECT_EQ(journal().countOnEntry["later"], 4) << "a process-count call never runs under the one-thread cap";
}

// One-thread calls share the lowered count; while the count is already the process's own 1 they change nothing
// and pass by the gate, even while a process-count call runs.
TEST_F(BlasGate, OneThreadCallsNeverWaitOnEachOtherNorOnProductsWhenTheCountIsOne) {
    openblas_set_num_threads(4);
    start("first", oneThreadProduct, true);
    ASSERT_TRUE(sawAnyOf({"first enters"}));
    start("second", oneThreadProduct);
    ASSERT_TRUE(sawAnyOf({"second done", "second waits"}));
    EXPECT_LT(position("second done"), position("second waits")) << "the second waited for the first";
    release("first");
    ASSERT_TRUE(sawAnyOf({"first done"}));
    EXPECT_EQ(openblas_get_num_threads(), 4) << "the last one-thread call puts the count back";

    openblas_set_num_threads(1);
    start("spreading", processProduct, true);
    ASSERT_TRUE(sawAnyOf({"spreading enters"}));
    start("alone", oneThreadProduct);
    ASSERT_TRUE(sawAnyOf({"alone done", "alone waits"}));
    EXPECT_LT(position("alone done"), position("alone waits")) << "waited although the count was 1 already";
}

// A count a caller sets while a one-thread call has it lowered is the count left afterwards, 1 included (which the
// one-thread call cannot tell from its own by reading the count back).
TEST_F(BlasGate, ACountSetDuringAOneThreadCallIsTheOneLeft) {
    for (const int set : {1, 3}) {
        SCOPED_TRACE(set);
        openblas_set_num_threads(4);
        const std::string name = "one-thread " + std::to_string(set);
        start(name, oneThreadProduct, true);
        ASSERT_TRUE(sawAnyOf({name + " enters"}));
        openblas_set_num_threads(set);
        EXPECT_EQ(openblas_get_num_threads(), 1) << "the call running keeps its one thread";
        release(name);
        ASSERT_TRUE(sawAnyOf({name + " done"}));
        EXPECT_EQ(openblas_get_num_threads(), set);
    }
}

// A section holds the one-thread turn across many products (VBx's iterations): a process-count call that arrives
// meanwhile waits for the whole section, and the products inside never wait behind it. A process-count call the
// section's own thread makes inside runs at one thread instead of waiting for its own turn to end.
TEST_F(BlasGate, ASectionsProductsNeverWaitBehindProcessCountCallsThatCameMeanwhile) {
    openblas_set_num_threads(4);
    int countInside = 0;
    start("section", [&countInside] {
        const blas::OneThreadSection section;
        {
            std::unique_lock lock(journal().mutex);
            journal().changed.wait_for(lock, std::chrono::seconds(60), [] {
                return std::find(journal().events.begin(), journal().events.end(), "later waits") !=
                       journal().events.end();
            });
        }
        oneThreadProduct();
        processProduct();
        oneThreadProduct();
        countInside = openblas_get_num_threads();
    });
    ASSERT_TRUE(sawAnyOf({"section enters"}));
    start("later", processProduct);
    ASSERT_TRUE(sawAnyOf({"later done"}));
    ASSERT_TRUE(sawAnyOf({"section done"}));
    std::lock_guard lock(journal().mutex);
    const auto& events = journal().events;
    EXPECT_EQ(std::count(events.begin(), events.end(), "section enters"), 1) << "the products inside took the gate";
    EXPECT_EQ(std::count(events.begin(), events.end(), "section waits"), 0);
    EXPECT_EQ(countInside, 1);
    EXPECT_EQ(journal().countOnEntry["later"], 4) << "a process-count call never runs under the one-thread cap";
    EXPECT_EQ(openblas_get_num_threads(), 4);
}

TEST_F(BlasGate, MatrixMultiplyTakesTheGate) {
    openblas_set_num_threads(4);
    caller = "float";
    std::vector<float> a(kSide * kSide, 0.5f), b(a.size(), 0.25f), c(a.size());
    platform::dsp::matrixMultiply(a.data(), b.data(), c.data(), kSide, kSide, kSide);
    caller = "double";
    std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end()), cd(a.size());
    platform::dsp::matrixMultiply(ad.data(), bd.data(), cd.data(), kSide, kSide, kSide);
    caller.clear();
    EXPECT_EQ(c[0], 0.5f * 0.25f * kSide);
    EXPECT_EQ(cd[0], 0.5 * 0.25 * kSide);
    std::lock_guard lock(journal().mutex);
    EXPECT_EQ(journal().events, (std::vector<std::string>{"float enters", "double enters"}));
}

}  // namespace
