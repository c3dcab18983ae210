// Repository downloads (one file after another), sub-folder downloads (files in parallel) and the small fetches,
// against the loopback hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "tests/hub/HubFixture.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
using sonavex::testing::HubTest;
using sonavex::testing::downloadErrorOf;
using sonavex::testing::errorOf;
using sonavex::testing::asDownloadError;
using sonavex::testing::ProgressLog;
using sonavex::testing::LoopbackHub;
using sonavex::testing::patternBytes;

namespace {

// Only requests whose path contains "/resolve/", that is, file transfers, are counted; tree
// listings are not.
size_t fileRequestCount(const LoopbackHub& hub) { return hub.countRequests("/resolve/"); }

}  // namespace

class RepositoryDownload : public HubTest {
protected:
    const Repo sortformer = Repo::sortformer;
    const std::string remote = Repo(Repo::sortformer).remotePath();
    fs::path folder = models / "sortformer";
};

// The error names the operation, and not even the models folder is created.
TEST_F(RepositoryDownload, OfflineModeTouchesNothing) {
    HFClient::setOfflineMode(true);
    auto e = downloadErrorOf([&] { ModelHub::download(sortformer, models, std::string("X.mlmodelc")); });
    EXPECT_EQ(e.operation(), "download(sortformer)");
    EXPECT_FALSE(platform::fs::exists(models));
    EXPECT_TRUE(hub.requests().empty());
}

// Only the required bundle and vocab.json are stored. Y.mlmodelc, notes.md and other/ are left
// out, and no revision marker is written for "main". Progress starts with the listing at 0 and
// ends at 0.5 with three of three files.
TEST_F(RepositoryDownload, TakesRequiredBundlesAndLooseSideFiles) {
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x-data");
    hub.addFile(remote, "X.mlmodelc/weights/weight.bin", patternBytes(4000));
    hub.addFile(remote, "Y.mlmodelc/coremldata.bin", "y-data");
    hub.addFile(remote, "vocab.json", "{}");
    hub.addFile(remote, "notes.md", "# notes");
    hub.addFile(remote, "other/config.json", "{}");
    ProgressLog progress;
    ModelHub::download(sortformer, models, std::string("X.mlmodelc"), {}, DownloadConfig::defaults(),
                       progress.handler());
    EXPECT_EQ(read(folder / "X.mlmodelc" / "weights" / "weight.bin"), patternBytes(4000));
    EXPECT_EQ(read(folder / "X.mlmodelc" / "coremldata.bin"), "x-data");
    EXPECT_EQ(read(folder / "vocab.json"), "{}");
    EXPECT_FALSE(platform::fs::exists(folder / "Y.mlmodelc"));
    EXPECT_FALSE(platform::fs::exists(folder / "notes.md"));
    EXPECT_FALSE(platform::fs::exists(folder / ModelCache::revisionMarkerName));
    EXPECT_EQ(hub.countRequests("Y.mlmodelc"), 0u);
    EXPECT_EQ(hub.countRequests("tree/main/other"), 0u);

    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), DownloadProgress(0.0, DownloadPhase::listing()));
    EXPECT_EQ(progress.reports.back(), DownloadProgress(0.5, DownloadPhase::downloading(3, 3)));
    auto fractions = progress.fractions();
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

    // A second call finds everything in place: one listing, no transfer, only the listing report.
    hub.clearRequests();
    // The second run's only report is the listing one.
    ProgressLog again;
    ModelHub::download(sortformer, models, std::string("X.mlmodelc"), {}, DownloadConfig::defaults(), again.handler());
    EXPECT_EQ(fileRequestCount(hub), 0u);
    EXPECT_EQ(again.reports.size(), 1u);
}

