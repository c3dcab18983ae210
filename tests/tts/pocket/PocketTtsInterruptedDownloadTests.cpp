// PocketTTS downloads cut short: a language pack cut at its start or between the files of a bundle, and the shared
// Mimi encoder cut part-way or left as an empty folder. The next call resumes online and reports the model missing
// offline.
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "tests/tts/pocket/PocketHubFixture.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHub;
using testing::PocketHubTest;

// Short names for the english, fp16, gpu pack that every cut below downloads.
constexpr auto cutEnglish = PocketTtsLanguage::english;
constexpr auto cutFp16 = PocketTtsPrecision::fp16;
constexpr auto cutGpu = PocketTtsModelPlacement::gpu;

// Runs f and returns what it threw, or null when it returns normally.
template <class F>
std::exception_ptr errorFrom(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Rethrows the error to read its DownloadError kind. Any other type records a test failure and
// returns invalidResponse as a filler value.
DownloadError::Kind downloadKindOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        return e.kind();
    } catch (...) {
        ADD_FAILURE() << "not a DownloadError: " << describe(error);
    }
    return DownloadError::Kind::invalidResponse;
}

struct PocketCut {
    const char* what;
    // A null failing means no request is faulted, and leave prepares the damaged state on disk
    // instead.
    const char* failing;  // path part of the requests that fail; nothing: `leave` makes the cut
    std::function<void(const fs::path& repoDir)> leave;
};

// For each cut, the repo is wiped and the chosen request fails with 503, so the first call throws.
// Offline, the partial pack must report modelMissing without touching the hub. Online again, the
// download resumes to a complete pack that later calls take from the cache.
TEST_F(PocketHubTest, ACutPackIsMissingOfflineAndResumedOnline) {
    const std::vector<PocketCut> cuts{
        {"at the start of the set (listing)", "/api/models/", {}},
        {"between the files of a bundle", "flowlm_step.mlmodelc/model.json", {}},
        {"between bundles", "mimi_decoder.mlmodelc/coremldata.bin", {}},
    };
    for (const PocketCut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        platform::fs::removeAll(repoDir());
        hub.addFault(cut.failing, LoopbackHub::Fault::status(503), 100);
        EXPECT_TRUE(errorFrom([&] { PocketTtsResourceDownloader::ensureModels(cutEnglish, caller, cutFp16, cutGpu); }));
        hub.clearFaults();

        HFClient::setOfflineMode(true);
        hub.clearRequests();
        // A partial pack is not taken as cached: offline it reports modelMissing, and the empty
        // request log shows it made no request.
        EXPECT_EQ(downloadKindOf(errorFrom([&] { PocketTtsResourceDownloader::ensureModels(cutEnglish, caller, cutFp16, cutGpu); })),
                  DownloadError::Kind::modelMissing);
        EXPECT_TRUE(hub.requests().empty());
        HFClient::setOfflineMode(false);

        EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(cutEnglish, caller, cutFp16, cutGpu), packDir(cutEnglish));
        EXPECT_TRUE(fs::exists(packDir(cutEnglish) / "flowlm_step.mlmodelc" / "model.json"));
        // A finished pack keeps no download record file.
        EXPECT_FALSE(fs::exists(packDir(cutEnglish) / ModelCache::downloadRecordName));
        hub.clearRequests();
        PocketTtsResourceDownloader::ensureModels(cutEnglish, caller, cutFp16, cutGpu);
        EXPECT_TRUE(hub.requests().empty());
    }
}

// The shared v2 encoder is cut two ways: a fault between its files, or a bare empty folder made
// without any download. Either must read as missing offline and complete online.
TEST_F(PocketHubTest, ACutSharedMimiEncoderIsMissingOfflineAndResumedOnline) {
    const fs::path bundle = repoDir() / "mimi_encoderv2.mlmodelc";
    const std::vector<PocketCut> cuts{
        {"between the files of the bundle", "mimi_encoderv2.mlmodelc/model.json", {}},
        {"an empty bundle folder", nullptr,
         [](const fs::path& repo) { platform::fs::createDirectories(repo / "mimi_encoderv2.mlmodelc"); }},
    };
    for (const PocketCut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        platform::fs::removeAll(repoDir());
        // Faulted cuts go through the network, while the empty-folder cut is made directly on disk
        // by leave.
        if (cut.failing) {
            hub.addFault(cut.failing, LoopbackHub::Fault::status(503), 100);
            EXPECT_TRUE(errorFrom([&] { PocketTtsResourceDownloader::ensureMimiEncoder(caller); }));
            hub.clearFaults();
        } else {
            cut.leave(repoDir());
        }

        HFClient::setOfflineMode(true);
        EXPECT_EQ(downloadKindOf(errorFrom([&] { PocketTtsResourceDownloader::ensureMimiEncoder(caller); })), DownloadError::Kind::modelMissing);
        HFClient::setOfflineMode(false);

        EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(caller), bundle);
        for (const char* file : {"coremldata.bin", "model.json"}) EXPECT_TRUE(fs::exists(bundle / file)) << file;
        // After the resumed download both files exist and the bundle keeps no download record.
        EXPECT_FALSE(fs::exists(bundle / ModelCache::downloadRecordName));
    }
}

}  // namespace
}  // namespace sonavex
