// The "--models" check mode of the real program (with the fixture kernels registered) against a loopback hub: the
// model stages, the success report, the readiness marker, and a failure naming the error's type.
#include <gtest/gtest.h>

#include <vector>

#include "CorvaneRecorder/app/App.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/net/URLError.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/host/HostHarness.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/hub/LoopbackHub.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using host::RecorderProcess;

// `events` holds the parsed output lines, followed by one synthetic {"marker": …} entry that
// runRecorder appends.
struct RecorderRun {
    std::vector<nlohmann::json> events;
    std::optional<int> status;
};

// REGISTRY_URL is assigned, so it always points at the hub. The token variables, CORVANE_MODELS
// and the mode are added through emplace with no value. Emplace does not overwrite, so a value the
// caller passed for one of them survives.
host::LaunchOptions recorderOptions(const std::vector<std::string>& arguments, const std::string& registry,
                                    std::map<std::string, std::optional<std::string>> environment = {}) {
    host::LaunchOptions options;
    options.program = CORVANE_RECORDER_FIXTURES;
    options.launchReports = true;
    options.arguments = arguments;
    options.environment = std::move(environment);
    options.environment["REGISTRY_URL"] = registry;
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "CORVANE_MODELS"})
        options.environment.emplace(name, std::nullopt);
    // For example, the frontier test's CORVANE_TRANSCRIPTION_MODE=frontier is kept here rather
    // than cleared.
    options.environment.emplace("CORVANE_TRANSCRIPTION_MODE", std::nullopt);
    return options;
}

// Reads output for up to 120 s, then waits up to 30 s for exit. It then appends the contents of
// models/sortformer-ready, or "" when that file cannot be read.
RecorderRun runRecorder(const std::vector<std::string>& arguments, const std::string& registry,
                std::map<std::string, std::optional<std::string>> environment = {}) {
    RecorderProcess recorder(recorderOptions(arguments, registry, std::move(environment)));
    RecorderRun run;
    for (const auto& line : recorder.remainingLines(std::chrono::seconds(120))) run.events.push_back(nlohmann::json::parse(line));
    run.status = recorder.waitForExit(std::chrono::seconds(30));
    const auto marker = recorder.storageRoot() / "models" / "sortformer-ready";
    run.events.push_back({{"marker", platform::fs::tryReadFile(marker).value_or("")}});
    return run;
}

// The marker is always the last entry, as appended by runRecorder.
std::string markerOf(const RecorderRun& run) { return run.events.back().at("marker").get<std::string>(); }

