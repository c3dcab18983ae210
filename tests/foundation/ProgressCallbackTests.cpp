// Progress handlers run outside the progress objects' locks, so a handler may call back into the object that
// reports to it; reports still arrive one at a time and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Sonavex/foundation/Progress.hpp"

using namespace sonavex;

TEST(ProgressCallbacks, AConcurrentProgressHandlerMayReportAgain) {
    // Set once the object exists; the handler dereferences it only when a report arrives, which is
    // later.
    ConcurrentProgress* progress = nullptr;
    std::vector<DownloadProgress> seen;
    ProgressReporter reporter{[&](const DownloadProgress& p) {
                                  seen.push_back(p);
                                  // The second file finishes from inside the first report.
                                  if (seen.size() == 1) progress->completeFile(1, 50);
                              },
                              1.0};
    // 100 bytes over 2 files. Completing file 0 with 50 bytes reports 0.5 and file 1 of 2. The
    // completion nested in the handler then reports 1.0 and file 2 of 2, recorded second.
    ConcurrentProgress object(reporter, 100, 2);
    progress = &object;
    object.completeFile(0, 50);
    EXPECT_EQ(seen, (std::vector<DownloadProgress>{DownloadProgress(0.5, DownloadPhase::downloading(1, 2)),
                                                   DownloadProgress(1.0, DownloadPhase::downloading(2, 2))}));
}

TEST(ProgressCallbacks, ReportsFromManyThreadsArriveOneAtATimeAndNeverGoDown) {
    // exchange returns the previous value, so a thread that enters while another handler is still
    // running sees true and marks an overlap.
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false}, wentDown{false};
    // last and count are plain variables touched only inside the handler; they stay consistent
    // only if reports never overlap, which this test checks.
    double last = 0;
    int count = 0;
    ProgressReporter reporter{[&](const DownloadProgress& p) {
                                  if (inside.exchange(true)) overlapped = true;
                                  if (p.fractionCompleted < last) wentDown = true;
                                  last = p.fractionCompleted;
                                  ++count;
                                  // Yielding holds the handler open longer, widening the window in
                                  // which an overlapping call would be caught.
                                  std::this_thread::yield();
                                  inside = false;
                              },
                              1.0};
    constexpr int files = 8, steps = 200;
    // 8 files of 200 bytes each, so the whole is 1600 bytes.
    ConcurrentProgress progress(reporter, files * steps, files);
    std::vector<std::thread> threads;
    for (int f = 0; f < files; ++f) {
        threads.emplace_back([&, f] {
            auto onBytes = progress.liveBytesCallback(f);
            for (int b = 1; b <= steps; ++b) onBytes(b, steps);
            progress.completeFile(f, steps);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(wentDown);
    // Each file sends 200 live-byte reports plus one completion: 8 × 201 = 1608, so no report is
    // dropped or merged.
    EXPECT_EQ(count, files * (steps + 1));
    // The last report must be exactly 1.0, even though reports come from many threads.
    EXPECT_EQ(last, 1.0);
}

TEST(ProgressCallbacks, AStreamsTerminationHandlerMayAskTheEmitter) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    std::optional<bool> activeSeen;
    // The handler runs while finishSession ends the stream, and must already see the emitter as
    // inactive.
    stream->onTermination([&](platform::TerminationReason) { activeSeen = emitter.isActive(); });
    emitter.finishSession();
    EXPECT_EQ(activeSeen, false);
    // The stream still carries its opening 0.0 and its closing 1.0.
    EXPECT_EQ(stream->collect(), (std::vector<double>{0.0, 1.0}));

    auto failing = emitter.ensureSession();
    bool restarted = false;
    // Starting a new session from inside the failure handler must succeed and leave the emitter
    // active.
    failing->onTermination([&](platform::TerminationReason) { restarted = emitter.ensureSession() != nullptr; });
    emitter.failSession(std::make_exception_ptr(std::runtime_error("stopped")));
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(emitter.isActive());
}
