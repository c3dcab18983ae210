// The repair of Kokoro repository folders whose stage bundles lack flexible shapes, against the loopback hub.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/KokoroNames.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/kokoro/VudiriDarArrays.hpp"
#include "Sonavex/tts/kokoro/VudiriDarModelCacheMigration.hpp"
#include "Sonavex/tts/kokoro/VudiriDarResourceDownloader.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/tts/KokoroHubFixture.hpp"

namespace {

using namespace sonavex;
namespace fs = std::filesystem;
namespace kokoro = sonavex::testsupport::kokoro;
using sonavex::testing::caughtError;
using sonavex::testing::LoopbackHub;

// Two of the stage bundle folders that the tests swap for stale copies, count the fetches of and
// read model.mil from.
constexpr const char* albertName = "KokoroAlbert.mlmodelc";
constexpr const char* vocoderName = "KokoroVocoder.mlmodelc";

// Each test works on the VudiriDar repository folder under the fixture's temporary models root,
// with the loopback hub and the manual hub timing that KokoroHubTest sets up.
class KokoroMigrationTest : public sonavex::testing::KokoroHubTest {
protected:
    fs::path folder = repoFolder(Repo::vudiriDar);

    // Runs the shared coordinator's repair for this one folder. The tests call it on a folder with
    // no bundles, with current bundles, with stale bundles and with leftover backups.
    void repair() {
        VudiriDarModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::vudiriDar, models, folder);
    }
    // Names of required bundles on disk that the compatibility check reports as needing migration.
    // Tests compare it as an ordered vector, e.g. {Albert, Vocoder} after those two are swapped
    // for stale copies.
    std::vector<std::string> staleBundles() {
        return VudiriDarModelCompatibility::existingBundlesRequiringMigration(
            folder, ModelNames::VudiriDar::requiredModelBundles());
    }
    // Returns an empty list when the folder does not exist yet, because directory_iterator throws
    // on a missing path.
    std::vector<std::string> backups() {
        std::vector<std::string> out;
        if (!fs::exists(folder)) return out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(VudiriDarModelCompatibility::backupSuffix)) out.push_back(name);
        }
        return out;
    }
    // True only when isCurrent holds for every required bundle; the first one that fails ends the
    // loop.
    bool allCurrent() {
        for (const auto& name : ModelNames::VudiriDar::requiredModelBundles())
            if (!VudiriDarModelCompatibility::isCurrent(folder, name)) return false;
        return true;
    }
    // File fetches of a bundle (listings of its folder do not count).
    size_t fetches(const std::string& bundle) { return hub.countRequests("resolve/main/ANE/" + bundle + "/"); }
    // Tests keep this text before a failed repair and compare it afterwards, to show the stale
    // copy itself came back.
    std::string mil(const std::string& bundle) { return platform::fs::readFile(folder / bundle / "model.mil"); }
};

