// The resumable file downloader and the streaming transfer against the loopback hub: resume by 206/200/416 with
// strong and weak validators, retries and their waits, HTML and size checks, stalls, cancellation, offline mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "Platform/net/URLError.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/FileDownloader.hpp"
#include "Sonavex/hub/HubTiming.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "tests/hub/HubFixture.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
using platform::net::URLError;
using platform::net::URLErrorCode;
using sonavex::testing::asDownloadError;
using sonavex::testing::downloadErrorOf;
using sonavex::testing::errorOf;
using sonavex::testing::HubTest;
using sonavex::testing::LoopbackHub;
using sonavex::testing::patternBytes;
using sonavex::testing::ProgressLog;
using sonavex::testing::waitForSize;

namespace {

const std::string kRepo = "Tarnwell/sortformer-coreml";

}  // namespace

class FileDownloaderTest : public HubTest {
protected:
    fs::path folder = models / "sortformer";
    FileDownloaderTest() { platform::fs::createDirectories(folder); }
    fs::path dest(const std::string& name) { return folder / name; }
    // The partial download lives beside the destination as "<name>.partial". The validator sidecar
    // used for resuming is "<name>.partial.etag".
    fs::path partialOf(const std::string& name) { return dest(name).string() + ".partial"; }
    fs::path sidecarOf(const std::string& name) { return dest(name).string() + ".partial.etag"; }
    // The probe goes through the shared session to the same resolve URL, so it lands in the hub's
    // request log. Tests that count requests either clear the log after it or count it as one
    // request.
    std::string etagOf(const std::string& path) {
        auto r = HFClient::session()->data(platform::net::URLRequest(hub.fileURL(kRepo, path)));
        return r.response.value("ETag").value_or("");
    }
    // The revision is fixed to "main" and every other option is left at its default, so tests pass
    // only a path, an expected size and an optional config.
    FileDownloader::Outcome ensure(const std::string& path, int64_t size, DownloadConfig config = {}) {
        return FileDownloader::ensure(RemoteFile{path, size}, kRepo, dest(path), "main", false, config, std::nullopt,
                                      {});
    }
    // One attempt only, so that the state after a failure can be seen.
    fs::path downloadOnce(const std::string& path, int64_t size, DownloadConfig config = {}) {
        // The attempt count of 1 makes the first failure escape at once, with the partial file and
        // sidecar left as that attempt wrote them.
        return FileDownloader::download(platform::net::URLRequest(hub.fileURL(kRepo, path)), path, size, partialOf(path),
                                        {}, 1, 1.0, config, std::nullopt);
    }
    // Only /resolve/ requests are file transfers; filtering on that substring leaves any other hub
    // traffic out of request counts.
    std::vector<LoopbackHub::Request> fileRequests() {
        std::vector<LoopbackHub::Request> out;
        for (auto& r : hub.requests())
            if (r.path.find("/resolve/") != std::string::npos) out.push_back(r);
        return out;
    }
};

TEST_F(FileDownloaderTest, ExistingAndEmptyFilesNeedNoRequest) {
    // An existing destination counts as present even though it is empty and 5000 bytes are
    // expected. ensure does not compare the size of a file that is already there.
    write(dest("there.bin"), "");
    EXPECT_EQ(ensure("there.bin", 5000), FileDownloader::Outcome::alreadyPresent);
    // An expected size of 0 creates the empty file, and its missing "dir" folder, without
    // contacting the hub.
    EXPECT_EQ(ensure("dir/empty.bin", 0), FileDownloader::Outcome::createdEmpty);
    EXPECT_EQ(read(dest("dir/empty.bin")), "");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, DownloadsWithTheTokenAndMovesIntoPlace) {
    // ScopedEnv sets the token variable only for this test. The one transfer request must carry it
    // as a Bearer Authorization header.
    platform::env::ScopedEnv token("HF_TOKEN", "secret");
    // The path holds spaces and non-ASCII bytes. The check at the end expects them percent-encoded
    // in the request target.
    const std::string path = "dir with space/caf\xc3\xa9 weights.bin";
    hub.addFile(kRepo, path, patternBytes(300000));
    EXPECT_EQ(ensure(path, 300000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest(path)), patternBytes(300000));
    // After a successful move neither the partial file nor its sidecar remains.
    EXPECT_FALSE(platform::fs::exists(partialOf(path)));
    EXPECT_FALSE(platform::fs::exists(sidecarOf(path)));
    auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    EXPECT_NE(requests[0].target.find("dir%20with%20space/caf%C3%A9%20weights.bin"), std::string::npos);
}

