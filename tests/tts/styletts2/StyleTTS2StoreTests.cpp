// StyleTTS2 model store and downloads, on a loopback hub.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ResourceDownloader.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/styletts2/StyleTTS2Fixtures.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
namespace fixtures = sonavex::testsupport::styletts2;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using Kind = StyleTTS2Error::Kind;
using platform::MLComputeUnits;

namespace {

// Publishes a full store folder through the loopback hub; each test decides what is already on
// disk under models/styletts2.
class StyleTTS2Store : public sonavex::testing::HubTest {
protected:
    StyleTTS2Store() {
        fixtures::writeStoreFolder(published);
        const Repo repo(Repo::styletts2);
        hub.addTree(repo.remotePath(), published, repo.subPath().value_or(""));
    }
    // Publishes a kokoro tree of placeholder "{}" files: G2P encoder and decoder bundles, the
    // vocabulary and the lexicon.
    void publishKokoro() {
        const fs::path kokoro = temp.path() / "kokoro-published";
        platform::fs::createDirectories(kokoro);
        for (const char* name : {"G2PEncoder.mlmodelc/model.json", "G2PDecoder.mlmodelc/model.json", "g2p_vocab.json",
                                 "us_lexicon_cache.json"}) {
            write(kokoro / name, "{}");
        }
        hub.addTree(Repo(Repo::kokoro).remotePath(), kokoro);
    }
    fs::path published = temp.path() / "published";
    fs::path folder = models / "styletts2";
    fs::path cacheHome = temp.path() / "cache";
    // Points the default cache at the temporary folder, which the lexicon test checks its path
    // against.
    platform::env::ScopedEnv cache{"XDG_CACHE_HOME", cacheHome.string()};
};

}  // namespace