// The request count is never cleared, so zero covers both repairs: the one on a missing folder and
// the one on current bundles.
TEST_F(KokoroMigrationTest, NothingToRepairStartsNoDownload) {
    serve();
    repair();  // no bundles at all (a first download)
    EXPECT_FALSE(fs::exists(folder / albertName));
    kokoro::writeStageBundles(folder, true);
    repair();
    EXPECT_TRUE(allCurrent());
    EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(KokoroMigrationTest, StaleAndMarkerlessBundlesAreReplaced) {
    serve();
    kokoro::writeStageBundles(folder, false);
    // Writing with false gives stale bundles, and 7 here is every required bundle, so all of them
    // need migration.
    EXPECT_EQ(staleBundles().size(), 7u);
    repair();
    EXPECT_TRUE(allCurrent());
    EXPECT_TRUE(backups().empty());

    // A bundle without model.mil counts as stale.
    fs::remove(folder / vocoderName / "model.mil");
    EXPECT_EQ(staleBundles(), std::vector<std::string>{vocoderName});
    // Cleared so that the fetch counts below cover only the second repair.
    hub.clearRequests();
    repair();
    EXPECT_TRUE(allCurrent());
    EXPECT_GT(fetches(vocoderName), 0u);
    EXPECT_EQ(fetches(albertName), 0u);  // current bundles are left as they are
}

TEST_F(KokoroMigrationTest, FailedDownloadPutsTheOldBundlesBack) {
    serve();
    kokoro::writeStageBundles(folder, true);
    // A second, stale set written elsewhere, so that two bundles can be swapped into an otherwise
    // current folder.
    kokoro::writeStageBundles(temp.path() / "stale", false);
    for (const char* name : {vocoderName, albertName}) {
        fs::remove_all(folder / name);
        fs::copy(temp.path() / "stale" / name, folder / name, fs::copy_options::recursive);
    }
    const std::string staleMil = mil(albertName);
    EXPECT_EQ(staleBundles(), (std::vector<std::string>{albertName, vocoderName}));
    // Offline mode makes the download fail. The kind is checked only when a DownloadError was
    // caught.
    HFClient::setOfflineMode(true);
    if (auto e = caughtError<DownloadError>([&] { repair(); })) {
        EXPECT_EQ(e->kind(), DownloadError::Kind::networkDisabled);
    }
    // The same two bundles are stale again and no backup is left, so the set-aside copies were
    // moved back rather than lost.
    EXPECT_EQ(staleBundles(), (std::vector<std::string>{albertName, vocoderName}));
    EXPECT_EQ(mil(albertName), staleMil);
    EXPECT_TRUE(backups().empty());
}

// Rollback restores the names in reverse order of their moves (the vocoder before the Albert bundle). The probe: a
// second name that is the first one's backup name, so the two orders leave different folders behind.
TEST_F(KokoroMigrationTest, RollbackRestoresTheLastMovedFirst) {
    const std::string first = vocoderName;
    const std::string second = first + std::string(VudiriDarModelCompatibility::backupSuffix);
    const std::string secondBackup = second + std::string(VudiriDarModelCompatibility::backupSuffix);
    fs::create_directories(folder / second);
    fs::create_directories(folder / secondBackup);
    platform::fs::writeFile(folder / second / "tag", "backup of the first");
    platform::fs::writeFile(folder / secondBackup / "tag", "backup of the second");
    // Reverse order: second takes secondBackup ("backup of the second"), then first takes
    // first+suffix, which is now that folder. Forward order would leave first with "backup of the
    // first" and second still present.
    VudiriDarModelCacheMigrationCoordinator::shared().rollback({first, second}, folder);
    // The second is restored first (over the first's backup), then the first takes what is now there.
    EXPECT_EQ(platform::fs::readFile(folder / first / "tag"), "backup of the second");
    EXPECT_FALSE(fs::exists(folder / second));
    EXPECT_FALSE(fs::exists(folder / secondBackup));
}

TEST_F(KokoroMigrationTest, LeftoverBackupsAreResolvedByTheNextRepair) {
    serve();
    kokoro::writeStageBundles(folder, true);
    kokoro::writeStageBundles(temp.path() / "stale", false);
    const std::string backupSuffix(VudiriDarModelCompatibility::backupSuffix);
    // Beside a current bundle: the backup is stale and goes.
    fs::copy(temp.path() / "stale" / albertName, folder / (albertName + backupSuffix), fs::copy_options::recursive);
    // Beside a stale bundle and in place of a missing one: the backup comes back, then the bundle is migrated.
    fs::remove_all(folder / vocoderName);
    fs::copy(temp.path() / "stale" / vocoderName, folder / (vocoderName + backupSuffix), fs::copy_options::recursive);
    // The prosody bundle is stale and also has a backup beside it. The repair must end with
    // neither a backup nor a stale bundle, and it must fetch the bundle.
    const std::string prosody = "KokoroProsody.mlmodelc";
    fs::remove_all(folder / prosody);
    fs::copy(temp.path() / "stale" / prosody, folder / prosody, fs::copy_options::recursive);
    fs::copy(temp.path() / "stale" / prosody, folder / (prosody + backupSuffix), fs::copy_options::recursive);

    repair();
    EXPECT_TRUE(allCurrent());
    EXPECT_TRUE(backups().empty());
    // The Albert bundle is current, so its stale backup is only deleted and costs no fetch.
    EXPECT_EQ(fetches(albertName), 0u);
    EXPECT_GT(fetches(vocoderName), 0u);
    EXPECT_GT(fetches(prosody), 0u);
}

TEST_F(KokoroMigrationTest, AReplacementWithoutTheMarkerRollsEverythingBack) {
    // The hub's vocoder is itself stale.
    serve();
    kokoro::writeStageBundles(temp.path() / "staleHub", false);
    fs::remove_all(hubRoot / "ANE" / vocoderName);
    fs::copy(temp.path() / "staleHub" / vocoderName, hubRoot / "ANE" / vocoderName, fs::copy_options::recursive);
    // serve() published the tree before the stale vocoder was copied in, so the served model.mil
    // is replaced by hand with the stale file's contents.
    hub.removeFile(kokoro::repositoryPath(), std::string("ANE/") + vocoderName + "/model.mil");
    hub.addFile(kokoro::repositoryPath(), std::string("ANE/") + vocoderName + "/model.mil",
                platform::fs::readFile(hubRoot / "ANE" / vocoderName / "model.mil"));

    kokoro::writeStageBundles(folder, false);
    const std::string staleMil = mil(albertName);
    // The replacements are checked for the marker after the download. One failing bundle makes the
    // whole repair throw, naming it.
    if (auto e = caughtError<VudiriDarError>([&] { repair(); })) {
        EXPECT_EQ(e->description(),
                  "VudiriDar download failed: Replacement bundles still lack FlexibleShapeInformation: "
                  "KokoroVocoder.mlmodelc");
    }
    EXPECT_EQ(staleBundles().size(), 7u);  // the good replacements went back to the old versions too
    EXPECT_EQ(mil(albertName), staleMil);
    EXPECT_TRUE(backups().empty());
}

TEST_F(KokoroMigrationTest, AStaleBundleRefusesANewTokenCountUntilRepaired) {
    serve();
    kokoro::writeStageBundles(folder, false);
    // Gives input_ids of the given length (first and last 0, 3 elsewhere) and an all-ones mask,
    // both shaped [1, tokens], to the Albert bundle and returns the prediction.
    auto predictWith = [&](int64_t tokens) {
        auto model = platform::MLModel::load(folder / albertName);
        std::vector<int32_t> ids(static_cast<size_t>(tokens), 3);
        ids.front() = ids.back() = 0;
        std::vector<int32_t> ones(ids.size(), 1);
        platform::MLDictionaryFeatureProvider input(
            {{"input_ids", VudiriDarArrays::int32Array({1, tokens}, ids)},
             {"attention_mask", VudiriDarArrays::int32Array({1, tokens}, ones)}});
        return model->prediction(input);
    };
    EXPECT_NO_THROW(predictWith(16));
    EXPECT_THROW(predictWith(5), platform::MLModelError);
    // Going through the downloader instead of repair() must also leave every bundle current, after
    // which 5 and 300 tokens both work.
    VudiriDarResourceDownloader::ensureModels(VudiriDarVariant::english, models);
    EXPECT_TRUE(allCurrent());
    EXPECT_NO_THROW(predictWith(5));
    EXPECT_NO_THROW(predictWith(300));
    EXPECT_TRUE(kokoro::violations().empty());
}

TEST_F(KokoroMigrationTest, ASecondRepairWaitsForTheFirstOne) {
    serve();
    kokoro::writeStageBundles(folder, false);
    // The first repair's download stalls with every stale bundle set aside; the second repair must wait for it
    // rather than restore the backups over bundles still arriving.
    LoopbackHub::Fault stall;
    // Zero bytes: the vocoder's model.json stalls before anything arrives, when all 7 stale
    // bundles are already set aside as backups (checked below).
    stall.stallAfterBytes = 0;
    hub.addFault(std::string("resolve/main/ANE/") + vocoderName + "/model.json", stall);
    std::vector<std::exception_ptr> errors(2);
    std::thread first([&] {
        try {
            repair();
        } catch (...) {
            errors[0] = std::current_exception();
        }
    });
    ASSERT_TRUE(hub.waitForStall());
    EXPECT_EQ(backups().size(), 7u);
    std::thread second([&] {
        try {
            repair();
        } catch (...) {
            errors[1] = std::current_exception();
        }
    });
    bool waited = false;
    // Polls up to 2000 times at 5 ms (about 10 s) until some thread waits on the folder lock.
    for (int i = 0; i < 2000 && !waited; ++i) {
        waited = ModelHub::FolderLock::waitingThreads() > 0;
        if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waited) << "the second repair did not wait for the first";
    // While the second repair waits, all 7 backups are still there, so it has restored nothing
    // over the first repair's download.
    EXPECT_EQ(backups().size(), 7u);
    // Releasing the stall lets the first repair finish. Both threads must then end without an
    // error and leave no backup.
    hub.releaseStalls();
    first.join();
    second.join();
    for (auto& e : errors) EXPECT_FALSE(e) << platform::describe(e);
    EXPECT_TRUE(allCurrent());
    EXPECT_TRUE(backups().empty());
}

}  // namespace
