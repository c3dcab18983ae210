/*
 * Shared set-up for the hub tests: `HubTest` starts a loopback hub, points the REGISTRY_URL
 * variable at it, clears every token variable, sends TMPDIR into a temporary folder and swaps the
 * hub's clock and timers for manual ones that tests inspect and advance. Offline mode is forced
 * off on entry and exit, and any stalled loopback transfers are released before the hub is
 * destroyed. The free helpers build deterministic payloads, wait for a file to grow, and pull the
 * thrown exception or `DownloadError` out of a call. `ProgressLog` gathers progress reports under
 * a mutex so parallel transfers can report from worker threads.
 */
#pragma once
// Common set-up of the hub tests: a loopback hub the registry points at, a temporary models folder, no tokens, offline
// mode off, and manual time (sleeps recorded, stall windows advanced by hand).
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/HubTiming.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/ManualTimers.hpp"

namespace sonavex::testing {

// Each byte is a letter from 'a' to 'z', so payloads stay printable. The i / 251 term shifts the
// cycle every 251 bytes, so the content does not simply repeat every 26 letters. With seed 0, byte
// 1 is (7 % 26) = 'h' and byte 4 is (28 % 26) = 'c'. Different seeds give each file different
// content.
inline std::string patternBytes(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + static_cast<size_t>(seed)) % 26);
    return s;
}

// Waits (bounded) until the file reaches a size.
inline bool waitForSize(const std::filesystem::path& p, int64_t size) {
    // The wait is bounded at 2000 polls of 5 ms, about ten seconds. A file that does not exist yet
    // counts as size 0.
    for (int i = 0; i < 2000; ++i) {
        if (platform::fs::fileSize(p).value_or(0) >= static_cast<uintmax_t>(size)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The exception a call throws (a failure when it throws none).
template <class F>
std::exception_ptr errorOf(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    // This line is reached only when `f` returned normally, so the null return makes the caller's
    // check fail as well.
    ADD_FAILURE() << "nothing thrown";
    return nullptr;
}

// The DownloadError a call throws (a failure when it throws another error or none).
template <class F>
DownloadError downloadErrorOf(F&& f) {
    try {
        f();
    } catch (const DownloadError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a DownloadError: " << e.what();
        // The placeholder error lets the test continue after the failure has already been
        // recorded.
        return DownloadError::invalidResponse();
    }
    ADD_FAILURE() << "nothing thrown";
    return DownloadError::invalidResponse();
}

// An exception that derives from neither `DownloadError` nor `std::exception` is not caught here
// and propagates to the caller.
inline DownloadError asDownloadError(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const DownloadError& d) {
        return d;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a DownloadError: " << other.what();
    }
    return DownloadError::invalidResponse();
}

// Collects progress reports from any thread.
struct ProgressLog {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    // The handler captures `this`, so the log must outlive every download that still holds the
    // handler.
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard l(mutex);
            reports.push_back(p);
        };
    }
    // The fractions are copied under the lock so they can be read while transfers are still
    // reporting.
    std::vector<double> fractions() {
        std::lock_guard l(mutex);
        std::vector<double> out;
        for (auto& r : reports) out.push_back(r.fractionCompleted);
        return out;
    }
};

// Members are initialised in declaration order, so `hub` must come before `registry`, which reads
// its base URL, and `temp` before `models` and `tmpdir`. Destruction runs in reverse order, which
// restores the environment and timing before the hub goes away.
class HubTest : public ::testing::Test {
protected:
    LoopbackHub hub;
    platform::fs::TemporaryDirectory temp{"sonavex-hub-test"};
    std::filesystem::path models = temp.path() / "Models";
    platform::env::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // Unsetting all three token variables keeps a token from the developer's environment out of
    // the requests.
    platform::env::ScopedEnv token1{"HF_TOKEN", std::nullopt};
    platform::env::ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    platform::env::ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    // Temporary files the code creates land inside the folder that is removed after the test.
    platform::env::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    // The same manual clock fills both clock arguments, so tests read recorded sleeps from
    // `clock`.
    HubTiming::Override timing{clock, clock, timers};

    // Offline mode is set through a static call on `HFClient`, so it is reset here and in the
    // destructor to keep one test's setting from leaking into the next.
    HubTest() { HFClient::setOfflineMode(false); }
    ~HubTest() override {
        HFClient::setOfflineMode(false);
        // Releasing stalls first lets transfers that are held open finish before the hub is torn
        // down.
        hub.releaseStalls();
    }

    std::string read(const std::filesystem::path& p) { return platform::fs::readFile(p); }
    // Parent folders are created first so tests can write deep paths in one call.
    void write(const std::filesystem::path& p, std::string_view bytes) {
        platform::fs::createDirectories(p.parent_path());
        platform::fs::writeFile(p, bytes);
    }
};

}  // namespace sonavex::testing