// "160ms/" is stripped from the stored paths and becomes the local sub-folder. vocab.json sits at
// the repository root, yet it still lands beside the 160ms bundles. The "extra" bundle and the
// 320ms variant are not fetched.
TEST_F(RepositoryDownload, ASubPathIsStrippedAndRootSideFilesAreFoundByASecondListing) {
    const Repo eou = Repo::parakeetEou160;
    const std::string eouRemote = eou.remotePath();
    for (const char* bundle : {"streaming_encoder", "decoder", "joint_decision", "extra"})
        hub.addFile(eouRemote, std::string("160ms/") + bundle + ".mlmodelc/coremldata.bin", bundle);
    hub.addFile(eouRemote, "160ms/config.json", "{\"chunk\":160}");
    hub.addFile(eouRemote, "320ms/decoder.mlmodelc/coremldata.bin", "other variant");
    hub.addFile(eouRemote, "vocab.json", "{\"0\":\"a\"}");
    ModelHub::download(eou, models);
    const fs::path local = models / "parakeet-eou-streaming" / "160ms";
    EXPECT_EQ(read(local / "streaming_encoder.mlmodelc" / "coremldata.bin"), "streaming_encoder");
    EXPECT_EQ(read(local / "config.json"), "{\"chunk\":160}");
    EXPECT_EQ(read(local / "vocab.json"), "{\"0\":\"a\"}");
    EXPECT_FALSE(platform::fs::exists(local / "extra.mlmodelc"));
    EXPECT_EQ(hub.countRequests("320ms"), 0u);
}

// Files already present are skipped by existence alone, and the listed empty file is stored
// without a request. weight.bin fails once with a 500 and then succeeds on a second request, after
// one recorded 1.0 sleep. The listed sizes total 4000, of which 1000 were transferred, so the
// final report is 0.5 × 1000 / 4000 = 0.125.
TEST_F(RepositoryDownload, EmptyExistingAndFailingFiles) {
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "");
    hub.addFile(remote, "X.mlmodelc/weights/weight.bin", patternBytes(1000));
    hub.addFile(remote, "X.mlmodelc/model.json", patternBytes(3000));
    write(folder / "X.mlmodelc" / "model.json", "truncated");
    hub.addFault("weight.bin", LoopbackHub::Fault::status(500));
    ProgressLog progress;
    ModelHub::download(sortformer, models, std::string("X.mlmodelc"), {}, DownloadConfig::defaults(),
                       progress.handler());
    EXPECT_EQ(read(folder / "X.mlmodelc" / "coremldata.bin"), "");
    EXPECT_EQ(read(folder / "X.mlmodelc" / "model.json"), "truncated");  // existence is all that counts
    EXPECT_EQ(read(folder / "X.mlmodelc" / "weights" / "weight.bin"), patternBytes(1000));
    EXPECT_EQ(hub.countRequests("coremldata.bin"), 0u);
    EXPECT_EQ(hub.countRequests("weight.bin"), 2u);
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.0}));
    // Only the transferred file (listed first, its folder comes before the bundle's files) reports.
    EXPECT_EQ(progress.reports.back(), DownloadProgress(0.5 * 1000 / 4000, DownloadPhase::downloading(1, 3)));
}

// Without listed sizes, each of the two files counts as an equal share: 0.5 × 1/2 = 0.25 after the
// first file and 0.5 × 2/2 = 0.5 after the second.
TEST_F(RepositoryDownload, UnknownSizesReportByFileCount) {
    LoopbackHub::FileOptions noSize;
    noSize.listSize = false;
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x", noSize);
    hub.addFile(remote, "X.mlmodelc/w.bin", "ww", noSize);
    ProgressLog progress;
    ModelHub::download(sortformer, models, std::string("X.mlmodelc"), {}, DownloadConfig::defaults(),
                       progress.handler());
    EXPECT_EQ(progress.fractions(), (std::vector<double>{0.0, 0.25, 0.5}));
}

