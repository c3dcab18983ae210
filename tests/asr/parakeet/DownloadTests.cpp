// Parakeet download, hub loading and offline mode against the loopback model hub serving the synthetic folders.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testsupport::SyntheticParakeet;

using sonavex::testsupport::B;

// Each test gets a fresh temporary root, a loopback hub and a registry pointed at that hub.
// XDG_DATA_HOME is moved into the root, so model folders are created under root/data.
class ParakeetDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticParakeet::registerKernels();
        previousData_ = platform::env::get("XDG_DATA_HOME");
        platform::env::set("XDG_DATA_HOME", (root / "data").string());
        registry_.point(hub.baseURL());
        // Offline mode is global, so it is reset here and again in TearDown to keep it from
        // leaking between tests.
        ModelHub::setOfflineMode(false);
        // Every test starts with v3 published; a test can publish other versions on top of it.
        publish(AsrModelVersion::v3);
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        // The caller's XDG_DATA_HOME is put back, or unset if it had none.
        if (previousData_) {
            platform::env::set("XDG_DATA_HOME", *previousData_);
        } else {
            platform::env::unset("XDG_DATA_HOME");
        }
        fs::remove_all(root);
    }

    // Serves the synthetic folder of a version as its repository.
    void publish(AsrModelVersion version, const testsupport::SyntheticFolderOptions& options = {}) {
        const Repo repo = AsrModelVersions::repo(version);
        const fs::path source = root / "hub" / repo.folderName();
        SyntheticParakeet(version).writeFolder(source, options);
        hub.addTree(repo.remotePath(), source, "", repo.revision());
        // When the pinned revision is not "main", the tree is also served as "main", because some
        // fetches ask for main.
        if (repo.revision() != "main") hub.addTree(repo.remotePath(), source, "", "main");
    }

    fs::path models() const { return root / "data" / "Sonavex" / "Models"; }

    // The root is created when the fixture is constructed, before SetUp runs and before hub and
    // registry_, which are declared after it.
    fs::path root = platform::fs::makeTemporaryDirectory("parakeet-download");
    testing::LoopbackHub hub;
    testing::RegistryScope registry_;

private:
    std::optional<std::string> previousData_;
};

TEST_F(ParakeetDownloadTest, DownloadThenLoadLocally) {
    int reports = 0;
    const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3,
                                                ParakeetEncoderPrecision::int8, [&](const DownloadProgress&) { ++reports; });
    // With no folder given, the download goes to the version's default cache directory and reports
    // progress at least once.
    EXPECT_EQ(folder, AsrModels::defaultCacheDirectory(AsrModelVersion::v3));
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));

    auto loaded = AsrModels::loadLocal(folder, AsrModelVersion::v3);
    AsrManager engine(ASRConfig::defaults(), loaded);
    SyntheticParakeet synth(AsrModelVersion::v3);
    TdtDecoderState state(2);
    EXPECT_EQ(engine.transcribe(synth.audio({{B + "hello", 8, 2}, {B + "world", 12, 2}}, 32000), state).text,
              "hello world");

    // A complete folder is returned without any network access or report.
    hub.clearRequests();
    reports = 0;
    AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                        [&](const DownloadProgress&) { ++reports; });
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(reports, 0);
}

TEST_F(ParakeetDownloadTest, MissingVocabularyIsFetchedAlone) {
    // The first call fills the cache; the second runs with a complete folder except for the
    // vocabulary file.
    const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    fs::remove(folder / "parakeet_vocab.json");
    hub.clearRequests();
    AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    EXPECT_TRUE(fs::exists(folder / "parakeet_vocab.json"));
    // Only the missing file is fetched: one vocabulary request and no compiled-model requests.
    EXPECT_EQ(hub.countRequests("/resolve/main/parakeet_vocab.json"), 1u);
    EXPECT_EQ(hub.countRequests(".mlmodelc/"), 0u);
}

