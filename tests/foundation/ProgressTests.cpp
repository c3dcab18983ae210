/*
 * Exercises the progress types. An emitter streams clamped fractions for one session at a time. A
 * reporter scales one file's byte counts into a weighted share of the whole. A merger combines
 * several files' live bytes into a fraction that never decreases. Session streams open with 0.0
 * and end with 1.0 or an error. Reporter and merger pass DownloadProgress values carrying the
 * fraction and a files-done phase. The cases cover a missing session, zero or unknown totals, zero
 * files and many threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/system/Error.hpp"
#include "Sonavex/foundation/Progress.hpp"

using namespace sonavex;

TEST(ProgressEmitter, SessionStreamsClampedFractionsBetweenZeroAndOne) {
    ProgressEmitter emitter;
    emitter.report(0.3);  // no session: dropped
    emitter.finishSession();
    auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);  // same session, nothing sent again
    emitter.report(-0.2);
    emitter.report(0.5);
    emitter.report(1.7);
    emitter.finishSession();
    // The opening 0.0, then −0.2 clamped to 0.0, 0.5, 1.7 clamped to 1.0, and the 1.0 that
    // finishSession appends.
    EXPECT_EQ(stream->collect(), (std::vector<double>{0.0, 0.0, 0.5, 1.0, 1.0}));
    EXPECT_FALSE(emitter.isActive());

    auto second = emitter.ensureSession();
    EXPECT_NE(second, stream);
    emitter.failSession(std::make_exception_ptr(platform::Error("decode failed")));
    // A failed stream still yields its opening 0.0, then rethrows the stored error on the
    // following read.
    EXPECT_EQ(second->next(), 0.0);
    EXPECT_THROW(second->next(), platform::Error);
    emitter.failSession(nullptr);  // without a session: only clears state
    EXPECT_FALSE(emitter.isActive());
}

TEST(ProgressEmitter, ReaderOnAnotherThreadSeesEveryValue) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    std::vector<double> seen;
    // collect blocks until finishSession and must return 0.0, the nine reports and 1.0: eleven
    // values.
    std::thread reader([&] { seen = stream->collect(); });
    for (int i = 1; i < 10; ++i) emitter.report(i / 10.0);
    emitter.finishSession();
    reader.join();
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
}

TEST(ProgressReporter, ScalesFileBytesIntoTheWeightedWhole) {
    std::vector<DownloadProgress> got;
    ProgressReporter reporter{[&](const DownloadProgress& p) { got.push_back(p); }, 0.5};
    // File 2 of 5 starts 400 bytes into 1000 with weight 0.5, so 100 more bytes give (400 + 100) /
    // 1000 × 0.5 = 0.25.
    auto cb = reporter.liveBytesCallback(400, 1000, 2, 5);
    ASSERT_TRUE(cb);
    cb(100, -1);
    // 400 + 800 = 1200 exceeds the 1000 total, so the fraction stops at the weight.
    cb(800, 900);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_DOUBLE_EQ(got[0].fractionCompleted, 0.25);
    EXPECT_EQ(got[0].phase, DownloadPhase::downloading(2, 5));
    EXPECT_DOUBLE_EQ(got[1].fractionCompleted, 0.5);  // capped at the whole, not 0.6

    auto none = reporter.liveBytesCallback(0, 0, 0, 1);
    none(10, -1);  // total below 1: nothing
    EXPECT_EQ(got.size(), 2u);
    auto noFiles = reporter.liveBytesCallback(0, 10, 0, 0);
    noFiles(1, -1);
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 0.5);  // no files: the full weight
    // A default reporter has no handler and returns an empty callback.
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 10, 0, 1));
}

TEST(ConcurrentProgress, MergedFractionNeverGoesDown) {
    std::vector<DownloadProgress> got;
    ConcurrentProgress progress(ProgressReporter{[&](const DownloadProgress& p) { got.push_back(p); }, 1.0}, 200, 2);
    auto f0 = progress.liveBytesCallback(0);
    auto f1 = progress.liveBytesCallback(1);
    // 50 of 200 bytes gives 0.25.
    f0(50, 100);
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 0.25);
    // (50 + 100) / 200 = 0.75.
    f1(100, 100);
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 0.75);
    // File 0's count falls to 10, but the merged fraction holds at 0.75 instead of dropping to
    // 0.55.
    f0(10, 100);  // file 0 restarted after a failed attempt
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 0.75);
    // 100 + 100 = 200 of 200 gives 1.0. The phase counts only completeFile calls, so it reads 1 of
    // 2.
    progress.completeFile(0, 100);
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 1.0);
    EXPECT_EQ(got.back().phase, DownloadPhase::downloading(1, 2));
}

TEST(ConcurrentProgress, CountsFilesWhenSizesAreUnknown) {
    std::vector<DownloadProgress> got;
    auto handler = [&](const DownloadProgress& p) { got.push_back(p); };
    // With a total of 0 bytes, progress is counted in files: each completion adds one third.
    ConcurrentProgress byFiles(ProgressReporter{handler, 1.0}, 0, 3);
    byFiles.liveBytesCallback(0)(5, -1);  // total bytes 0: live bytes report nothing
    EXPECT_TRUE(got.empty());
    // A negative byte count still counts as one completed file.
    byFiles.completeFile(0, -5);
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 1.0 / 3.0);
    ConcurrentProgress none(ProgressReporter{handler, 0.5}, 0, 0);
    // With zero files, one completion reports the whole weight of 0.5.
    none.completeFile(0, 0);
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 0.5);

    // Many threads at once: the last report is the full weight and values never decrease.
    got.clear();
    ConcurrentProgress busy(ProgressReporter{handler, 1.0}, 8 * 1000, 8);
    std::vector<std::thread> threads;
    for (int f = 0; f < 8; ++f) {
        threads.emplace_back([&, f] {
            auto cb = busy.liveBytesCallback(f);
            // Eleven live reports per file, from 0 to 1000 in steps of 100.
            for (int b = 0; b <= 1000; b += 100) cb(b, 1000);
            busy.completeFile(f, 1000);
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].fractionCompleted, got[i - 1].fractionCompleted);
    EXPECT_DOUBLE_EQ(got.back().fractionCompleted, 1.0);
    // Eight completions give a phase of 8 of 8.
    EXPECT_EQ(got.back().phase, DownloadPhase::downloading(8, 8));
}
