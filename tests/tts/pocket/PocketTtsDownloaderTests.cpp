// The PocketTTS resource downloader against the loopback hub, checked through the hub's request log.
#include <gtest/gtest.h>

#include <functional>

#include "Platform/system/Cancellation.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "Sonavex/hub/names/PocketTtsNames.hpp"
#include "Sonavex/tts/pocket/PocketTtsResourceDownloader.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/tts/pocket/PocketHubFixture.hpp"

namespace sonavex::testing {
namespace {

namespace fs = std::filesystem;
namespace Downloader = PocketTtsResourceDownloader;
namespace Names = ModelNames::PocketTTS;
// Short names for the language, precision and placement values; english with fp16 on gpu is the
// pack most tests below fetch first.
constexpr auto english = PocketTtsLanguage::english;
constexpr auto german24L = PocketTtsLanguage::german24L;
constexpr auto fp16 = PocketTtsPrecision::fp16;
constexpr auto int8 = PocketTtsPrecision::int8;
constexpr auto gpu = PocketTtsModelPlacement::gpu;

// Each row gives a hub path and whether shouldSkipAsset drops it for three required-model sets:
// gpu fp16, gpu int8 and ane fp16. The step model a set doesn't use is skipped, as is
// cond_prefill_ane outside ane. The encoder v3 bundle, the "constants" folder, .mlpackage bundles,
// verify.wav and .DS_Store are skipped for all three. mimi_decoder, constants_bin files and a path
// with an empty segment are kept for all three.
TEST(PocketTtsSkipPredicate, Table) {
    const auto gpuFp16 = Names::requiredModels(fp16, gpu);
    const auto gpuInt8 = Names::requiredModels(int8, gpu);
    const auto ane = Names::requiredModels(fp16, PocketTtsModelPlacement::ane);
    // One expectation per required-model set, in the order the loop below checks them.
    struct Case {
        std::string path;
        bool fp16Skips, int8Skips, aneSkips;
    };
    const std::vector<Case> cases{
        {"v2.1/english/flowlm_stepv2.mlmodelc/model.json", true, false, true},
        {"v2.1/english/flowlm_step.mlmodelc/weights/w.bin", false, true, true},
        {"v2.1/english/flowlm_step.mlmodelc", false, true, true},
        {"v2.1/english/cond_prefill_ane.mlmodelc/model.json", true, true, false},
        {"v2.1/english/mimi_encoderv3.mlmodelc/coremldata.bin", true, true, true},
        {"v2.1/english/mimi_decoder.mlmodelc/coremldata.bin", false, false, false},
        {"v2.1/english/constants/bos_emb.bin", true, true, true},
        {"v2.1/english/constants", true, true, true},
        {"v2.1/english/constants_bin/narrator.safetensors", false, false, false},
        {"v2.1/english/constants_bin/mimi_init_state/attn0_offset.bin", false, false, false},
        {"v2.1/english/flowlm_step.mlpackage", true, true, true},
        {"v2.1/english/flowlm_step.mlpackage/model.json", true, true, true},
        {"v2.1/english/verify.wav", true, true, true},
        {"v2.1/english/.DS_Store", true, true, true},
        {"v2.1/english//notes.txt", false, false, false},
    };
    // The path is streamed into each failure so a wrong row can be found in the output.
    for (const Case& k : cases) {
        EXPECT_EQ(Downloader::shouldSkipAsset(k.path, gpuFp16), k.fp16Skips) << k.path;
        EXPECT_EQ(Downloader::shouldSkipAsset(k.path, gpuInt8), k.int8Skips) << k.path;
        EXPECT_EQ(Downloader::shouldSkipAsset(k.path, ane), k.aneSkips) << k.path;
    }
}

// The pack lands under caller/Models/<repo folder>/v2.1/<language>. Only the bundles and
// constants_bin files the gpu fp16 set needs are written, and the skipped ones are never
// requested.
TEST_F(PocketHubTest, PackDownloadTakesOnlyWhatThePlacementNeeds) {
    const fs::path pack = Downloader::ensureModels(english, caller, fp16, gpu);
    EXPECT_EQ(pack, caller / "Models" / Repo(Repo::pocketTts).folderName() / "v2.1" / "english");
    for (const char* present : {"cond_prefill.mlmodelc/coremldata.bin", "flowlm_step.mlmodelc/model.json",
                                "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin/narrator.safetensors",
                                "constants_bin/bos_before_voice.bin", "constants_bin/mimi_init_state/attn0_offset.bin"})
        EXPECT_TRUE(fs::exists(pack / present)) << present;
    for (const char* absent : {"flowlm_stepv2.mlmodelc", "cond_prefill_ane.mlmodelc", "pocket_state.mlmodelc",
                               "mimi_encoderv3.mlmodelc", "flowlm_step.mlpackage", "verify.wav", "constants"})
        EXPECT_FALSE(fs::exists(pack / absent)) << absent;
    // No logged request may contain any of these fragments. This shows skipped assets are not
    // fetched at all, not merely deleted after download; "/constants/" with both slashes matches
    // the skipped folder but not constants_bin.
    for (const char* never : {"flowlm_stepv2", "mlpackage", "verify.wav", "/constants/", "mimi_encoderv3", "_ane",
                              "pocket_state", "encoder_recover_pinv", "speaker_proj_weight"})
        EXPECT_EQ(requestsFor(never), 0u) << never;

    // Cached: no request at all.
    hub.clearRequests();
    // A complete pack is recognised from the disk alone, so the same path comes back with an empty
    // request log.
    EXPECT_EQ(Downloader::ensureModels(english, caller, fp16, gpu), pack);
    EXPECT_TRUE(hub.requests().empty());
}

// What a transfer cut part-way leaves: the bundle's folder with some of its files, or a ".partial" in place of one.
// Such a pack is not cached: the missing files are fetched again and the bundle ends complete.
TEST_F(PocketHubTest, AnIncompleteBundleIsFetchedAgain) {
    const fs::path pack = Downloader::ensureModels(english, caller, fp16, gpu);
    const fs::path step = pack / "flowlm_step.mlmodelc";
    // The original bytes of model.json are kept so the refetched file can be compared with them.
    const std::string modelJson = platform::fs::readFile(step / "model.json");
    // what names the case for SCOPED_TRACE, leave damages the downloaded bundle, and refetched is
    // the hub path that must then be requested exactly once.
    struct Cut {
        const char* what;
        std::function<void()> leave;
        const char* refetched;
    };
    const std::vector<Cut> cuts{
        {"model.json left as .partial",
         [&] {
             fs::remove(step / "model.json");
             // Half of the real bytes are left under the ".partial" name, as a transfer stopped
             // midway would leave them.
             platform::fs::writeFile(step / "model.json.partial", modelJson.substr(0, modelJson.size() / 2));
         },
         "flowlm_step.mlmodelc/model.json"},
        {"coremldata.bin never arrived", [&] { fs::remove(step / "coremldata.bin"); },
         "flowlm_step.mlmodelc/coremldata.bin"},
    };
    // The cuts run in turn on the same pack, and each iteration ends with the pack complete again,
    // so every cut starts from a whole bundle.
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        cut.leave();
        hub.clearRequests();
        EXPECT_EQ(Downloader::ensureModels(english, caller, fp16, gpu), pack);
        // The damaged file is fetched exactly once.
        EXPECT_EQ(requestsFor(cut.refetched), 1u);
        EXPECT_TRUE(fs::exists(step / "coremldata.bin"));
        // The refetched model.json matches the original byte for byte, and the leftover ".partial"
        // is gone, not kept beside it.
        EXPECT_EQ(platform::fs::readFile(step / "model.json"), modelJson);
        EXPECT_FALSE(fs::exists(step / "model.json.partial"));
        // Complete again: cached, no request.
        hub.clearRequests();
        Downloader::ensureModels(english, caller, fp16, gpu);
        EXPECT_TRUE(hub.requests().empty());
    }
}

// Moving from fp16 to int8 fetches the flowlm_stepv2 bundle and removes the flowlm_step bundle
// from the same pack directory.
TEST_F(PocketHubTest, SwitchingToInt8RemovesTheOtherStepModel) {
    const fs::path pack = Downloader::ensureModels(english, caller, fp16, gpu);
    ASSERT_TRUE(fs::exists(pack / "flowlm_step.mlmodelc"));
    hub.clearRequests();
    Downloader::ensureModels(english, caller, int8, gpu);
    EXPECT_TRUE(fs::exists(pack / "flowlm_stepv2.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(pack / "flowlm_step.mlmodelc"));
    EXPECT_GT(requestsFor("flowlm_stepv2.mlmodelc"), 0u);
}

// Side files are bos_before_voice.bin in each pack, speaker_proj_weight.bin in the 24-layer pack,
// and encoder_recover_pinv.bin at the repo root. Once they are deleted from cached packs, each
// call restores only those its own language needs, by direct file requests.
TEST_F(PocketHubTest, CachedPacksGetTheirSideFilesBackfilled) {
    const fs::path english6 = Downloader::ensureModels(english, caller, fp16, gpu);
    const fs::path german = Downloader::ensureModels(german24L, caller, fp16, gpu);
    // A fresh 24-layer download brings the recovery matrix; the pack brings its own projection weights.
    EXPECT_TRUE(fs::exists(repoDir() / "encoder_recover_pinv.bin"));
    EXPECT_TRUE(fs::exists(german / "constants_bin/speaker_proj_weight.bin"));

    for (const fs::path& p : {english6 / "constants_bin/bos_before_voice.bin", german / "constants_bin/bos_before_voice.bin",
                              german / "constants_bin/speaker_proj_weight.bin", repoDir() / "encoder_recover_pinv.bin"})
        fs::remove(p);
    hub.clearRequests();
    Downloader::ensureModels(english, caller, fp16, gpu);
    // The english call asks for its own bos file by a direct "/resolve/" request.
    EXPECT_EQ(requestsFor("/resolve/main/v2.1/english/constants_bin/bos_before_voice.bin"), 1u);
    EXPECT_EQ(requestsFor("speaker_proj_weight"), 0u);
    EXPECT_EQ(requestsFor("encoder_recover_pinv"), 0u);
    // No "/tree/" listing is made, so the cached pack is not enumerated again. The single logged
    // request is the bos file, and the german-only files are left alone.
    EXPECT_EQ(requestsFor("/tree/"), 0u);
    EXPECT_EQ(hub.requests().size(), 1u);

    hub.clearRequests();
    Downloader::ensureModels(german24L, caller, fp16, gpu);
    EXPECT_EQ(requestsFor("/resolve/main/v2.1/german_24l/constants_bin/speaker_proj_weight.bin"), 1u);
    EXPECT_EQ(requestsFor("/resolve/main/encoder_recover_pinv.bin"), 1u);
    // Three requests: the german bos file, its projection weights and the repo-root recovery
    // matrix.
    EXPECT_EQ(hub.requests().size(), 3u);
    for (const fs::path& p : {english6 / "constants_bin/bos_before_voice.bin", german / "constants_bin/bos_before_voice.bin",
                              german / "constants_bin/speaker_proj_weight.bin", repoDir() / "encoder_recover_pinv.bin"})
        EXPECT_TRUE(fs::exists(p)) << p;

    // A failing side file is only logged.
    fs::remove(german / "constants_bin/speaker_proj_weight.bin");
    // With the projection weights answering 404, ensureModels still returns normally instead of
    // failing the whole pack.
    hub.addFault("speaker_proj_weight", LoopbackHub::Fault::status(404));
    EXPECT_NO_THROW(Downloader::ensureModels(german24L, caller, fp16, gpu));
}

// The italian pack on the hub has no state bundle. Two attempts both throw modelNotFound and both
// list the italian tree again, so the failure is not cached.
TEST_F(PocketHubTest, StatePlacementWithoutTheStateBundleFailsEveryTime) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        hub.clearRequests();
        if (auto e = caughtError<PocketTTSError>(
                [&] { Downloader::ensureModels(PocketTtsLanguage::italian, caller, fp16, PocketTtsModelPlacement::aneState); })) {
            EXPECT_EQ(e->kind(), PocketTTSError::Kind::modelNotFound);
            EXPECT_TRUE(e->detail().starts_with("pocket_state.mlmodelc is required for the \"ane-state\" placement"));
            // The detail names the full local path where the state bundle was expected.
            EXPECT_NE(e->detail().find((packDir(PocketTtsLanguage::italian) / "pocket_state.mlmodelc").string()),
                      std::string::npos);
        }
        EXPECT_GT(requestsFor("/tree/main/v2.1/italian"), 0u) << "attempt " << attempt;
    }
    // The published state bundle is fetched with the Mimi decoder and constants only.
    const fs::path pack = Downloader::ensureModels(english, caller, fp16, PocketTtsModelPlacement::aneState);
    EXPECT_TRUE(fs::exists(pack / "pocket_state.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(pack / "cond_prefill.mlmodelc"));
}

TEST_F(PocketHubTest, PackMimiEncoder) {
    // The 24-layer pack's own v3 encoder is stored inside the pack directory. A second call is
    // served from disk with no request.
    const auto bundle = Downloader::ensurePackMimiEncoder(german24L, caller);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(*bundle, packDir(german24L) / "mimi_encoderv3.mlmodelc");
    EXPECT_TRUE(fs::exists(*bundle / "coremldata.bin"));
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(german24L, caller), bundle);
    EXPECT_TRUE(hub.requests().empty());
    // ensureMimiEncoder returns the shared v2 encoder, which is kept at the repo root rather than
    // in a pack.
    EXPECT_EQ(Downloader::ensureMimiEncoder(caller), repoDir() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(repoDir() / "mimi_encoderv2.mlmodelc/coremldata.bin"));
}

TEST_F(PocketHubTest, PackMimiEncoderFailures) {
    // A network error gives none.
    hub.addFault("mimi_encoderv3", LoopbackHub::Fault::status(404), 100);
    // A hub error on the pack encoder gives nullopt instead of an exception.
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(english, caller), std::nullopt);
    hub.clearFaults();

    // Cancellation is thrown.
    {
        // The token is cancelled before the scope installs it, so the download sees cancellation
        // at once. It must come out as an exception that RetryPolicy::isCancellation recognises,
        // not as nullopt.
        platform::CancellationToken token;
        token.cancel();
        platform::CancellationScope scope(token);
        std::exception_ptr error;
        try {
            Downloader::ensurePackMimiEncoder(english, caller);
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << "nothing thrown";
        EXPECT_TRUE(RetryPolicy::isCancellation(error)) << describe(error);
    }

    // A bundle that stays incomplete is fetched twice, then given up.
    hub.removeFile(remote(), "v2.1/english/mimi_encoderv3.mlmodelc/coremldata.bin");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(english, caller), std::nullopt);
    // Exactly two listings of the bundle are made before the call gives up with nullopt.
    EXPECT_EQ(requestsFor("/tree/main/v2.1/english/mimi_encoderv3.mlmodelc"), 2u);
}

TEST_F(PocketHubTest, Voices) {
    const fs::path pack = Downloader::ensureModels(english, caller, fp16, gpu);
    // The voice file is deleted from an otherwise cached pack, so ensureVoice must fetch it
    // itself.
    fs::remove(pack / "constants_bin/narrator.safetensors");
    hub.clearRequests();
    const PocketTtsVoiceData voice = Downloader::ensureVoice("narrator", english, pack);
    ASSERT_TRUE(voice.cacheSnapshot);
    // The narrator voice loads into a cache snapshot with 6 layers, from a single direct request.
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(requestsFor("/resolve/main/v2.1/english/constants_bin/narrator.safetensors"), 1u);
    EXPECT_TRUE(fs::exists(pack / "constants_bin/narrator.safetensors"));
    hub.clearRequests();
    Downloader::ensureVoice("narrator!", english, pack);  // sanitised to the cached file
    EXPECT_TRUE(hub.requests().empty());

    // "?!" sanitises to no usable name and is refused as processingFailed, with the raw name in
    // the detail.
    if (auto e = caughtError<PocketTTSError>([&] { Downloader::ensureVoice("?!", english, pack); })) {
        EXPECT_EQ(e->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(e->detail(), "Invalid voice name: ?!");
    }

    // Bytes that do not load are never cached, so a repaired hub file is fetched on the next call.
    hub.addFile(remote(), "v2.1/english/constants_bin/broken.safetensors", "not a voice");
    // The fetched bytes fail to load, so LoadError propagates and nothing is written to
    // constants_bin.
    EXPECT_THROW(Downloader::ensureVoice("broken", english, pack), PocketTtsConstantsLoader::LoadError);
    EXPECT_FALSE(fs::exists(pack / "constants_bin/broken.safetensors"));
    hub.addFile(remote(), "v2.1/english/constants_bin/broken.safetensors", testsupport::voiceFile(6, 2, 1));
    // Once the hub file is replaced, the next call fetches and loads it, and the stored file now
    // exists.
    EXPECT_EQ(Downloader::ensureVoice("broken", english, pack).cacheSnapshot->cacheSeqLen, 2);
    EXPECT_TRUE(fs::exists(pack / "constants_bin/broken.safetensors"));

    hub.addFault("nobody.safetensors", LoopbackHub::Fault::status(404));
    // A voice missing on the hub surfaces as AssetDownloader::Error, not wrapped in
    // PocketTTSError.
    EXPECT_THROW(Downloader::ensureVoice("nobody", english, pack), AssetDownloader::Error);
}

}  // namespace
}  // namespace sonavex::testing
