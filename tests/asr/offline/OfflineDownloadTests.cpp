// Download and existence rules of the Paraformer and SenseVoice sets against the loopback hub: a complete folder
// costs no request, a forced download removes and fetches again, and the loaders work offline from a full folder.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/offline/Paraformer.hpp"
#include "Sonavex/asr/offline/SenseVoice.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/offline/OfflineFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;

// Each test gets a loopback hub with the registry pointed at it, a folder to publish from, and
// XDG_DATA_HOME moved to a temporary folder, so downloads land under
// xdg/Sonavex/Models/<folderName>.
struct HubScope {
    testing::LoopbackHub hub;
    testing::RegistryScope registry_;
    platform::fs::TemporaryDirectory published{"offline-published"};
    platform::fs::TemporaryDirectory xdg{"offline-xdg"};
    // Members are built in declaration order, so xdg exists before its path is exported here.
    platform::env::ScopedEnv data{"XDG_DATA_HOME", xdg.path().string()};

    explicit HubScope(Repo repo) {
        registry_.point(hub.baseURL());
        testsupport::registerOfflineKernels();
        // The repo is assigned in the body because its member is declared last, with a default.
        this->repo = repo;
    }
    void publish() {
        // The tree is served under the repo's remote path at the revision the registry maps to, so
        // files must be written before publishing.
        hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
    fs::path folder() const { return xdg.path() / "Sonavex/Models" / repo.folderName(); }
    Repo repo = Repo::paraformerLargeZh;
};

TEST(ParaformerDownload, PresentFoldersCostNoRequestAndForceFetchesAgain) {
    HubScope scope(Repo::paraformerLargeZh);
    testsupport::SyntheticParaformerSet set;
    set.slotPieces = {{0, "a"}};
    set.write(scope.published.path());
    set.int8 = true;
    // The set is written again with int8 into the same published folder.
    set.write(scope.published.path());
    scope.publish();

    EXPECT_EQ(ParaformerModels::modelFolder(), scope.folder());
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), scope.folder());
    EXPECT_GT(scope.hub.requests().size(), 0u);
    EXPECT_TRUE(ParaformerModels::modelsExist(scope.folder(), ParaformerPrecision::int8));

    scope.hub.clearRequests();
    // The marker shows whether a download removed the folder.
    platform::fs::writeFile(scope.folder() / "marker.txt", "kept unless forced");
    ParaformerModels::download(ParaformerPrecision::int8);
    EXPECT_TRUE(scope.hub.requests().empty());
    EXPECT_TRUE(fs::exists(scope.folder() / "marker.txt"));

    // Passing true forces a download: the folder is removed, as the lost marker proves, and
    // fetched again.
    ParaformerModels::download(ParaformerPrecision::int8, true);
    EXPECT_GT(scope.hub.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(scope.folder() / "marker.txt"));
    EXPECT_TRUE(ParaformerModels::modelsExist(scope.folder(), ParaformerPrecision::int8));

    scope.hub.clearRequests();
    {
        // In offline mode the loader must work from the downloaded folder alone; the request log
        // proves no request was made.
        testing::OfflineModeScope offline(true);
        auto manager = ParaformerManager::load(ParaformerPrecision::int8);
        EXPECT_EQ(manager->transcribe(testsupport::toneSlotAudio({0})), "a");
    }
    EXPECT_TRUE(scope.hub.requests().empty());
}

TEST(SenseVoiceDownload, ThePrecisionIsTheVariant) {
    HubScope scope(Repo::senseVoiceSmall);
    testsupport::SyntheticSenseVoiceSet set;
    set.slotPieces = {{0, "▁yes"}};
    // Only the int8 encoder is published, under the int8 bundle name.
    set.encoderName = "SenseVoiceSmall_int8";
    set.write(scope.published.path());
    scope.publish();

    {
        testing::OfflineModeScope offline(true);
        // With nothing local yet, offline mode makes the download fail.
        EXPECT_THROW(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), DownloadError);
    }
    testsupport::clearOfflineKernelLog();
    auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8);
    // The default language 0 and text normalization 15 reach the kernel, as the log confirms.
    EXPECT_EQ(manager->language(), 0);
    EXPECT_EQ(manager->textNorm(), 15);
    EXPECT_EQ(manager->transcribe(testsupport::toneSlotAudio({0})), "yes");
    const auto log = testsupport::offlineKernelLog();
    EXPECT_EQ(log.languages, (std::vector<int32_t>{0}));
    EXPECT_EQ(log.textNorms, (std::vector<int32_t>{15}));
    // Only the bundle of the chosen precision is fetched.
    EXPECT_TRUE(fs::exists(scope.folder() / "SenseVoiceSmall_int8.mlmodelc"));
    EXPECT_FALSE(fs::exists(scope.folder() / "SenseVoiceSmall.mlmodelc"));

    scope.hub.clearRequests();
    // Once the folder is complete, downloading again returns it without any request.
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), scope.folder());
    EXPECT_TRUE(scope.hub.requests().empty());
}

}  // namespace
}  // namespace sonavex