TEST_F(RepositoryDownload, AMissingRequiredNameFailsAfterTheOthersAreStored) {
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x");
    auto e =
        downloadErrorOf([&] { ModelHub::download(sortformer, models, std::string("X.mlmodelc"), {"tokenizer.json"}); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
    EXPECT_EQ(e.path(), "tokenizer.json");
    EXPECT_TRUE(platform::fs::exists(folder / "X.mlmodelc" / "coremldata.bin"));
}

TEST_F(RepositoryDownload, PinnedRevisionsAreFetchedAndMarked) {
    const Repo diarizer = Repo::diarizer;
    const std::string commit = diarizer.revision();
    // The files exist only under the pinned commit, so the download must request that commit
    // rather than "main".
    hub.addFile(diarizer.remotePath(), "pyannote_segmentation.mlmodelc/coremldata.bin", "seg", {}, commit);
    hub.addFile(diarizer.remotePath(), "wespeaker_v2.mlmodelc/coremldata.bin", "emb", {}, commit);
    const fs::path local = models / diarizer.folderName();
    // A file left from another revision is removed when the marker does not match.
    write(local / "stale.bin", "from another revision");
    ModelHub::download(diarizer, models);
    EXPECT_EQ(read(local / ModelCache::revisionMarkerName), commit + "\n");
    EXPECT_FALSE(platform::fs::exists(local / "stale.bin"));
    EXPECT_EQ(read(local / "wespeaker_v2.mlmodelc" / "coremldata.bin"), "emb");
    EXPECT_GE(hub.countRequests("/resolve/" + commit + "/"), 2u);

    // A revision override moves the whole repository to another revision.
    ModelRegistry::setRevisionOverrides({{diarizer.remotePath(), "v2"}});
    hub.addFile(diarizer.remotePath(), "pyannote_segmentation.mlmodelc/coremldata.bin", "seg2", {}, "v2");
    hub.addFile(diarizer.remotePath(), "wespeaker_v2.mlmodelc/coremldata.bin", "emb2", {}, "v2");
    ModelHub::download(diarizer, models);
    ModelRegistry::setRevisionOverrides({});
    EXPECT_EQ(read(local / ModelCache::revisionMarkerName), "v2\n");
    EXPECT_EQ(read(local / "wespeaker_v2.mlmodelc" / "coremldata.bin"), "emb2");
}

TEST_F(RepositoryDownload, ListedPathsCannotLeaveTheModelsFolder) {
    // The listing contains a path that climbs out of the models folder. The whole download is
    // refused before any transfer, including the harmless X.mlmodelc entry.
    hub.setTreePages(
        remote, "main", "",
        {{R"([{"type":"file","path":"../../outside.json","size":2},{"type":"file","path":"X.mlmodelc","size":1}])"}});
    auto e = downloadErrorOf([&] { ModelHub::download(sortformer, models, std::string("X.mlmodelc")); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_FALSE(platform::fs::exists(temp.path() / "outside.json"));
    EXPECT_FALSE(platform::fs::exists(models.parent_path() / "outside.json"));
    EXPECT_EQ(fileRequestCount(hub), 0u);
}

TEST_F(RepositoryDownload, ConcurrentDownloadsOfOneFolderAreSerialised) {
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x");
    // Delivering 5000 bytes in 1000-byte chunks, 20 ms apart, holds the first transfer open for
    // about 100 ms, long enough for the two calls to overlap.
    LoopbackHub::Fault slow;
    slow.chunkDelay = std::chrono::milliseconds(20);
    slow.chunkSize = 1000;
    hub.addFile(remote, "X.mlmodelc/weights/weight.bin", patternBytes(5000));
    hub.addFault("weight.bin", slow);
    auto one =
        std::async(std::launch::async, [&] { ModelHub::download(sortformer, models, std::string("X.mlmodelc")); });
    auto two =
        std::async(std::launch::async, [&] { ModelHub::download(sortformer, models, std::string("X.mlmodelc")); });
    one.get();
    two.get();
    // The second caller waits and then finds weight.bin in place, so it is requested once.
    EXPECT_EQ(hub.countRequests("weight.bin"), 1u);
    EXPECT_EQ(read(folder / "X.mlmodelc" / "weights" / "weight.bin"), patternBytes(5000));
}

class SubfolderDownload : public HubTest {
protected:
    const Repo lseend = Repo::lseendAmi;
    const std::string remote = Repo(Repo::lseendAmi).remotePath();
    // Each file is seeded with its index, so the contents differ and a mix-up between files would
    // show.
    void addFiles(int count, size_t size) {
        for (int i = 0; i < count; ++i)
            hub.addFile(remote, "optimized/ami/f" + std::to_string(i) + ".bin", patternBytes(size, i));
    }
    // The defaults are kept except for the number of files transferred at once.
    DownloadConfig withConcurrency(int files) {
        auto c = DownloadConfig::defaults();
        c.maxConcurrentFiles = files;
        return c;
    }
    // Ten files with the concurrency `setting`: the first `inFlight` hold their transfers open, and while they do
    // no further file may start; afterwards everything is stored and progress only grew.
    void expectTransfersInFlight(int setting, int inFlight) {
        // Each of the first `inFlight` files stalls after its first 100 bytes.
        addFiles(10, 40000);
        LoopbackHub::Fault stall;
        stall.stallAfterBytes = 100;
        for (int i = 0; i < inFlight; ++i) hub.addFault("optimized/ami/f" + std::to_string(i) + ".bin", stall);
        ProgressLog progress;
        auto done = std::async(std::launch::async, [&] {
            ModelHub::download(lseend, ModelHub::Subdirectory{"optimized/ami"}, models, withConcurrency(setting),
                               progress.handler());
        });
        // While the stalls hold, the number of file requests must equal `inFlight`, showing that
        // no further transfer started.
        const bool held = hub.waitForStalls(inFlight);
        EXPECT_TRUE(held);
        if (held) {
            EXPECT_EQ(fileRequestCount(hub), static_cast<size_t>(inFlight));
        }
        // Releasing before `get` is required; otherwise the stalled transfers would never finish
        // and `get` would block.
        hub.releaseStalls();
        done.get();
        EXPECT_EQ(hub.maxConcurrentFileAnswers(), inFlight);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(read(models / "optimized" / "ami" / ("f" + std::to_string(i) + ".bin")), patternBytes(40000, i));
        auto fractions = progress.fractions();
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_EQ(progress.reports.back(), DownloadProgress(1.0, DownloadPhase::downloading(10, 10)));
    }
};

TEST_F(SubfolderDownload, KeepsTheConfiguredNumberOfTransfersInFlight) { expectTransfersInFlight(4, 4); }

// A setting of 0 behaves like 1.
TEST_F(SubfolderDownload, NoConcurrencySettingMeansOneAtATime) { expectTransfersInFlight(0, 1); }

TEST_F(SubfolderDownload, EmptyFoldersSkipsAndExistingFiles) {
    hub.addFile(remote, "optimized/ch/x.bin", "x");
    // The empty listing gives just the listing report and a final 1.0 with 0 of 0 files.
    hub.setTreePages(remote, "main", "optimized/ami", {{"[]"}});
    ProgressLog empty;
    ModelHub::download(lseend, ModelHub::Subdirectory{"optimized/ami"}, models, DownloadConfig::defaults(),
                       empty.handler());
    EXPECT_EQ(empty.reports, (std::vector<DownloadProgress>{DownloadProgress(0.0, DownloadPhase::listing()),
                                                            DownloadProgress(1.0, DownloadPhase::downloading(0, 0))}));

    hub.addFile(remote, "optimized/dih2/keep.bin", patternBytes(100));
    hub.addFile(remote, "optimized/dih2/skip/big.bin", patternBytes(100));
    hub.addFile(remote, "optimized/dih2/there.bin", patternBytes(300));
    write(models / "optimized" / "dih2" / "there.bin", "already");
    ProgressLog progress;
    ModelHub::download(Repo::lseendDihard2, ModelHub::Subdirectory{"optimized/dih2"}, models,
                       DownloadConfig::defaults(), progress.handler(),
                       [](const std::string& p) { return p == "optimized/dih2/skip"; });
    EXPECT_EQ(hub.countRequests("skip"), 0u);
    EXPECT_FALSE(platform::fs::exists(models / "optimized" / "dih2" / "skip"));
    EXPECT_EQ(read(models / "optimized" / "dih2" / "there.bin"), "already");
    EXPECT_EQ(progress.reports.back(), DownloadProgress(1.0, DownloadPhase::downloading(2, 2)));
}

TEST_F(SubfolderDownload, OneFailureCancelsTheOthersAndKeepsFinishedFiles) {
    hub.addFile(remote, "optimized/ami/a.bin", patternBytes(1000));
    hub.addFile(remote, "optimized/ami/c.bin", patternBytes(500000));
    hub.addFile(remote, "optimized/ami/d.bin", patternBytes(500000));
    // b.bin is listed but not published, so its transfer fails.
    hub.setTreePages(remote, "main", "optimized/ami", {{R"([{"type":"file","path":"optimized/ami/a.bin","size":1000},
                          {"type":"file","path":"optimized/ami/b.bin","size":10},
                          {"type":"file","path":"optimized/ami/c.bin","size":500000},
                          {"type":"file","path":"optimized/ami/d.bin","size":500000}])"}});
    // One at a time: the first file is stored, the failure ends the call, nothing after it starts.
    auto e = downloadErrorOf(
        [&] { ModelHub::download(lseend, ModelHub::Subdirectory{"optimized/ami"}, models, withConcurrency(1)); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(e.path(), "optimized/ami/b.bin");
    EXPECT_EQ(read(models / "optimized" / "ami" / "a.bin"), patternBytes(1000));
    EXPECT_EQ(hub.countRequests("c.bin"), 0u);

    // Four at a time: the stalled transfers are cancelled and awaited, and the failure is what the call reports.
    platform::fs::removeAll(models);
    LoopbackHub::Fault stall;
    stall.stallAfterBytes = 100;
    hub.addFault("c.bin", stall);
    hub.addFault("d.bin", stall);
    auto parallel = downloadErrorOf(
        [&] { ModelHub::download(lseend, ModelHub::Subdirectory{"optimized/ami"}, models, withConcurrency(4)); });
    EXPECT_EQ(parallel.path(), "optimized/ami/b.bin");
    // The cancelled transfers leave nothing at the final paths.
    EXPECT_FALSE(platform::fs::exists(models / "optimized" / "ami" / "c.bin"));
    EXPECT_FALSE(platform::fs::exists(models / "optimized" / "ami" / "d.bin"));
}

TEST_F(SubfolderDownload, OfflineAndUnsafeFolders) {
    HFClient::setOfflineMode(true);
    auto e = downloadErrorOf([&] { ModelHub::download(lseend, ModelHub::Subdirectory{"optimized/ami"}, models); });
    EXPECT_EQ(e.operation(), "download(ls-eend/ami/optimized/ami)");
    HFClient::setOfflineMode(false);
    // A sub-folder that climbs with ".." is refused as an invalid artifact.
    EXPECT_EQ(downloadErrorOf([&] { ModelHub::download(lseend, ModelHub::Subdirectory{"../x"}, models); }).kind(),
              DownloadError::Kind::invalidArtifact);
    // A listing entry outside the requested folder is not written.
    hub.setTreePages(remote, "main", "optimized/ami", {{R"([{"type":"file","path":"optimized/other.bin","size":1}])"}});
    ModelHub::download(lseend, ModelHub::Subdirectory{"optimized/ami"}, models);
    EXPECT_FALSE(platform::fs::exists(models / "optimized" / "other.bin"));
    // The one request is the listing; the stray entry is not fetched.
    EXPECT_TRUE(hub.requests().size() == 1u);
}

TEST_F(RepositoryDownload, SmallFetches) {
    // This token is restored when the test ends, so `HubTest` sees no token again.
    platform::env::ScopedEnv token("HF_TOKEN", "secret");
    hub.addFile(remote, "vocab.json", "{\"1\":\"x\"}");
    EXPECT_EQ(ModelHub::fetchFile(hub.fileURL(remote, "vocab.json"), "vocabulary"), "{\"1\":\"x\"}");
    EXPECT_EQ(hub.requests().back().header("Authorization"), "Bearer secret");
    // `fetchWithAuth` returns a 404 response with its body instead of throwing.
    auto missing = ModelHub::fetchWithAuth(hub.fileURL(remote, "none.json"));
    EXPECT_EQ(missing.response.statusCode, 404);
    EXPECT_EQ(missing.body, "Entry not found");

    HFClient::setOfflineMode(true);
    hub.clearRequests();
    // In offline mode, both fetches fail with their operation names and send no request.
    EXPECT_EQ(
        downloadErrorOf([&] { ModelHub::fetchFile(hub.fileURL(remote, "vocab.json"), "vocabulary"); }).operation(),
        "fetchFile(vocabulary)");
    EXPECT_EQ(downloadErrorOf([&] { ModelHub::fetchWithAuth(hub.fileURL(remote, "vocab.json")); }).operation(),
              "fetchWithAuth(" + hub.fileURL(remote, "vocab.json") + ")");
    EXPECT_TRUE(hub.requests().empty());
}