TEST_F(FileDownloaderTest, ResumesFromThePartialFileWithItsValidator) {
    const std::string content = patternBytes(5000);
    hub.addFile(kRepo, "f.bin", content);
    // 1000 bytes are already on disk and the sidecar holds the server's current ETag. The single
    // request therefore asks for "bytes=1000-" with If-Range set to that ETag, and the remaining
    // 4000 bytes are appended.
    write(partialOf("f.bin"), content.substr(0, 1000));
    write(sidecarOf("f.bin"), etagOf("f.bin"));
    // Clears the probe that etagOf made, so the count of 1 covers only the download.
    hub.clearRequests();
    EXPECT_EQ(ensure("f.bin", 5000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), content);
    auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[0].header("If-Range"), etagOf("f.bin"));
}

TEST_F(FileDownloaderTest, APartialFileWithoutValidatorStartsOver) {
    const std::string content = patternBytes(5000);
    hub.addFile(kRepo, "f.bin", content);
    // With no sidecar the partial bytes cannot be validated. The request goes out without a Range
    // header, and the old bytes do not survive into the result.
    write(partialOf("f.bin"), "garbage that must not survive");
    EXPECT_EQ(ensure("f.bin", 5000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), content);
    EXPECT_FALSE(fileRequests()[0].header("Range"));
}

TEST_F(FileDownloaderTest, ACompletePartialFileIsAcceptedWithoutARequest) {
    // The partial already holds the expected 5000 bytes, so it is promoted to the destination and
    // its sidecar deleted without any request. That is why the validator text here is never
    // compared with the hub.
    write(partialOf("f.bin"), patternBytes(5000));
    write(sidecarOf("f.bin"), "\"v1\"");
    EXPECT_EQ(ensure("f.bin", 5000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), patternBytes(5000));
    EXPECT_FALSE(platform::fs::exists(sidecarOf("f.bin")));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, AChangedFileRestartsAndTheSidecarTakesTheNewValidator) {
    const std::string content = patternBytes(100000, 3);
    hub.addFile(kRepo, "f.bin", content);
    // The partial and its sidecar carry a validator the hub does not match, so the transfer
    // restarts from byte 0. The drop after 20000 bytes then shows that the partial holds the new
    // content's prefix and the sidecar holds the current ETag.
    write(partialOf("f.bin"), std::string(1000, 'X'));
    write(sidecarOf("f.bin"), "\"stale\"");
    LoopbackHub::Fault drop;
    drop.dropAfterBytes = 20000;
    hub.addFault("f.bin", drop);
    auto e = errorOf([&] { downloadOnce("f.bin", 100000); });
    // A dropped connection is an ordinary failure, distinct from a cancellation.
    EXPECT_FALSE(RetryPolicy::isCancellation(e));
    EXPECT_EQ(read(partialOf("f.bin")), content.substr(0, 20000));
    EXPECT_EQ(read(sidecarOf("f.bin")), etagOf("f.bin"));
}

TEST_F(FileDownloaderTest, WeakETagsFallBackToLastModifiedAndStillResume) {
    const std::string content = patternBytes(100000, 5);
    LoopbackHub::FileOptions options;
    // A weak ETag is not used for If-Range, so the downloader falls back to Last-Modified. After
    // the drop at 30000 bytes, the second request resumes there with the date as its validator.
    options.weakETag = true;
    options.lastModified = "Tue, 15 Nov 2026 08:12:31 GMT";
    hub.addFile(kRepo, "f.bin", content, options);
    LoopbackHub::Fault drop;
    drop.dropAfterBytes = 30000;
    hub.addFault("f.bin", drop);
    EXPECT_EQ(ensure("f.bin", 100000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), content);
    auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=30000-");
    EXPECT_EQ(requests[1].header("If-Range"), "Tue, 15 Nov 2026 08:12:31 GMT");
    // clock is the fixture's manual clock, which records waits instead of sleeping. Exactly one
    // 1-second wait separates the two attempts.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.0}));
}

