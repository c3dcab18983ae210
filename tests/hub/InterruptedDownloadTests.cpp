// Downloads cut short between the files of a bundle or at the start of a model set: the download record that keeps
// such a folder from counting as complete, the next run resuming online and reporting the model missing offline,
// older caches without a record staying valid, stale sidecar temporaries, and a full device.
#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/StorageFull.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLMultiArrayDataType;
using sonavex::testing::downloadErrorOf;
using sonavex::testing::HubTest;
using sonavex::testing::LoopbackHub;
using sonavex::testsupport::MLBundleWriter;
using sonavex::testsupport::MLFeatureSpec;

namespace {

TEST(DownloadRecord, NamesHeldAtAnyLevelBetweenTheFolderAndTheItem) {
    platform::fs::TemporaryDirectory temp("download-record");
    const fs::path root = temp.path();
    platform::fs::createDirectories(root / "pack" / "A.mlmodelc" / "weights");
    platform::fs::createDirectories(root / "pack" / "B.mlmodelc");
    platform::fs::createDirectories(root / "other");

    ModelCache::recordDownloadStarted(root, {"pack/A.mlmodelc"});
    ModelCache::recordDownloadStarted(root / "other", {"."});
    struct Case {
        const char* name;
        bool held;
    };
    const std::vector<Case> cases{
        {"pack/A.mlmodelc", true},          // named as it is
        {"pack/A.mlmodelc/weights", true},  // inside a named item
        {"pack", true},                     // holds a named item
        {"pack/B.mlmodelc", false},         // a sibling of a named item
        {"other/anything.bin", true},       // "." holds the whole folder
        {"missing.bin", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelCache::awaitsVerification(root, c.name), c.held) << c.name;
    // The same items seen from a folder nearer to them.
    EXPECT_FALSE(ModelCache::awaitsVerification(root / "pack", "A.mlmodelc"));
    EXPECT_FALSE(ModelCache::awaitsVerification(root / "pack" / "A.mlmodelc", "weights"));
    ModelCache::recordDownloadStarted(root / "pack" / "A.mlmodelc", {"."});
    EXPECT_TRUE(ModelCache::awaitsVerification(root / "pack", "A.mlmodelc"));  // a record inside the item itself

    // Verified names leave the record; an empty record goes.
    ModelCache::recordDownloadVerified(root, {"pack/A.mlmodelc"});
    EXPECT_FALSE(fs::exists(root / ModelCache::downloadRecordName));
    EXPECT_FALSE(ModelCache::awaitsVerification(root, "pack/B.mlmodelc"));
    ModelCache::recordDownloadVerified(root / "other", {"."});
    EXPECT_FALSE(ModelCache::awaitsVerification(root, "other/anything.bin"));
}

TEST(DownloadRecord, IncompleteFilesCountsHeldItemsHoweverWholeTheyLook) {
    platform::fs::TemporaryDirectory temp("download-record");
    const fs::path folder = temp.path();
    testsupport::registerStandardKernels();
    MLBundleWriter(testsupport::echoKernelId).writeCompiled(folder, "X");
    platform::fs::writeFile(folder / "vocab.json", "{}");
    EXPECT_TRUE(ModelCache::incompleteFiles(folder, {"X.mlmodelc", "vocab.json"}).empty());
    ModelCache::recordDownloadStarted(folder, {"X.mlmodelc", "vocab.json"});
    EXPECT_EQ(ModelCache::incompleteFiles(folder, {"X.mlmodelc", "vocab.json"}),
              (std::vector<std::string>{"X.mlmodelc", "vocab.json"}));
}

class InterruptedLoad : public HubTest {
protected:
    const Repo repo = Repo::sortformer;
    const std::string remote = Repo(Repo::sortformer).remotePath();
    fs::path folder = models / "sortformer";
    fs::path published = temp.path() / "published";

    InterruptedLoad() {
        testsupport::registerStandardKernels();
        for (const char* name : {"X", "Y"})
            MLBundleWriter(testsupport::echoKernelId)
                .input(MLFeatureSpec::array("x", MLMultiArrayDataType::float32, {1, 4}))
                .output(MLFeatureSpec::array("x_out", MLMultiArrayDataType::float32, {1, 4}))
                .file("weights/weight.bin", std::string(2048, '\x01'))
                .writeCompiled(published, name);
        hub.addTree(remote, published);
    }
    ModelHub::LoadedModels load() {
        return ModelHub::loadModels(repo, {"X.mlmodelc", "Y.mlmodelc"}, models, MLComputeUnits::cpuOnly,
                                    std::string("X.mlmodelc"));
    }
};

// The hub lists folders first, then files by name: weights/weight.bin, coremldata.bin, model.json per bundle. A cut
// is a transfer that keeps failing until the caller gives up, as a kill leaves it: the files before it in place,
// nothing of it.
TEST_F(InterruptedLoad, TheNextRunResumesOnlineAndReportsTheModelMissingOffline) {
    struct Cut {
        const char* what;
        const char* failing;                    // path part of the requests that fail
        std::vector<std::string> keptFiles;     // in place after the cut, never fetched again
        std::vector<std::string> missingNames;  // what offline mode reports
    };
    const std::vector<Cut> cuts{
        {"during the listing", "/api/models/", {}, {"X.mlmodelc", "Y.mlmodelc"}},
        {"before the first file", "X.mlmodelc/weights/weight.bin", {}, {"X.mlmodelc", "Y.mlmodelc"}},
        {"between the files of a bundle", "X.mlmodelc/model.json",
         {"X.mlmodelc/weights/weight.bin", "X.mlmodelc/coremldata.bin"}, {"X.mlmodelc", "Y.mlmodelc"}},
        {"between two bundles", "Y.mlmodelc/weights/weight.bin",
         {"X.mlmodelc/weights/weight.bin", "X.mlmodelc/coremldata.bin", "X.mlmodelc/model.json"},
         {"X.mlmodelc", "Y.mlmodelc"}},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        platform::fs::removeAll(folder);
        hub.addFault(cut.failing, LoopbackHub::Fault::status(503), 4);
        EXPECT_TRUE(sonavex::testing::errorOf([&] { load(); }));
        hub.clearFaults();
        for (const auto& kept : cut.keptFiles) EXPECT_TRUE(fs::exists(folder / kept)) << kept;

        HFClient::setOfflineMode(true);
        hub.clearRequests();
        const DownloadError offline = downloadErrorOf([&] { load(); });
        EXPECT_EQ(offline.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(offline.missing(), cut.missingNames);
        EXPECT_TRUE(hub.requests().empty());

        HFClient::setOfflineMode(false);
        const auto loaded = load();
        EXPECT_EQ(loaded.size(), 2u);
        for (const auto& kept : cut.keptFiles) EXPECT_EQ(hub.countRequests("/resolve/main/" + kept), 0u) << kept;
        EXPECT_FALSE(fs::exists(folder / ModelCache::downloadRecordName));

        // Complete now: loads offline without a request.
        HFClient::setOfflineMode(true);
        hub.clearRequests();
        EXPECT_EQ(load().size(), 2u);
        EXPECT_TRUE(hub.requests().empty());
        HFClient::setOfflineMode(false);
    }
}

// A cache written before download records existed has none: whole, it stays valid with no request, online or off.
TEST_F(InterruptedLoad, AnOlderCompleteCacheWithoutRecordStaysValid) {
    platform::fs::createDirectories(models);
    fs::copy(published, folder, fs::copy_options::recursive);
    for (bool offline : {true, false}) {
        HFClient::setOfflineMode(offline);
        hub.clearRequests();
        EXPECT_EQ(load().size(), 2u);
        EXPECT_TRUE(hub.requests().empty());
    }
}

TEST_F(InterruptedLoad, AFinishedTransferRemovesStaleSidecarTemporaries) {
    // What a process killed while writing a sidecar leaves beside the partial file.
    const fs::path bundle = folder / "X.mlmodelc";
    write(bundle / "model.json.partial.etag.tmp-k1ll3d", "\"etag\"");
    write(bundle / "weights" / "weight.bin.partial.etag.tmp-0", "");
    write(bundle / "notes.txt.tmp-keep", "not ours");
    load();
    EXPECT_FALSE(fs::exists(bundle / "model.json.partial.etag.tmp-k1ll3d"));
    EXPECT_FALSE(fs::exists(bundle / "weights" / "weight.bin.partial.etag.tmp-0"));
    EXPECT_TRUE(fs::exists(bundle / "notes.txt.tmp-keep"));
}

TEST(StorageFull, RecognisesANoSpaceErrorHoweverWrapped) {
    const Error noSpace("Could not write /m/x.partial: No space left on device", "POSIX", ENOSPC);
    struct Case {
        const char* what;
        std::exception_ptr error;
        bool full;
    };
    const std::vector<Case> cases{
        {"file-system error", std::make_exception_ptr(noSpace), true},
        {"quota", std::make_exception_ptr(Error("quota", "POSIX", EDQUOT)), true},
        {"wrapped by a failed transfer",
         std::make_exception_ptr(DownloadError::downloadFailed("x", std::make_exception_ptr(noSpace))), true},
        {"standard library",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "copy", std::make_error_code(std::errc::no_space_on_device))),
         true},
        {"another file-system error", std::make_exception_ptr(Error("denied", "POSIX", EACCES)), false},
        {"same code, another domain", std::make_exception_ptr(Error("x", "HTTP", ENOSPC)), false},
    };
    for (const auto& c : cases) EXPECT_EQ(StorageFullError::isStorageFull(c.error), c.full) << c.what;

    const StorageFullError known("/data/models/parakeet", int64_t{1'500'000'000});
    EXPECT_EQ(known.description(),
              "No space left on the device for /data/models/parakeet: about 1.5 GB more are needed. Free some space "
              "and try again; the download resumes where it stopped.");
    EXPECT_TRUE(StorageFullError::isStorageFull(std::make_exception_ptr(known)));
    EXPECT_EQ(StorageFullError("/m", std::nullopt).description(),
              "No space left on the device for /m. Free some space and try again; the download resumes where it "
              "stopped.");
}

// A full device is no reason to purge: what is in place is what the next run resumes from.
TEST_F(InterruptedLoad, AFullDeviceKeepsTheCache) {
    load();
    int attempts = 0;
    const auto error = sonavex::testing::errorOf([&] {
        ModelHub::loadWithRecovery<void>(repo, models, {"X.mlmodelc"}, std::string("X.mlmodelc"),
                                         DownloadConfig::defaults(), {}, [&] {
                                             ++attempts;
                                             throw Error("Could not write", "POSIX", ENOSPC);
                                         });
    });
    EXPECT_TRUE(StorageFullError::isStorageFull(error));
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(fs::exists(folder / "X.mlmodelc" / "model.json"));
}

}  // namespace
