/*
 * Tests fetching the Canary model set from a local hub double. The fixture publishes a scripted
 * set under the repo's remote path and points the data home into a temporary folder. The tests
 * then check a first download, reuse without requests, a forced refetch, refusal in offline mode,
 * and that the downloaded set loads into a working manager.
 */
#include <gtest/gtest.h>

#include "Sonavex/asr/canary/CanaryManager.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/asr/CanaryScriptedModels.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;

namespace {

class CanaryDownloadTest : public sonavex::testing::HubTest {
protected:
    // Writes a scripted set whose vocabulary holds ids 100 through 109, so tone audio for those
    // ids decodes to "w<id>" words; every download request is served from this published tree.
    CanaryDownloadTest() {
        CanaryScriptOptions options;
        for (int64_t id = 100; id < 110; ++id) options.vocabularyIds.push_back(id);
        writeCanaryModelSet(temp.path() / "published", options);
        hub.addTree(Repo(Repo::canary1bV2).remotePath(), temp.path() / "published");
    }
    // Initialized after the base fixture, so its temporary folder already exists; the override
    // makes the models root resolve under temp/data, as the first test asserts.
    platform::env::ScopedEnv dataHome{"XDG_DATA_HOME", (temp.path() / "data").string()};
};

}  // namespace

TEST_F(CanaryDownloadTest, DownloadsOnceAndForcedDownloadsRefill) {
    const auto folder = temp.path() / "data" / "Sonavex" / "Models" / "canary-1b-v2";
    EXPECT_EQ(CanaryModels::modelsRootDirectory(), temp.path() / "data" / "Sonavex" / "Models");
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4), folder);
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    EXPECT_GT(hub.countRequests(""), 0u);

    // A complete folder is returned without asking the hub.
    hub.clearRequests();
    // Nothing changed since the first download, so the complete folder is found and the hub sees
    // zero requests.
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4), folder);
    EXPECT_EQ(hub.countRequests(""), 0u);

    // A forced download clears the folder and fetches again.
    write(folder / "stray.txt", "x");
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4, true), folder);
    EXPECT_GT(hub.countRequests(""), 0u);
    EXPECT_FALSE(platform::fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));

    // The loaded manager transcribes.
    auto manager = CanaryManager::load(CanaryPrecision::int4);
    auto audio = canaryToneAudio({101, 105, 103}, 4000);
    EXPECT_EQ(manager->transcribe(std::span<const float>(audio)), "w101 w105 w103");
    EXPECT_EQ(manager->prompt(), CanaryConfig::defaultPrompt());
}

TEST_F(CanaryDownloadTest, OfflineModeRefusesTheDownload) {
    // Offline mode is set through a static call and switched back off before the fp16 check, so
    // that check reaches the hub.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(CanaryModels::downloadAndLoad(CanaryPrecision::int4), DownloadError);
    EXPECT_EQ(hub.countRequests(""), 0u);
    // A precision the hub does not publish fails with the hub's error.
    ModelHub::setOfflineMode(false);
    EXPECT_THROW(CanaryModels::download(CanaryPrecision::fp16), platform::Error);
}