TEST_F(FileDownloaderTest, WithoutAnyValidatorAnInterruptedFileStartsOver) {
    const std::string content = patternBytes(100000, 6);
    LoopbackHub::FileOptions options;
    // With neither ETag nor Last-Modified there is nothing to validate a resume, so the retry
    // after the drop is sent without a Range header.
    options.sendETag = false;
    options.sendLastModified = false;
    hub.addFile(kRepo, "f.bin", content, options);
    LoopbackHub::Fault drop;
    drop.dropAfterBytes = 30000;
    hub.addFault("f.bin", drop);
    EXPECT_EQ(ensure("f.bin", 100000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), content);
    EXPECT_FALSE(fileRequests()[1].header("Range"));
}

TEST_F(FileDownloaderTest, ARejectedRangeClearsThePartialFileAndStartsOver) {
    const std::string content = patternBytes(4000);
    hub.addFile(kRepo, "f.bin", content);
    write(partialOf("f.bin"), content);  // size unknown to the client, so it asks for the rest: nothing is left
    write(sidecarOf("f.bin"), etagOf("f.bin"));
    hub.clearRequests();
    // Size -1 tells the downloader the length is unknown, so it requests "bytes=4000-" and the hub
    // answers 416. That single attempt deletes both the partial file and the sidecar before
    // throwing.
    auto e = asDownloadError(errorOf([&] { downloadOnce("f.bin", -1); }));
    EXPECT_EQ(e.reason(), "server rejected resume range (416)");
    EXPECT_FALSE(platform::fs::exists(partialOf("f.bin")));
    EXPECT_FALSE(platform::fs::exists(sidecarOf("f.bin")));
    write(partialOf("f.bin"), content);
    write(sidecarOf("f.bin"), etagOf("f.bin"));
    // ensure starts from the same seeded state and retries after the 416. Its last request carries
    // no Range and fetches the whole file afresh.
    EXPECT_EQ(ensure("f.bin", -1), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), content);
    EXPECT_FALSE(fileRequests().back().header("Range"));
}

TEST_F(FileDownloaderTest, ARangeAnswerThatDoesNotContinueThePartialFileIsNotAppended) {
    const std::string content = patternBytes(50000, 9);
    hub.addFile(kRepo, "f.bin", content);
    write(partialOf("f.bin"), content.substr(0, 1000));
    write(sidecarOf("f.bin"), etagOf("f.bin"));
    // The hub answers the range request with bytes that do not start at offset 1000. The
    // downloader must refuse to append them and start over, which the full-content check and the
    // Range-free third request confirm.
    LoopbackHub::Fault misaligned;
    misaligned.misalignedRange = true;
    hub.addFault("f.bin", misaligned);
    EXPECT_EQ(ensure("f.bin", 50000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), content);
    auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 3u);  // the validator probe, the misaligned answer, the fresh start
    EXPECT_FALSE(requests[2].header("Range"));
}

TEST_F(FileDownloaderTest, RateLimitsWaitForRetryAfterUpToThirtySeconds) {
    struct Case {
        std::optional<std::string> retryAfter;
        double wait;
    } cases[] = {{"10", 10.0}, {"100", 30.0}, {std::nullopt, 1.0}, {"0.5", 1.0}};
    hub.addFile(kRepo, "f.bin", patternBytes(1000));
    for (const auto& c : cases) {
        // A fresh ManualClock per case keeps each sleeps log to that case's single wait. The
        // override ends with the loop body's scope.
        auto local = std::make_shared<platform::ManualClock>();
        HubTiming::Override timing(local, local);
        // Removing the previous case's download keeps ensure from reporting alreadyPresent.
        platform::fs::removeAll(dest("f.bin"));
        hub.addFault("f.bin", LoopbackHub::Fault::rateLimited(429, c.retryAfter));
        EXPECT_EQ(ensure("f.bin", 1000), FileDownloader::Outcome::downloaded);
        EXPECT_EQ(local->sleeps(), (std::vector<double>{c.wait})) << c.retryAfter.value_or("none");
    }
}

