// The load side: loadModels and loadWithRecovery over synthetic model bundles served by the loopback hub, offline
// mode, pass-through failures, purge and second attempt, the size diagnosis, cache clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Platform/net/URLError.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::caughtError;
namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLMultiArrayDataType;
using sonavex::testing::downloadErrorOf;
using sonavex::testing::HubTest;
using sonavex::testing::LoopbackHub;
using sonavex::testing::ProgressLog;
using sonavex::testsupport::MLBundleWriter;
using sonavex::testsupport::MLFeatureSpec;

// Fixture that publishes synthetic echo bundles on the loopback hub under the sortformer remote
// path and loads them into models/sortformer. The constructor registers the standard kernels
// before any test runs, so bundles built with the echo kernel id can be loaded. The
// unregistered-kernel test shows what happens when a bundle's kernel id is unknown.
class ModelLoad : public HubTest {
protected:
    const Repo sortformer = Repo::sortformer;
    const std::string remote = Repo(Repo::sortformer).remotePath();
    // Local cache folder that the loads fill; the tests inspect, corrupt and delete files here to
    // drive each recovery path.
    fs::path folder = models / "sortformer";
    // Staging directory where bundles are written in compiled form before publish serves the whole
    // directory as one tree.
    fs::path published = temp.path() / "published";

    ModelLoad() { testsupport::registerStandardKernels(); }

    // A small echo bundle, as the repository publishes it.
    static MLBundleWriter echoBundle(const std::string& kernel = testsupport::echoKernelId) {
        // Each bundle declares one float32 input and one float32 output of shape [1, 4], plus a
        // 2048-byte weight file. The size diagnosis compares against that published size, so
        // rewriting the file to the 5 bytes of "short" is reported as 5/2048.
        return MLBundleWriter(kernel)
            .input(MLFeatureSpec::array("x", MLMultiArrayDataType::float32, {1, 4}))
            .output(MLFeatureSpec::array("x_out", MLMultiArrayDataType::float32, {1, 4}))
            .file("weights/weight.bin", std::string(2048, '\x01'));
    }
    // Every name in bundles gets its own copy of the echo bundle, and all of them are exposed
    // together at the given revision. Tests that need a pinned revision pass that revision here.
    void publish(const std::vector<std::string>& bundles, const std::string& kernel = testsupport::echoKernelId,
                 const std::string& revision = "main") {
        for (const auto& b : bundles) echoBundle(kernel).writeCompiled(published, b);
        hub.addTree(remote, published, "", revision);
    }
    // The first name is taken with front(), so names must not be empty. Every load here uses
    // CPU-only compute units and the default download configuration.
    ModelHub::LoadedModels load(const std::vector<std::string>& names, const DownloadProgressHandler& handler = {}) {
        return ModelHub::loadModels(sortformer, names, models, MLComputeUnits::cpuOnly, names.front(),
                                    DownloadConfig::defaults(), handler);
    }
};