TEST_F(StyleTTS2Store, PresentFilesLoadWithoutTheHubAndBucketsByTokenCount) {
    fixtures::writeStoreFolder(folder);
    // With every file present, loading sends no hub request and the repo folder is
    // models/styletts2.
    StyleTTS2ModelStore store(models, MLComputeUnits::all);
    store.loadIfNeeded();
    EXPECT_EQ(hub.countRequests(""), 0u);
    EXPECT_EQ(store.repoDir(), folder);

    // With all requested, the text encoder, duration predictor, fusedF0nHarSource and decoder
    // upsample run cpuOnly, the ref encoder cpuAndGPU, decoder pre cpuAndNeuralEngine, and bert
    // and the sampler keep all.
    const std::vector<std::pair<StyleTTS2ModelStore::ModelPtr, MLComputeUnits>> units{
        {store.textEncoder(), MLComputeUnits::cpuOnly},         {store.bert(), MLComputeUnits::all},
        {store.refEncoder(), MLComputeUnits::cpuAndGPU},        {store.fusedDiffusionSampler(), MLComputeUnits::all},
        {store.durationPredictor(), MLComputeUnits::cpuOnly},   {store.fusedF0nHarSource(), MLComputeUnits::cpuOnly},
        {store.decoderPre(), MLComputeUnits::cpuAndNeuralEngine}, {store.decoderUpsample(), MLComputeUnits::cpuOnly},
    };
    for (const auto& [model, expected] : units) {
        EXPECT_EQ(model->configuration().computeUnits, expected) << model->bundlePath();
    }

    // Up to 57 tokens use the unsuffixed bert_fp16, 58 to 64 the t64 bundle, then t128 and t256 up
    // to their sizes; the sampler name drops the "bert" prefix, so "bert_fp16_t64".substr(4) gives
    // "fused_diffusion_sampler_fp16_t64".
    const std::vector<std::pair<int64_t, std::string>> cases{
        {1, "bert_fp16"}, {57, "bert_fp16"}, {58, "bert_fp16_t64"}, {64, "bert_fp16_t64"},
        {65, "bert_fp16_t128"}, {128, "bert_fp16_t128"}, {129, "bert_fp16_t256"}, {256, "bert_fp16_t256"}};
    for (const auto& [count, stem] : cases) {
        EXPECT_EQ(store.bertModel(count)->bundlePath(), folder / (stem + ".mlmodelc")) << count;
        const std::string sampler = "fused_diffusion_sampler" + stem.substr(4);
        EXPECT_EQ(store.samplerModel(count)->bundlePath(), folder / (sampler + ".mlmodelc")) << count;
    }
    EXPECT_EQ(store.bertModel(200)->configuration().computeUnits, MLComputeUnits::all);
    // 200 and 256 share bucket 256 and get the same loaded instance, while 257 exceeds the largest
    // bucket.
    EXPECT_EQ(store.bertModel(200), store.bertModel(256));  // loaded once
    expectError<StyleTTS2Error>([&] { store.bertModel(257); }, Kind::noBucketAvailable,
                                "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    // resolveBucket reports 64 for 1 and 57 even though those counts load the unsuffixed bert
    // bundle.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(1), 64);
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(57), 64);
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(129), 256);
    EXPECT_EQ(hub.countRequests(""), 0u);

    // When cpuOnly is requested, every stage and bucket uses cpuOnly, including the ones that
    // otherwise keep all or pick another unit.
    StyleTTS2ModelStore cpu(models, MLComputeUnits::cpuOnly);
    cpu.loadIfNeeded();
    EXPECT_EQ(cpu.bert()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(cpu.decoderPre()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(cpu.samplerModel(100)->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

// Every accessor, repoDir included, throws before loadIfNeeded.
TEST_F(StyleTTS2Store, AbsentModelsAreNotInitialized) {
    fixtures::writeStoreFolder(folder);
    StyleTTS2ModelStore store(models, MLComputeUnits::all);
    expectError<StyleTTS2Error>([&] { store.textEncoder(); }, Kind::notInitialized);
    expectError<StyleTTS2Error>([&] { store.bertModel(10); }, Kind::notInitialized);
    expectError<StyleTTS2Error>([&] { store.samplerModel(100); }, Kind::notInitialized);
    expectError<StyleTTS2Error>([&] { store.repoDir(); }, Kind::notInitialized);

    store.loadIfNeeded();
    const auto before = store.bertModel(100);
    // unload drops the stage models but keeps the folder, so a bucket loads again, as a new
    // instance, from the same path.
    store.unload();
    expectError<StyleTTS2Error>([&] { store.decoderUpsample(); }, Kind::notInitialized);
    const auto again = store.bertModel(100);  // the folder stays known
    EXPECT_NE(again, before);
    EXPECT_EQ(again->bundlePath(), folder / "bert_fp16_t128.mlmodelc");
}

TEST_F(StyleTTS2Store, MissingFilesComeFromTheHub) {
    // Only the default stages are written and decoder_pre is removed; loading fetches that bundle
    // back into the model folder.
    fixtures::writeStoreFolder(folder, {.defaults = true, .buckets = {}});
    fs::remove_all(folder / "decoder_pre_fp16.mlmodelc");
    StyleTTS2ModelStore store(models, MLComputeUnits::all);
    store.loadIfNeeded();
    EXPECT_GT(hub.countRequests("decoder_pre_fp16.mlmodelc"), 0u);
    EXPECT_TRUE(fs::exists(folder / "decoder_pre_fp16.mlmodelc"));

    // One file of bucket 128 present: the hub is still asked, and only below the model folder.
    fixtures::writeStoreFolder(folder, {.defaults = false, .buckets = {}});
    fixtures::writeStoreFolder(temp.path() / "half", {.defaults = false, .buckets = {128}});
    fs::copy(temp.path() / "half" / "bert_fp16_t128.mlmodelc", folder / "bert_fp16_t128.mlmodelc",
             fs::copy_options::recursive);
    hub.clearRequests();
    store.samplerModel(100);
    EXPECT_GT(hub.countRequests("fused_diffusion_sampler_fp16_t128.mlmodelc"), 0u);
    EXPECT_TRUE(fs::exists(folder / "fused_diffusion_sampler_fp16_t128.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "bert_fp16_t64.mlmodelc"));
    EXPECT_FALSE(fs::exists(models / "fused_diffusion_sampler_fp16_t128.mlmodelc"));

    hub.clearRequests();
    // A complete bucket sends no request; 100 is not a bucket size, so ensureBucket refuses it.
    StyleTTS2ResourceDownloader::ensureBucket(128, folder);
    EXPECT_EQ(hub.countRequests(""), 0u);
    expectError<StyleTTS2Error>([&] { StyleTTS2ResourceDownloader::ensureBucket(100, folder); },
                                Kind::noBucketAvailable);
}

TEST_F(StyleTTS2Store, BrokenBundlesAndOfflineFailures) {
    // The ref encoder's model.json is corrupted; loading fails as corruptedModel naming that
    // bundle, and bert, loaded earlier, stays usable.
    fixtures::writeStoreFolder(folder);
    platform::fs::writeFile(folder / "ref_encoder_fp16.mlmodelc" / "model.json", "{broken");
    StyleTTS2ModelStore broken(models, MLComputeUnits::all);
    const auto error = caughtError<StyleTTS2Error>([&] { broken.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::corruptedModel);
    EXPECT_EQ(error->detail(), "ref_encoder_fp16.mlmodelc");
    EXPECT_NO_THROW(broken.bert());  // bundles before the failure stay loaded

    const fs::path empty = temp.path() / "empty";
    // Offline with an empty folder, loading and fetching bucket 64 both fail as downloadFailed
    // without any hub request; rfind(prefix, 0) == 0 checks that the detail starts with the bucket
    // prefix.
    sonavex::testing::OfflineModeScope offline(true);
    StyleTTS2ModelStore store(empty, MLComputeUnits::all);
    expectError<StyleTTS2Error>([&] { store.loadIfNeeded(); }, Kind::downloadFailed);
    const auto bucket = caughtError<StyleTTS2Error>([&] { StyleTTS2ResourceDownloader::ensureBucket(64, empty); });
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->kind(), Kind::downloadFailed);
    EXPECT_EQ(bucket->detail().rfind("bucket T=64 \xE2\x80\x94 ", 0), 0u) << bucket->detail();
    EXPECT_EQ(hub.countRequests(""), 0u);
}

TEST_F(StyleTTS2Store, G2PFollowsTheDirectoryWhileTheLexiconStaysInTheDefaultCache) {
    // G2P assets land under the given directory's kokoro folder, and a second call with them
    // present sends no request.
    publishKokoro();
    const fs::path custom = temp.path() / "custom";
    StyleTTS2ResourceDownloader::ensureG2PAssets(custom);
    EXPECT_TRUE(fs::exists(custom / "kokoro" / "g2p_vocab.json"));
    EXPECT_TRUE(fs::exists(custom / "kokoro" / "G2PEncoder.mlmodelc"));
    hub.clearRequests();
    StyleTTS2ResourceDownloader::ensureG2PAssets(custom);
    EXPECT_EQ(hub.countRequests(""), 0u);

    // The lexicon goes to the default cache's sonavex/Models/kokoro rather than the custom
    // directory, fetched with exactly one request.
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    EXPECT_EQ(lexiconFolder, cacheHome / "sonavex" / "Models" / "kokoro");
    EXPECT_EQ(read(lexiconFolder / "us_lexicon_cache.json"), "{}");
    EXPECT_EQ(hub.countRequests("/resolve/main/us_lexicon_cache.json"), 1u);

    // With the file gone from both hub and disk, the fetch fails as downloadFailed and the detail
    // begins with the file name.
    hub.removeFile(Repo(Repo::kokoro).remotePath(), "us_lexicon_cache.json");
    fs::remove(lexiconFolder / "us_lexicon_cache.json");
    const auto missing = caughtError<StyleTTS2Error>([&] { StyleTTS2ResourceDownloader::ensureLexiconCache(); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), Kind::downloadFailed);
    EXPECT_EQ(missing->detail().rfind("us_lexicon_cache.json: ", 0), 0u) << missing->detail();
}