TEST_F(FileDownloaderTest, FourRateLimitedAnswersEndWithTheLastError) {
    hub.addFile(kRepo, "f.bin", patternBytes(1000));
    // The 503 fault is applied four times, so every attempt under the default config fails. Waits
    // double between attempts (1, 2, 4) with none after the last, and the last error surfaces as
    // rateLimited.
    hub.addFault("f.bin", LoopbackHub::Fault::status(503), 4);
    auto e = asDownloadError(errorOf([&] { ensure("f.bin", 1000); }));
    EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
    EXPECT_EQ(e.message(), "Rate limited while downloading f.bin (HTTP 503)");
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1, 2, 4}));
    EXPECT_EQ(fileRequests().size(), 4u);
}

TEST_F(FileDownloaderTest, ClientErrorsAreNotRetried) {
    // A 404 is a client error and is reported as downloadFailed after one request with no wait.
    auto e = asDownloadError(errorOf([&] { ensure("missing.bin", 10); }));
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(e.description(),
              "Failed to download missing.bin: The operation couldn\u2019t be completed. (HTTP error 404.)");
    EXPECT_EQ(fileRequests().size(), 1u);
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(FileDownloaderTest, HTMLBodiesAndWrongSizesAreRefused) {
    // Leading whitespace and a mixed-case doctype still count as HTML. The refused body leaves no
    // partial file behind.
    hub.addFile(kRepo, "page.bin", "\n  <!DocType HTML><html><body>sign in</body></html>");
    auto html = asDownloadError(errorOf([&] { downloadOnce("page.bin", -1); }));
    EXPECT_EQ(html.reason(), "response body begins with HTML markup");
    EXPECT_FALSE(platform::fs::exists(partialOf("page.bin")));

    hub.addFile(kRepo, "typed.bin", "not really html");
    // The Content-Type is sent in mixed case and the reason quotes it lowercased, so the check is
    // case-insensitive.
    hub.addFault("typed.bin", [] {
        LoopbackHub::Fault f;
        f.contentType = "Text/HTML; charset=utf-8";
        return f;
    }());
    EXPECT_EQ(asDownloadError(errorOf([&] { downloadOnce("typed.bin", -1); })).reason(),
              "server returned Content-Type: text/html; charset=utf-8");

    hub.addFile(kRepo, "short.bin", patternBytes(999));
    auto size = asDownloadError(errorOf([&] { ensure("short.bin", 1000); }));
    // A one-byte shortfall is retried like a transient error (waits 1, 2, 4), and after the last
    // attempt nothing is moved into place.
    EXPECT_EQ(size.reason(), "size mismatch (expected 1000 bytes, got 999)");
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1, 2, 4}));
    EXPECT_FALSE(platform::fs::exists(dest("short.bin")));
}

TEST_F(FileDownloaderTest, ShortBodiesAreRetriedFromTheStart) {
    hub.addFile(kRepo, "f.bin", patternBytes(8000));
    LoopbackHub::Fault shortBody;
    // Only the first answer is cut short. The retry must rebuild the full 8000 bytes rather than
    // leave the short prefix in the result.
    shortBody.shortBody = 100;
    hub.addFault("f.bin", shortBody);
    EXPECT_EQ(ensure("f.bin", 8000), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("f.bin")), patternBytes(8000));
}

namespace {
// Switches offline mode on while the downloader waits between attempts.
class OfflineOnSleep : public platform::Sleeper {
public:
    std::vector<double> sleeps;
    // Offline mode is turned on during the first wait, so the downloader must check it before the
    // next attempt. The error then names the download operation as networkDisabled after a single
    // request.
    void sleep(double seconds, const platform::CancellationToken*) override {
        sleeps.push_back(seconds);
        HFClient::setOfflineMode(true);
    }
};
}  // namespace

TEST_F(FileDownloaderTest, OfflineModeStopsTheNextAttempt) {
    auto sleeper = std::make_shared<OfflineOnSleep>();
    HubTiming::Override timing(nullptr, sleeper);
    hub.addFile(kRepo, "f.bin", patternBytes(1000));
    hub.addFault("f.bin", LoopbackHub::Fault::status(500));
    auto e = asDownloadError(errorOf([&] { ensure("f.bin", 1000); }));
    EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
    EXPECT_EQ(e.operation(), "download(f.bin)");
    EXPECT_EQ(fileRequests().size(), 1u);
}

