// The recorder killed while its "--models" check downloads the Parakeet set, between the files of a bundle: the next
// run without downloads reports the models as not installed instead of loading half a set, and the next "--models"
// run resumes (the files already in place are not fetched again) and ends ready.
#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/host/HostHarness.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/hub/LoopbackHub.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using host::RecorderProcess;

host::LaunchOptions modelChecks(const std::vector<std::string>& arguments, const std::string& registry,
                          const fs::path& storage) {
    host::LaunchOptions options;
    options.program = CORVANE_RECORDER_FIXTURES;
    options.launchReports = true;
    options.arguments = arguments;
    options.storage = storage;
    options.environment["REGISTRY_URL"] = registry;
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "CORVANE_MODELS",
                             "CORVANE_TRANSCRIPTION_MODE"})
        options.environment.emplace(name, std::nullopt);
    return options;
}

// The "check" event of a run that has ended.
nlohmann::json finalCheck(RecorderProcess& recorder) {
    nlohmann::json check;
    for (const auto& line : recorder.remainingLines(std::chrono::seconds(120))) {
        auto event = nlohmann::json::parse(line);
        if (event.value("event", "") == "check") check = event;
    }
    return check;
}

// Bundle folders (relative to the models root) that hold their coremldata.bin.
std::vector<std::string> bundlesWithHeader(const fs::path& models) {
    std::vector<std::string> out;
    if (!fs::exists(models)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(models))
        if (entry.path().filename() == "coremldata.bin")
            out.push_back(entry.path().parent_path().lexically_relative(models).string());
    return out;
}

TEST(InterruptedModelDownload, AKilledParakeetDownloadIsMissingOfflineAndResumedOnline) {
    sonavex::testing::LoopbackHub hub;
    platform::fs::TemporaryDirectory scratch("interrupted-models");
    testsupport::publishSpeechModels(hub, scratch.path());
    const fs::path storage = scratch.path() / "storage";
    platform::fs::createDirectories(storage / "tmp");
    const fs::path models = storage / "models";
    // The hub lists a bundle's folders first, then its files by name: the first "model.json" asked for comes after
    // that bundle's weights and coremldata.bin, so the kill leaves a bundle that looks whole but is not.
    sonavex::testing::LoopbackHub::Fault hold;
    hold.stallAfterBytes = 0;
    hub.addFault("/model.json", hold);
    {
        RecorderProcess recorder(modelChecks({"--models"}, hub.baseURL(), storage));
        ASSERT_TRUE(hub.waitForStall(std::chrono::seconds(60)));
        ASSERT_EQ(::kill(recorder.pid(), SIGKILL), 0);
        EXPECT_EQ(recorder.waitForExit(std::chrono::seconds(30)), 128 + SIGKILL);
    }
    hub.releaseStalls();
    hub.clearFaults();
    const std::vector<std::string> cut = bundlesWithHeader(models);
    ASSERT_FALSE(cut.empty());

    // Without downloads: the models are not installed (the recorder's own "unavailable"), nothing is fetched.
    hub.clearRequests();
    {
        RecorderProcess recorder(modelChecks({"--self-test"}, hub.baseURL(), storage));
        const auto check = finalCheck(recorder);
        EXPECT_EQ(check.value("ok", true), false) << check.dump();
        EXPECT_EQ(check.value("errorType", ""), "CorvaneRecorder.CorvaneError") << check.dump();
        EXPECT_EQ(recorder.waitForExit(), 1);
    }
    EXPECT_EQ(hub.countRequests("/resolve/"), 0u);

    // With downloads: resumed where it stopped, and ready.
    hub.clearRequests();
    {
        RecorderProcess recorder(modelChecks({"--models"}, hub.baseURL(), storage));
        const auto check = finalCheck(recorder);
        EXPECT_EQ(check, (nlohmann::json{{"event", "check"}, {"ok", true}, {"mode", "--models"}}));
        EXPECT_EQ(recorder.waitForExit(), 0);
    }
    for (const auto& bundle : cut) {
        const std::string file = fs::path(bundle).filename().string() + "/coremldata.bin";
        EXPECT_EQ(hub.countRequests(file), 0u) << file;
    }
    EXPECT_GT(hub.countRequests("/model.json"), 0u);
}

}  // namespace
}  // namespace corvane
