#pragma once
// Common set-up of the Kokoro tests that fetch: a loopback hub serving the synthetic Kokoro repository, temporary
// models and cache folders, no tokens, offline mode off and "CI" unset (the English G2P model then fails loudly
// rather than answering nothing).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/HubTiming.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/ManualTimers.hpp"
#include "tests/support/kokoro/SyntheticKokoro.hpp"

namespace sonavex::testing {

class KokoroHubTest : public ::testing::Test {
protected:
    // The fixture dictionary is compiled once per process, before TMPDIR points into a test's own folder.
    bool japaneseCompilerPresent = testsupport::kokoro::prepareJapaneseDictionary();
    LoopbackHub hub;
    platform::fs::TemporaryDirectory temp{"kokoro-hub-test"};
    std::filesystem::path models = temp.path() / "Models";
    std::filesystem::path hubRoot = temp.path() / "hub";
    platform::env::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    platform::env::ScopedEnv token1{"HF_TOKEN", std::nullopt};
    platform::env::ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    platform::env::ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    platform::env::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    platform::env::ScopedEnv cache{"XDG_CACHE_HOME", (temp.path() / "cache").string()};
    platform::env::ScopedEnv ci{"CI", std::nullopt};
    // Hub waits and retries run on manual time: a retry after a dropped connection does not sleep.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    HubTiming::Override timing{clock, clock, timers};
    bool japaneseAssets = false;

    KokoroHubTest() {
        HFClient::setOfflineMode(false);
        testsupport::kokoro::clearRecords();
    }
    ~KokoroHubTest() override {
        hub.releaseStalls();
        HFClient::setOfflineMode(false);
        testsupport::kokoro::clearRecords();
    }

    // Writes and publishes the hub's tree.
    void serve(const testsupport::kokoro::HubTreeOptions& options = {}) {
        japaneseAssets = testsupport::kokoro::writeHubTree(hubRoot, options);
        testsupport::kokoro::publish(hub, hubRoot);
    }
    std::filesystem::path repoFolder(Repo repo) const { return models / repo.folderName(); }
};

}  // namespace sonavex::testing