// The production watchdog timers: repeating ticks over the toolkit's one-shot queue until cancelled; a cancelled timer
// is never armed again while another keeps ticking.
TEST(WatchdogTimers, TickRepeatedlyUntilCancelled) {
    std::mutex mutex;
    std::condition_variable changed;
    int first = 0, second = 0;
    // Declared after what the ticks touch, so the queue's thread is joined before those go.
    auto timers = makeRepeatingTimers(platform::TimerQueue::make());
    // Each callback bumps its own counter under the mutex and wakes the waiting thread, so waits
    // can re-check both counters safely.
    const auto counting = [&](int& count) {
        return [&] {
            std::lock_guard l(mutex);
            ++count;
            changed.notify_all();
        };
    };
    auto a = timers->schedule(0.001, counting(first));
    auto b = timers->schedule(0.001, counting(second));
    std::unique_lock l(mutex);
    // Both timers must tick at least three times, bounded at 60 s, before one is cancelled.
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(60), [&] { return first >= 3 && second >= 3; }));
    // The mutex is released around cancel so that a tick running at that moment can take the lock
    // and finish.
    l.unlock();
    a->cancel();
    l.lock();
    const int firstAtCancel = first, secondAtCancel = second;
    // b must keep ticking three more times after a's cancel, while a may add at most the one tick
    // already under way.
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(60), [&] { return second >= secondAtCancel + 3; }));
    EXPECT_LE(first, firstAtCancel + 1);  // a tick already taken up may still finish
    l.unlock();
    b->cancel();
    // The timer handles are dropped before the queue owner, so the final reset is where the
    // queue's thread goes away.
    a.reset();
    b.reset();
    timers.reset();  // the last owner of the queue: joins its thread
}

TEST_F(FileDownloaderTest, AStalledTransferIsCancelledAndResumed) {
    const std::string content = patternBytes(3'000'000, 2);
    hub.addFile(kRepo, "big.bin", content);
    LoopbackHub::Fault stall;
    stall.stallAfterBytes = 500'000;
    hub.addFault("big.bin", stall);
    // ensure blocks on the stalled transfer, so it runs on another thread while this one drives
    // the watchdog's time.
    auto result = std::async(std::launch::async, [&] { return ensure("big.bin", 3'000'000); });
    ASSERT_TRUE(hub.waitForStall());
    ASSERT_TRUE(waitForSize(partialOf("big.bin"), 500'000));
    // One watchdog timer is armed for the transfer in progress.
    EXPECT_EQ(timers->activeCount(), 1u);
    timers->advance(119);  // not a whole window yet
    // After the full 120 s window only 500,000 bytes have arrived, fewer than 1,048,576. The
    // watchdog cancels the attempt, which is retried after a 1 s wait and resumes at byte 500000.
    timers->advance(1);    // 500 KB in 120 s is below 1 MiB per window
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(dest("big.bin")), content);
    auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=500000-");
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.0}));
    // The watchdog timer is gone once the download completes.
    EXPECT_EQ(timers->activeCount(), 0u);
}

TEST_F(FileDownloaderTest, AStalledTransferReportsStalledAfterItsLastAttempt) {
    hub.addFile(kRepo, "big.bin", patternBytes(2'000'000));
    LoopbackHub::Fault stall;
    stall.stallAfterBytes = 1000;
    hub.addFault("big.bin", stall);
    // With a single attempt the watchdog's cancellation surfaces as a stalled error, and the 1000
    // bytes already written stay in the partial file.
    auto result = std::async(std::launch::async, [&] { return errorOf([&] { downloadOnce("big.bin", 2'000'000); }); });
    ASSERT_TRUE(hub.waitForStall());
    ASSERT_TRUE(waitForSize(partialOf("big.bin"), 1000));
    timers->advance(120);
    auto e = asDownloadError(result.get());
    EXPECT_EQ(e.kind(), DownloadError::Kind::stalled);
    EXPECT_EQ(e.description(), "Download of big.bin stalled (no meaningful progress for 120s); cancelled for retry.");
    EXPECT_EQ(FileDownloader::fileSize(partialOf("big.bin")), 1000);
}