TEST_F(ParakeetDownloadTest, ForcedDownloadRefillsOnlyTheRepositoryFolder) {
    const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    const fs::path stray = folder / "stray.txt";
    platform::fs::writeFile(stray, "x");
    // A caller folder beside the repository folder is not the one refilled, so it is left alone.
    const fs::path callerFolder = models() / "my-parakeet";
    fs::create_directories(callerFolder);
    platform::fs::writeFile(callerFolder / "notes.txt", "keep");
    hub.clearRequests();
    // A forced download empties and refills the repository folder, so the stray file goes. The
    // caller's folder beside it keeps its notes, and the decoder is fetched again.
    AsrModels::download(callerFolder, true, AsrModelVersion::v3);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(callerFolder / "notes.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_GE(hub.countRequests("Decoder.mlmodelc"), 1u);
}

TEST_F(ParakeetDownloadTest, HubLoadingDownloadsWhatIsMissing) {
    // Passing no folders makes it download into the default cache and then load.
    auto loaded = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
    EXPECT_EQ(loaded.version, AsrModelVersion::v3);
    EXPECT_TRUE(loaded.encoder && loaded.preprocessor && loaded.decoder && loaded.joint);
    // v3 loads no CTC head.
    EXPECT_EQ(loaded.ctcHead, nullptr);
    EXPECT_EQ(loaded.vocabulary.at(7883), ".");
    EXPECT_EQ(loaded.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    // Loading with no arguments finds the cached v3 set and its 8192-entry vocabulary.
    auto again = AsrModels::loadWithAutoRecovery();
    EXPECT_EQ(again.vocabulary.size(), 8192u);
}

TEST_F(ParakeetDownloadTest, DamagedCacheIsPurgedAndFetchedAgain) {
    const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    // The decoder's model.json is overwritten with text that is not valid JSON.
    platform::fs::writeFile(folder / "Decoder.mlmodelc" / "model.json", "{ damaged");
    auto loaded = AsrModels::load(folder);
    EXPECT_TRUE(loaded.decoder != nullptr);
    // loadLocal succeeding afterwards shows that the repaired files stayed on disk.
    EXPECT_NO_THROW(AsrModels::loadLocal(folder, AsrModelVersion::v3));
}

TEST_F(ParakeetDownloadTest, OfflineModeUsesOnlyWhatIsOnDisk) {
    ModelHub::setOfflineMode(true);
    // In offline mode a download with no cache throws an Error before any request reaches the hub.
    EXPECT_THROW(AsrModels::download(std::nullopt, false, AsrModelVersion::v3), Error);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(AsrModels::modelsExist(AsrModels::defaultCacheDirectory(AsrModelVersion::v3)));

    ModelHub::setOfflineMode(false);
    const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    ModelHub::setOfflineMode(true);
    hub.clearRequests();
    // After an online download, offline mode can still load both directly and through the hub path
    // without any request.
    auto loaded = AsrModels::loadLocal(folder, AsrModelVersion::v3);
    EXPECT_TRUE(loaded.encoder != nullptr);
    auto throughHub = AsrModels::load(folder);
    EXPECT_TRUE(throughHub.joint != nullptr);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ParakeetDownloadTest, FusedModelLooksForAnOptionalCtcHead) {
    publish(AsrModelVersion::tdtCtc110m);
    // The CTC repository serves a head that does not load; its folder holds another engine's files.
    const Repo ctc = Repo::parakeetCtc110m;
    const fs::path ctcSource = root / "hub" / "ctc";
    // The CTC repository serves a corrupt head from a tdtCtc110m folder.
    SyntheticParakeet(AsrModelVersion::tdtCtc110m).writeFolder(ctcSource, {.corruptCtcHead = true, .omit = {}});
    hub.addTree(ctc.remotePath(), ctcSource, "", ctc.revision());
    const fs::path ctcFolder = models() / ctc.folderName();
    fs::create_directories(ctcFolder);
    // A CTC folder already exists under the models directory and holds a file of another engine.
    platform::fs::writeFile(ctcFolder / "keyword-spotter.bin", "other engine");

    auto loaded = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::tdtCtc110m);
    // The fused version loads no separate encoder, and the corrupt head leaves ctcHead null
    // instead of failing the load.
    EXPECT_EQ(loaded.encoder, nullptr);
    EXPECT_EQ(loaded.ctcHead, nullptr);
    // The foreign file survives, so the existing CTC folder is not purged.
    EXPECT_TRUE(fs::exists(ctcFolder / "keyword-spotter.bin"));
}

}  // namespace
}  // namespace sonavex
