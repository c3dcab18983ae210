#pragma once
// Common set-up of the PocketTTS tests that provision packs: a loopback hub publishing a synthetic repository (the
// English and German 24-layer packs, and an Italian pack without the state bundle), a temporary caller folder, no
// hub tokens, offline mode off, and manual hub time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/HubTiming.hpp"
#include "Sonavex/tts/pocket/PocketTtsResourceDownloader.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/ManualTimers.hpp"
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

namespace sonavex::testing {

// The repository written once per test program.
inline const std::filesystem::path& publishedPocketRepository() {
    static platform::fs::TemporaryDirectory folder("pocket-repo");
    static const bool written = [] {
        using testsupport::SyntheticPocketTts;
        SyntheticPocketTts::writeRepositoryRoot(folder.path());
        SyntheticPocketTts::writePack(folder.path(), PocketTtsLanguage::english);
        SyntheticPocketTts::writePack(folder.path(), PocketTtsLanguage::german24L);
        testsupport::PocketPackOptions noState;
        noState.withStateBundle = false;
        SyntheticPocketTts::writePack(folder.path(), PocketTtsLanguage::italian, noState);
        return true;
    }();
    (void)written;
    return folder.path();
}

class PocketHubTest : public ::testing::Test {
protected:
    // Made before TMPDIR points into this test's folder, so it outlives the test.
    const std::filesystem::path& repository = publishedPocketRepository();
    LoopbackHub hub;
    platform::fs::TemporaryDirectory temp{"pocket-hub-test"};
    std::filesystem::path caller = temp.path() / "caller";
    platform::env::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    platform::env::ScopedEnv token1{"HF_TOKEN", std::nullopt};
    platform::env::ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    platform::env::ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    platform::env::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    HubTiming::Override timing{clock, clock, timers};

    PocketHubTest() {
        HFClient::setOfflineMode(false);
        testsupport::SyntheticPocketTts::publish(hub, repository);
    }
    ~PocketHubTest() override { hub.releaseStalls(); }

    std::filesystem::path repoDir() const { return PocketTtsResourceDownloader::repositoryDirectory(caller); }
    std::filesystem::path packDir(PocketTtsLanguage language) const { return repoDir() / language.repoSubdirectory(); }
    static std::string remote() { return testsupport::SyntheticPocketTts::remotePath(); }

    // Requests whose path contains a text.
    size_t requestsFor(const std::string& text) const { return hub.countRequests(text); }
};

}  // namespace sonavex::testing
