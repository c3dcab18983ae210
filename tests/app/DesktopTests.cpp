// The main-thread executor and timers on a real (offscreen) Qt application, including inside a modal alert.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include "Platform/desktop/Alert.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/MainThread.hpp"

using namespace platform::desktop;
using namespace std::chrono_literals;

namespace {
Application& application() {
    static int argc = 1;
    static char name[] = "desktop-tests";
    static char* argv[] = {name, nullptr};
    static Application app(argc, argv);
    return app;
}

// Runs a nested event loop until `done` holds (checked by a timer), as a modal loop would run.
void runLoopUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    Timer check = Timer::repeating(1ms, [&] {
        if (done()) loop.quit();
    });
    loop.exec();
}
}  // namespace

TEST(MainThreadExecutor, WorkersAndTimersKeepRunningWhileAModalAlertIsOpen) {
    application();
    ASSERT_TRUE(isMainThread());
    std::atomic<int> ticks{0};
    std::atomic<bool> ranOnMain{false}, workerDone{false};
    std::thread worker;
    Timer repeating = Timer::repeating(2ms, [&] { ++ticks; });
    Timer starter = Timer::singleShot(0s, [&] {
        worker = std::thread([&] {
            EXPECT_FALSE(isMainThread());
            EXPECT_TRUE(postAndWait([&] { ranOnMain = isMainThread(); }));
            workerDone = true;
        });
    });
    Timer closer = Timer::repeating(2ms, [&] {
        if (workerDone && ticks >= 3)
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    const int choice = runModalAlert({"Quit and discard unsaved meeting data?", "Details", {"Keep open", "Quit"}});
    worker.join();
    EXPECT_EQ(choice, 0);  // closing the alert picks the first, safe button
    EXPECT_TRUE(ranOnMain);
    EXPECT_GE(ticks, 3);
    EXPECT_FALSE(starter.isValid());  // spent after firing once
    EXPECT_TRUE(repeating.isValid());
}

TEST(MainThreadExecutor, PostAndWaitRethrowsAndPostKeepsOrder) {
    application();
    std::vector<int> order;
    std::atomic<bool> threw{false};
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) post([&, i] { order.push_back(i); });
        try {
            postAndWait([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    runLoopUntil([&] { return threw.load(); });
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    bool inline_ = false;
    EXPECT_TRUE(postAndWait([&] { inline_ = true; }));  // on the main thread: runs at once
    EXPECT_TRUE(inline_);
}

TEST(Timers, InvalidateFromInsideTheCallbackAndSingleShotFiresOnce) {
    application();
    int repeats = 0, singles = 0;
    Timer repeating;
    repeating = Timer::repeating(1ms, [&] {
        if (++repeats == 3) repeating.invalidate();
    });
    Timer single = Timer::singleShot(1ms, [&] { ++singles; });
    Timer later = Timer::singleShot(30ms, [] {});
    // Waiting for all three keeps the test independent of how late a loaded machine delivers the timers.
    runLoopUntil([&] { return !later.isValid() && !repeating.isValid() && !single.isValid(); });
    EXPECT_EQ(repeats, 3);
    EXPECT_FALSE(repeating.isValid());
    EXPECT_EQ(singles, 1);
}