TEST_F(FileDownloaderTest, WithoutAWatchdogOnlyCancellationEndsASilentTransfer) {
    hub.addFile(kRepo, "big.bin", patternBytes(2'000'000));
    LoopbackHub::Fault stall;
    stall.stallAfterBytes = 1000;
    hub.addFault("big.bin", stall);
    platform::CancellationToken token;
    // This config arms no watchdog: no timer is active, and advancing time by 10000 s does not end
    // the transfer.
    DownloadConfig noWatchdog{1800, 0, 120, 4};
    std::atomic<int> progressCalls{0};
    auto result = std::async(std::launch::async, [&] {
        // The scope binds the token on the worker thread, so cancelling it from the test thread
        // ends the silent transfer.
        platform::CancellationScope scope(token);
        return errorOf([&] {
            FileDownloader::download(
                platform::net::URLRequest(hub.fileURL(kRepo, "big.bin")), "big.bin", 2'000'000, partialOf("big.bin"),
                [&](int64_t, int64_t) { ++progressCalls; }, 4, 1.0, noWatchdog, std::nullopt);
        });
    });
    ASSERT_TRUE(hub.waitForStall());
    EXPECT_EQ(timers->activeCount(), 0u);
    timers->advance(10000);
    ASSERT_TRUE(waitForSize(partialOf("big.bin"), 1000));
    // A user cancellation is neither retried nor reported as a failure to retry. The partial keeps
    // its bytes and only one request was sent.
    token.cancel();
    auto e = result.get();
    EXPECT_TRUE(RetryPolicy::isCancellation(e));
    EXPECT_FALSE(RetryPolicy::isRetryable(e));
    int calls = progressCalls;
    EXPECT_GE(calls, 1);
    EXPECT_EQ(FileDownloader::fileSize(partialOf("big.bin")), 1000);  // kept for a later resume
    EXPECT_EQ(fileRequests().size(), 1u);
}

TEST_F(FileDownloaderTest, StreamingReportsBytesAgainstTheFullSize) {
    const std::string content = patternBytes(5000);
    hub.addFile(kRepo, "f.bin", content);
    write(partialOf("f.bin"), content.substr(0, 1000));
    platform::net::URLRequest request(hub.fileURL(kRepo, "f.bin"));
    // The Range header is set by hand to match the offset of 1000 passed below, since
    // streamDownload takes the request as given.
    request.setValue("bytes=1000-", "Range");
    std::vector<std::pair<int64_t, int64_t>> reports;
    int responses = 0;
    // The response callback fires once with the 206. Progress totals count the 1000 bytes already
    // on disk, so the first report is above 1000 and every total is 5000.
    auto response = FileDownloader::streamDownload(
        request, partialOf("f.bin"), 1000, "f.bin", 1, 120, std::nullopt,
        [&](int64_t done, int64_t total) { reports.emplace_back(done, total); },
        [&](const platform::net::HTTPURLResponse& r) {
            ++responses;
            EXPECT_EQ(r.statusCode, 206);
        });
    EXPECT_EQ(response.statusCode, 206);
    EXPECT_EQ(responses, 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_GT(reports.front().first, 1000);
    EXPECT_EQ(reports.front().second, 5000);
    EXPECT_EQ(reports.back(), std::make_pair(int64_t(5000), int64_t(5000)));
    EXPECT_EQ(read(partialOf("f.bin")), content);

    // A total of "*": the expected size is the resume offset plus the answer's length.
    hub.addFault("star.bin", LoopbackHub::Fault::status(206, content.substr(1000),
                                                        {{"Content-Range", "bytes 1000-4999/*"}}));
    // With a "*" total the expected size is 1000 plus the 4000-byte answer, so the final report is
    // again 5000 of 5000.
    write(partialOf("star.bin"), content.substr(0, 1000));
    reports.clear();
    FileDownloader::streamDownload(platform::net::URLRequest(hub.fileURL(kRepo, "star.bin")), partialOf("star.bin"),
                                   1000, "star.bin", 1, 120, std::nullopt,
                                   [&](int64_t done, int64_t total) { reports.emplace_back(done, total); }, {});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(int64_t(5000), int64_t(5000)));
    EXPECT_EQ(read(partialOf("star.bin")), content);

    // Another status: the body is not written.
    auto missing = FileDownloader::streamDownload(platform::net::URLRequest(hub.fileURL(kRepo, "none.bin")),
                                                  partialOf("none.bin"), 0, "none.bin", 1, 120, std::nullopt, {}, {});
    // A 404 is returned to the caller as a response, and the body is never written because the
    // partial file is never created.
    EXPECT_EQ(missing.statusCode, 404);
    EXPECT_FALSE(platform::fs::exists(partialOf("none.bin")));
}