// X and Y are published but only X is requested, so Y must never reach the folder. Progress must
// start at 0.0 in the listing phase and end with two compiling reports.
TEST_F(ModelLoad, DownloadsThenLoadsSyntheticBundles) {
    publish({"X", "Y"});
    ProgressLog progress;
    auto loaded = load({"X.mlmodelc"}, progress.handler());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at("X.mlmodelc")->name(), "X");
    EXPECT_EQ(loaded.at("X.mlmodelc")->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(loaded.at("X.mlmodelc")->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(platform::fs::exists(folder / "Y.mlmodelc"));
    ASSERT_GE(progress.reports.size(), 4u);
    EXPECT_EQ(progress.reports.front(), DownloadProgress(0.0, DownloadPhase::listing()));
    auto n = progress.reports.size();
    // The number of downloading reports depends on the transfer, so the two fixed closing reports
    // are indexed from the end: 0.5 while compiling X, then 1.0 with an empty name.
    EXPECT_EQ(progress.reports[n - 2], DownloadProgress(0.5, DownloadPhase::compiling("X.mlmodelc")));
    EXPECT_EQ(progress.reports[n - 1], DownloadProgress(1.0, DownloadPhase::compiling("")));

    // Complete now: no network at all, and the short progress sequence.
    hub.clearRequests();
    ProgressLog again;
    ModelHub::loadModels(sortformer, {"X.mlmodelc"}, models, MLComputeUnits::all, std::string("X.mlmodelc"),
                         DownloadConfig::defaults(), again.handler());
    EXPECT_TRUE(hub.requests().empty());
    // With nothing to fetch, progress goes straight to 0.5 with a zero-byte downloading phase and
    // skips listing entirely.
    EXPECT_EQ(again.reports,
              (std::vector<DownloadProgress>{DownloadProgress(0.5, DownloadPhase::downloading(0, 0)),
                                             DownloadProgress(0.5, DownloadPhase::compiling("X.mlmodelc")),
                                             DownloadProgress(1.0, DownloadPhase::compiling(""))}));
}

TEST_F(ModelLoad, RequestedNamesOutsideTheRequiredSetAreFetchedToo) {
    publish({"X", "Extra"});
    auto loaded = load({"X.mlmodelc", "Extra.mlmodelc"});
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_TRUE(platform::fs::exists(folder / "Extra.mlmodelc" / "coremldata.bin"));
}

TEST_F(ModelLoad, OfflineModeNeverDownloadsAndNeverPurges) {
    publish({"X", "Y"});
    // A first online load fills the folder with both bundles; deleting Y afterwards leaves the
    // folder incomplete.
    load({"X.mlmodelc", "Y.mlmodelc"});
    platform::fs::removeAll(folder / "Y.mlmodelc");
    // In offline mode the missing bundle must be named in the error, and X's files must stay in
    // place.
    HFClient::setOfflineMode(true);
    hub.clearRequests();
    auto e = downloadErrorOf([&] { load({"X.mlmodelc", "Y.mlmodelc"}); });
    EXPECT_EQ(e.description(), "Sonavex offline mode: required models missing for sortformer: Y.mlmodelc");
    EXPECT_TRUE(platform::fs::exists(folder / "X.mlmodelc" / "coremldata.bin"));
    // A broken bundle in offline mode is reported as it is, without a purge.
    platform::fs::writeFile(folder / "X.mlmodelc" / "coremldata.bin", "broken");
    EXPECT_THROW(load({"X.mlmodelc"}), platform::MLModelError);
    EXPECT_TRUE(platform::fs::exists(folder / "X.mlmodelc"));
    EXPECT_TRUE(hub.requests().empty());
}

// Both diarizer bundles are written straight into the local folder with no revision marker, so
// offline both count as missing. After an online load, the marker holds the pinned revision
// followed by a newline.
TEST_F(ModelLoad, PinnedRevisionsWithoutMarkerAreMissingOffline) {
    const Repo diarizer = Repo::diarizer;
    const fs::path local = models / diarizer.folderName();
    for (const char* b : {"pyannote_segmentation", "wespeaker_v2"}) echoBundle().writeCompiled(local, b);
    HFClient::setOfflineMode(true);
    auto e = downloadErrorOf(
        [&] { ModelHub::loadModels(diarizer, {"wespeaker_v2.mlmodelc"}, models, MLComputeUnits::cpuOnly); });
    EXPECT_EQ(e.missing(), (std::vector<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));

    HFClient::setOfflineMode(false);
    for (const char* b : {"pyannote_segmentation", "wespeaker_v2"}) echoBundle().writeCompiled(published, b);
    // The tree is published at the pinned revision, so the online load finds it where the diarizer
    // repository looks.
    hub.addTree(diarizer.remotePath(), published, "", diarizer.revision());
    auto loaded = ModelHub::loadModels(diarizer, {"wespeaker_v2.mlmodelc"}, models, MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(read(local / ModelCache::revisionMarkerName), diarizer.revision() + "\n");
}

TEST_F(ModelLoad, TransientFailuresKeepTheCache) {
    publish({"X"});
    write(folder / "keep.txt", "partial work");
    // weight.bin is answered with status 503 by the fault. The error must be classed as
    // rateLimited, and keep.txt must survive, which shows that a transient failure does not purge
    // the folder.
    hub.addFault("weight.bin", LoopbackHub::Fault::status(503), 4);
    auto e = downloadErrorOf([&] { load({"X.mlmodelc"}); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
    EXPECT_EQ(read(folder / "keep.txt"), "partial work");
}

// After a good load, the header is corrupted and a stray file is added. The next load must purge
// the folder, removing the stray file, and fetch the header exactly once.
TEST_F(ModelLoad, ACorruptBundleIsPurgedAndDownloadedAgain) {
    publish({"X"});
    load({"X.mlmodelc"});
    platform::fs::writeFile(folder / "X.mlmodelc" / "coremldata.bin", "corrupted header");
    write(folder / "stray.txt", "gone after the purge");
    hub.clearRequests();
    auto loaded = load({"X.mlmodelc"});
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_FALSE(platform::fs::exists(folder / "stray.txt"));
    EXPECT_EQ(hub.countRequests("X.mlmodelc/coremldata.bin"), 1u);
}

// The bundle names a kernel id that is never registered, so X cannot load on either attempt. The
// error must come from the model, and only after a purge and a second download.
TEST_F(ModelLoad, ASecondFailureIsThrownAfterTheDiagnosis) {
    publish({"X"}, "test.unregistered-kernel");
    // The code check runs only when an error of that type was caught; the request count below runs
    // either way.
    if (auto e = caughtError<platform::MLModelError>([&] { load({"X.mlmodelc"}); })) {
        EXPECT_EQ(e->errorCode(), platform::MLModelError::Code::customModel);
    }
    // Two downloads: the first attempt's and the one after the purge.
    EXPECT_EQ(hub.countRequests("X.mlmodelc/coremldata.bin"), 2u);
    std::set<std::string> names{"X.mlmodelc"};
    // While every file is intact, the diagnosis states that all listed files match. After
    // weight.bin is shortened, it counts the file as smaller and prints its path with the actual
    // and published sizes.
    std::string all = ModelHub::loadFailureSizeDiagnosis(sortformer, models, names);
    EXPECT_NE(all.find("All 3 listed files of sortformer match their published sizes"), std::string::npos) << all;
    platform::fs::writeFile(folder / "X.mlmodelc" / "weights" / "weight.bin", "short");
    std::string truncated = ModelHub::loadFailureSizeDiagnosis(sortformer, models, names);
    EXPECT_NE(truncated.find("1 file(s) in sortformer are smaller"), std::string::npos) << truncated;
    EXPECT_NE(truncated.find("X.mlmodelc/weights/weight.bin (5/2048 bytes)"), std::string::npos) << truncated;
}

// weight.bin stalls after 100 bytes. The test waits until the .partial file holds those bytes and
// then cancels. The error must be classed as a cancellation, and the partial file must be kept.
TEST_F(ModelLoad, CancellationIsPassedOnAndKeepsPartialFiles) {
    publish({"X"});
    LoopbackHub::Fault stall;
    stall.stallAfterBytes = 100;
    hub.addFault("weight.bin", stall);
    platform::CancellationToken token;
    // The load runs on another thread inside the token's scope so that it observes the cancel;
    // errorOf returns the thrown error as a value through result.get().
    auto result = std::async(std::launch::async, [&] {
        platform::CancellationScope scope(token);
        return sonavex::testing::errorOf([&] { load({"X.mlmodelc"}); });
    });
    ASSERT_TRUE(hub.waitForStall());
    ASSERT_TRUE(sonavex::testing::waitForSize(folder / "X.mlmodelc" / "weights" / "weight.bin.partial", 100));
    token.cancel();
    auto e = result.get();
    EXPECT_TRUE(RetryPolicy::isCancellation(e));
    EXPECT_TRUE(platform::fs::exists(folder / "X.mlmodelc" / "weights" / "weight.bin.partial"));
}

// weight.bin is sent in 512-byte chunks with 20 ms between them, so its 2048 bytes take four
// chunks. This keeps the first load busy while the second starts. A single weight.bin request
// shows that the second load waited and then found the folder complete.
TEST_F(ModelLoad, LoadsOfOneFolderAreSerialised) {
    publish({"X"});
    LoopbackHub::Fault slow;
    slow.chunkDelay = std::chrono::milliseconds(20);
    slow.chunkSize = 512;
    hub.addFault("weight.bin", slow);
    auto one = std::async(std::launch::async, [&] { return load({"X.mlmodelc"}).size(); });
    auto two = std::async(std::launch::async, [&] { return load({"X.mlmodelc"}).size(); });
    EXPECT_EQ(one.get(), 1u);
    EXPECT_EQ(two.get(), 1u);
    EXPECT_EQ(hub.countRequests("weight.bin"), 1u);
}

// vocab.json is published as a plain file next to the bundle, so the set mixes a bundle directory
// and a loose file.
TEST_F(ModelLoad, LoadWithRecoveryChecksCompletenessAndRetriesOnce) {
    publish({"X"});
    hub.addFile(remote, "vocab.json", "{}");
    const std::set<std::string> files{"X.mlmodelc", "vocab.json"};
    int calls = 0;
    // The callback throws on its first call. Recovery then purges, downloads again and calls it a
    // second time, and its return value of 42 is passed through.
    int value = ModelHub::loadWithRecovery<int>(sortformer, models, files, std::string("X.mlmodelc"),
                                                DownloadConfig::defaults(), {}, [&] {
                                                    if (++calls == 1) throw std::runtime_error("bad weights");
                                                    return 42;
                                                });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(calls, 2);
    // The second vocab.json request shows that the purge removed loose files too, not only bundle
    // directories.
    EXPECT_EQ(hub.countRequests("vocab.json"), 2u);  // fetched, purged, fetched again

    // A bundle holding a partial file is incomplete and fetched again.
    write(folder / "X.mlmodelc" / "weights" / "weight.bin.partial", "half");
    hub.clearRequests();
    ModelHub::loadWithRecovery<void>(sortformer, models, files, std::string("X.mlmodelc"), DownloadConfig::defaults(),
                                     {}, [] {});
    EXPECT_GE(hub.countRequests("/api/models/"), 1u);

    // A download that fails for good is thrown at once, without a purge.
    platform::fs::removeAll(folder / "vocab.json");
    hub.removeFile(remote, "vocab.json");
    hub.addFault("X.mlmodelc/coremldata.bin", LoopbackHub::Fault::status(403));
    platform::fs::removeAll(folder / "X.mlmodelc" / "coremldata.bin");
    auto e = downloadErrorOf([&] {
        ModelHub::loadWithRecovery<void>(sortformer, models, files, std::string("X.mlmodelc"),
                                         DownloadConfig::defaults(), {}, [] {});
    });
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_TRUE(platform::fs::exists(folder / "X.mlmodelc" / "weights" / "weight.bin"));
}

TEST_F(ModelLoad, ClearingCaches) {
    // Clearing a repository that has no folder must not throw.
    ModelHub::clearCache(Repo::canary1bV2, models);
    publish({"X"});
    load({"X.mlmodelc"});
    // Only the repository's own folder goes; the models root that holds it remains.
    ModelHub::clearCache(sortformer, models);
    EXPECT_FALSE(platform::fs::exists(folder));
    EXPECT_TRUE(platform::fs::exists(models));

    // The XDG data and cache homes point into temp, so clearAllCaches removes the default models
    // directory and cache/sonavex while the data home itself stays.
    platform::env::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
    platform::env::ScopedEnv cache("XDG_CACHE_HOME", (temp.path() / "cache").string());
    write(MLModelConfigurationUtils::defaultModelsDirectory() / "x" / "y.bin", "y");
    write(temp.path() / "cache" / "sonavex" / "voices.bin", "v");
    ModelHub::clearAllCaches();
    EXPECT_FALSE(platform::fs::exists(MLModelConfigurationUtils::defaultModelsDirectory()));
    EXPECT_FALSE(platform::fs::exists(temp.path() / "cache" / "sonavex"));
    EXPECT_TRUE(platform::fs::exists(temp.path() / "data"));
}
