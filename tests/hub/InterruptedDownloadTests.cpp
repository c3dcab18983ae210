// Downloads cut short between the files of a bundle or at the start of a model set: the download record that keeps
// such a folder from counting as complete, the next run resuming online and reporting the model missing offline,
// older caches without a record staying valid, a damaged record, stale sidecar temporaries, and a full device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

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
    // The recorder's way: fetching what is missing comes first, and only the load after it is recovered.
    size_t loadWithRecovery() {
        return ModelHub::loadWithRecovery<size_t>(repo, models, {"X.mlmodelc", "Y.mlmodelc"},
                                                  std::string("X.mlmodelc"), DownloadConfig::defaults(), {},
                                                  [&] { return load().size(); });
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

// A sidecar's temporary files go by the atomic writer's rule: only one no process holds a lock on and that was last
// written a minute or more ago is a killed writer's; a write still running in another process keeps its file.
TEST_F(InterruptedLoad, AFinishedTransferRemovesOnlyStaleSidecarTemporaries) {
    const fs::path bundle = folder / "X.mlmodelc";
    const auto aged = [&](const fs::path& p) {
        write(p, "\"etag\"");
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(2));
        return p;
    };
    const fs::path killed = aged(bundle / "model.json.partial.etag.tmp-k1ll3d0000");
    const fs::path stillWritten = aged(bundle / "weights" / "weight.bin.partial.etag.tmp-wr1t1ng000");
    const int writer = ::open(stillWritten.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);  // as the writing process holds it
    const fs::path fresh = bundle / "model.json.partial.etag.tmp-fr3sh00000";
    write(fresh, "");
    const fs::path notOurs = bundle / "notes.txt.tmp-keep";
    write(notOurs, "not ours");
    load();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(stillWritten));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(notOurs));
    ::close(writer);
}

// The record is outside input like any file in the cache. Whatever stands at its path that is not a whole record this
// toolkit wrote holds the whole folder (offline reports every model missing, without hanging or reading without
// end), and the next download replaces it. Names that are no plain relative path hold nothing and leave the record
// when a download is verified; nothing outside the cache is touched.
TEST_F(InterruptedLoad, ADamagedDownloadRecordHoldsTheFolderUntilTheNextDownload) {
    const fs::path outside = models / "outside" / "keep.txt";
    write(outside, "keep");
    const fs::path wholeRecordElsewhere = temp.path() / "record";
    write(wholeRecordElsewhere, "Y.mlmodelc\n");
    const fs::path record = folder / ModelCache::downloadRecordName;
    const std::vector<std::string> both{"X.mlmodelc", "Y.mlmodelc"};
    struct Case {
        const char* what;
        std::function<void()> place;
        std::vector<std::string> missing;  // what offline mode reports
    };
    const std::vector<Case> cases{
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, both},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", record); }, both},
        {"a link to a whole record", [&] { fs::create_symlink(wholeRecordElsewhere, record); }, both},
        {"a folder", [&] { write(record / "inside", "x"); }, both},
        {"a record past the bound", [&] { write(record, "Y.mlmodelc\n" + std::string(65536, '\n')); }, both},
        {"an empty record", [&] { write(record, ""); }, both},
        {"a truncated record", [&] { write(record, "X.mlmodelc\nY.mlmo"); }, both},
        {"a record naming nothing recognisable",
         [&] { write(record, "../outside/keep.txt\nX.mlmodelc/../X.mlmodelc\n/abs\n"); }, both},
        {"a record with a name beside unusable ones", [&] { write(record, "X.mlmodelc\n../outside/keep.txt\n"); },
         {"X.mlmodelc"}},
        // Names are text: bytes that are not UTF-8 name nothing, even where a bundle beside the record was cut.
        {"a record of names that are not UTF-8 over a cut bundle",
         [&] {
             write(record, "\xff\xfe\xc0\x80\n\x80\x81\n");
             platform::fs::removeAll(folder / "Y.mlmodelc" / "model.json");
         },
         both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::fs::removeAll(folder);
        EXPECT_EQ(load().size(), 2u);
        c.place();

        HFClient::setOfflineMode(true);
        const DownloadError offline = downloadErrorOf([&] { loadWithRecovery(); });
        EXPECT_EQ(offline.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(offline.missing(), c.missing);
        HFClient::setOfflineMode(false);

        EXPECT_EQ(loadWithRecovery(), 2u);
        std::error_code ec;
        EXPECT_FALSE(fs::exists(fs::symlink_status(record, ec))) << "the download replaces the record";
        hub.clearRequests();
        EXPECT_EQ(loadWithRecovery(), 2u);
        EXPECT_TRUE(hub.requests().empty()) << "complete now: no listing again";
    }
    EXPECT_EQ(read(outside), "keep");
    EXPECT_EQ(read(wholeRecordElsewhere), "Y.mlmodelc\n");
}

// The same rules where a record is written and read directly: a damaged one is replaced when a download starts, and
// verifying drops the names that are no plain relative path. A name that is not UTF-8 is never written, so the
// record a verified download leaves names nothing.
TEST(DownloadRecord, AStartingDownloadReplacesADamagedRecordAndVerifyingDropsUnusableNames) {
    platform::fs::TemporaryDirectory temp("download-record");
    const fs::path folder = temp.path() / "repo";
    const fs::path record = folder / ModelCache::downloadRecordName;
    platform::fs::createDirectories(folder / "A.mlmodelc");
    platform::fs::createDirectories(folder / "B.mlmodelc");
    platform::fs::writeFile(record, "A.mlmo");  // truncated
    EXPECT_TRUE(ModelCache::awaitsVerification(folder, "B.mlmodelc"));
    ModelCache::recordDownloadStarted(folder, {"A.mlmodelc", "../up", "A.mlmodelc/../A.mlmodelc", "\xff\xfe"});
    EXPECT_EQ(platform::fs::readFile(record), "A.mlmodelc\n");
    EXPECT_FALSE(ModelCache::awaitsVerification(folder, "B.mlmodelc"));

    platform::fs::writeFile(record, "A.mlmodelc\nB.mlmodelc/../B.mlmodelc\n../up\n");
    EXPECT_FALSE(ModelCache::awaitsVerification(folder, "B.mlmodelc"));
    ModelCache::recordDownloadVerified(folder, {"A.mlmodelc"});
    EXPECT_FALSE(fs::exists(record));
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