TEST_F(FileDownloaderTest, AFailedWriteIsReportedRatherThanTheCancellation) {
    hub.addFile(kRepo, "f.bin", patternBytes(200000));
    platform::net::URLRequest request(hub.fileURL(kRepo, "f.bin"));
    request.setValue("bytes=0-", "Range");
    // /dev/full accepts the open and fails every write with "no space left".
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "this system has no /dev/full device";
    // Writing to this device fails with ENOSPC. The error must come out as a POSIX
    // platform::Error, not as the cancellation that stops the transfer, and is neither retryable
    // nor a cancellation.
    auto e = errorOf(
        [&] { FileDownloader::streamDownload(request, "/dev/full", 0, "f.bin", 1, 120, std::nullopt, {}, {}); });
    try {
        std::rethrow_exception(e);
    } catch (const platform::Error& err) {
        EXPECT_EQ(err.domain(), "POSIX");
        EXPECT_EQ(err.code(), ENOSPC);
    }
    EXPECT_FALSE(RetryPolicy::isRetryable(e));
    EXPECT_FALSE(RetryPolicy::isCancellation(e));
}

TEST_F(FileDownloaderTest, SmallFetchesCheckWhatTheyGet) {
    hub.addFile(kRepo, "vocab.json", "{\"a\":1}");
    hub.addFile(kRepo, "empty.json", "");
    // A small fetch returns the body as a string after checking it. Four attempts are allowed
    // here, while the failure cases below use one so that each fails at once.
    EXPECT_EQ(FileDownloader::fetchData(hub.fileURL(kRepo, "vocab.json"), "vocab", 4, 1.0), "{\"a\":1}");
    struct Case {
        std::string path;
        LoopbackHub::Fault fault;
        DownloadError::Kind kind;
        std::string text;
    } cases[] = {
        {"vocab.json", LoopbackHub::Fault::htmlPage(), DownloadError::Kind::invalidArtifact,
         "Downloaded artifact for vocab is invalid (server returned Content-Type: text/html; charset=utf-8); refusing "
         "to cache it."},
        {"vocab.json", LoopbackHub::Fault::status(200, "<html>x</html>"), DownloadError::Kind::invalidArtifact,
         "Downloaded artifact for vocab is invalid (response body begins with HTML markup); refusing to cache it."},
        {"empty.json", LoopbackHub::Fault{}, DownloadError::Kind::invalidArtifact,
         "Downloaded artifact for vocab is invalid (empty file); refusing to cache it."},
        {"vocab.json", LoopbackHub::Fault::status(403), DownloadError::Kind::downloadFailed,
         "Failed to download vocab: The operation couldn\u2019t be completed. (HTTP error 403.)"},
    };
    for (const auto& c : cases) {
        // Each case's fault shapes the next answer for its path. Both HTML checks, the empty body
        // and the 403 each become a DownloadError of the listed kind and text.
        hub.addFault(c.path, c.fault);
        auto e =
            asDownloadError(errorOf([&] { FileDownloader::fetchData(hub.fileURL(kRepo, c.path), "vocab", 1, 1.0); }));
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.description(), c.text);
    }
    // A 429 with Retry-After 12 costs one 12 s wait, after which the second attempt returns the
    // body.
    hub.addFault("vocab.json", LoopbackHub::Fault::rateLimited(429, "12"));
    EXPECT_EQ(FileDownloader::fetchData(hub.fileURL(kRepo, "vocab.json"), "vocab", 4, 1.0), "{\"a\":1}");
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{12.0}));
    // In offline mode the error names the small fetch as "fetchFile(vocab)".
    HFClient::setOfflineMode(true);
    EXPECT_EQ(asDownloadError(errorOf([&] {
                  FileDownloader::fetchData(hub.fileURL(kRepo, "vocab.json"), "vocab", 4, 1.0);
              })).operation(),
              "fetchFile(vocab)");
}