TEST(ModelsCheckMode, DownloadsThePreparedModelsAndReports) {
    sonavex::testing::LoopbackHub hub;
    platform::fs::TemporaryDirectory scratch("models-check");
    testsupport::publishSpeechModels(hub, scratch.path());
    const RecorderRun run = runRecorder({"--models"}, hub.baseURL());
    // Five entries: three stage events, the check report at index 3, and the marker entry.
    ASSERT_EQ(run.events.size(), 5u) << nlohmann::json(run.events).dump();
    EXPECT_EQ(testsupport::EventCapture::stages(run.events),
              (std::vector<std::string>{"loading-parakeet-v3", "loading-sortformer", "models-ready"}));
    EXPECT_EQ(run.events[3], (nlohmann::json{{"event", "check"}, {"ok", true}, {"mode", "--models"}}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(markerOf(run), "ready");
    // At least one file was fetched through the hub's resolve path.
    EXPECT_GT(hub.countRequests("/resolve/"), 0u);
}

TEST(ModelsCheckMode, AFailureNamesTheErrorType) {
    // With nothing published, the first model stage fails.
    sonavex::testing::LoopbackHub hub;  // publishes nothing
    const RecorderRun run = runRecorder({"--models"}, hub.baseURL());
    ASSERT_GE(run.events.size(), 3u) << nlohmann::json(run.events).dump();
    EXPECT_EQ(testsupport::EventCapture::stages(run.events), (std::vector<std::string>{"loading-parakeet-v3"}));
    // The check report is second to last because the marker entry comes last.
    const auto& check = run.events[run.events.size() - 2];
    EXPECT_EQ(check.value("event", ""), "check");
    EXPECT_EQ(check.value("ok", true), false);
    EXPECT_EQ(check.value("code", ""), "model-or-synthetic-check-failed");
    // rfind with position 0 is a prefix test: the error type must begin with "Sonavex.".
    EXPECT_EQ(check.value("errorType", "").rfind("Sonavex.", 0), 0u) << check.dump();
    EXPECT_EQ(run.status, 1);
    // A failed run leaves no readiness file, so the marker is empty.
    EXPECT_EQ(markerOf(run), "");
}

// Another process downloading into the same models folder (here this test, holding the Parakeet folder as a download
// does) makes the run wait. The toolkit's log of that is discarded, so the run says so among its stages, and goes on
// once the other lets go.
TEST(ModelsCheckMode, AWaitForAnotherDownloadIsAStage) {
    sonavex::testing::LoopbackHub hub;
    platform::fs::TemporaryDirectory scratch("models-check");
    testsupport::publishSpeechModels(hub, scratch.path());
    host::LaunchOptions options = recorderOptions({"--models"}, hub.baseURL());
    // Storage is set explicitly so the test can lock the very folder the process will use.
    options.storage = scratch.path() / "storage";
    platform::fs::createDirectories(*options.storage);
    // Constructed in place inside an optional so the lock can be released in the middle of the
    // test with reset.
    std::optional<sonavex::ModelHub::FolderLock> other(
        std::in_place, *options.storage / "models" / sonavex::Repo(sonavex::Repo::parakeetV3).folderName());
    RecorderProcess recorder(options);
    std::vector<nlohmann::json> events;
    // Reads events, waiting up to 60 s for each, and stops at the waiting stage while the process
    // is still blocked.
    while (auto event = recorder.nextEvent(std::chrono::seconds(60))) {
        events.push_back(*event);
        if (event->value("stage", "") == "waiting-for-another-download") break;
    }
    ASSERT_EQ(testsupport::EventCapture::stages(events),
              (std::vector<std::string>{"loading-parakeet-v3", "waiting-for-another-download"}))
        << nlohmann::json(events).dump();
    EXPECT_EQ(hub.countRequests("/resolve/"), 0u) << "nothing is fetched while the other download runs";

    // Releasing the folder lets the blocked run continue with the download.
    other.reset();
    for (const auto& line : recorder.remainingLines(std::chrono::seconds(120)))
        events.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(testsupport::EventCapture::stages(events),
              (std::vector<std::string>{"loading-parakeet-v3", "waiting-for-another-download", "loading-sortformer",
                                        "models-ready"}));
    ASSERT_FALSE(events.empty());
    // The last line is the check report here, because this path appends no marker entry.
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "check"}, {"ok", true}, {"mode", "--models"}}));
    EXPECT_EQ(recorder.waitForExit(std::chrono::seconds(30)), 0);
}

// The frontier mode survives recorderOptions' emplace, and Canary is loaded after "models-ready".
TEST(ModelsCheckMode, TheFrontierSwitchLoadsCanaryToo) {
    sonavex::testing::LoopbackHub hub;
    platform::fs::TemporaryDirectory scratch("models-check");
    testsupport::publishSpeechModels(hub, scratch.path());
    testsupport::writeCanarySet(scratch.path() / "canary");
    hub.addTree(sonavex::Repo(sonavex::Repo::canary1bV2).remotePath(), scratch.path() / "canary");
    const RecorderRun run = runRecorder({"--models"}, hub.baseURL(), {{"CORVANE_TRANSCRIPTION_MODE", "frontier"}});
    EXPECT_EQ(testsupport::EventCapture::stages(run.events),
              (std::vector<std::string>{"loading-parakeet-v3", "loading-sortformer", "models-ready",
                                        "loading-canary-v2"}));
    ASSERT_GE(run.events.size(), 2u);
    // Second to last, because the marker entry follows it.
    EXPECT_EQ(run.events[run.events.size() - 2], (nlohmann::json{{"event", "check"}, {"ok", true}, {"mode", "--models"}}));
    EXPECT_EQ(run.status, 0);
}

// Only the outermost namespace is turned into a module name (corvane → CorvaneRecorder, sonavex →
// Sonavex, platform → Platform, std stays std). Inner namespaces such as net are dropped, while
// nested class names such as ModelRegistry.Error are kept.
TEST(ModelsCheckMode, OnlyTheFirstNamespaceIsAModule) {
    EXPECT_EQ(errorTypeName(typeid(CorvaneError)), "CorvaneRecorder.CorvaneError");
    EXPECT_EQ(errorTypeName(typeid(sonavex::DownloadError)), "Sonavex.DownloadError");
    EXPECT_EQ(errorTypeName(typeid(sonavex::ModelRegistry::Error)), "Sonavex.ModelRegistry.Error");
    EXPECT_EQ(errorTypeName(typeid(platform::net::URLError)), "Platform.URLError");
    EXPECT_EQ(errorTypeName(typeid(std::runtime_error)), "std.runtime_error");
}

}  // namespace
}  // namespace corvane
