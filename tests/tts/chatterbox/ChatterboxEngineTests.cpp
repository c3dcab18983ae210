// Whole syntheses over the synthetic model folder: offline from a complete folder, and from the loopback hub
// (what the loader fetches, re-fetches after damage, and refuses). Each synthesis holds about half a gigabyte of
// key/value state, so this program runs alone (RESOURCE_LOCK).
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/ml/ModelError.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/chatterbox/SyntheticChatterbox.hpp"
#include "tests/support/chatterbox/ServedFolderTest.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::Chatterbox;
using testing::caughtError;
using testing::OfflineModeScope;
using Synthetic = testsupport::SyntheticChatterbox;
using Kind = ChatterboxError::Kind;

class ChatterboxEngineTest : public testsupport::ServedFolderTest {
protected:
    ChatterboxEngineTest() : ServedFolderTest("chatterbox-multilingual", Repo::chatterbox, Synthetic::writeFolder) {}
    void SetUp() override {
        Synthetic::registerKernels();
        Synthetic::setScript(Synthetic::defaultScript());
        ServedFolderTest::SetUp();
    }
};

std::vector<int> range(int first, size_t count) {
    std::vector<int> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = first + static_cast<int>(i);
    return out;
}

TEST_F(ChatterboxEngineTest, OfflineSynthesisIsSeededAndShaped) {
    Synthetic::writeFolder(folder());
    OfflineModeScope offline(true);
    ChatterboxManager manager;
    const auto audio = manager.synthesize("hello world", "EN", 7);
    EXPECT_EQ(audio.sampleRate, 24000);
    const auto record = Synthetic::record();

    // "Hello world." framed by the start and stop ids.
    const auto tokenizer = ChatterboxTokenizer::fromJson(Synthetic::tokenizerJson());
    std::vector<int> expectedIds{255};
    for (auto id : tokenizer.encode("Hello world.", "en")) expectedIds.push_back(static_cast<int>(id));
    expectedIds.push_back(0);
    EXPECT_EQ(record.textIds, expectedIds);
    EXPECT_EQ(record.prefillLength, 34 + 11 + 2);

    // Guidance picks the scripted tokens over the decoys; the walking alignment completes at step 8 and the long
    // tail forces the stop token at step 14, so fourteen speech tokens reach the flow, each fed back once.
    const size_t N = record.flowTokens.size();
    EXPECT_EQ(record.flowTokens, range(100, 14));
    EXPECT_EQ(record.fedTokens, record.flowTokens);
    EXPECT_EQ(record.decodeCalls, static_cast<int>(N));
    EXPECT_EQ(record.tokenLen, 10 + static_cast<int64_t>(N));

    // 960 samples per token; silent start, fade, then the vocoder's frames of the generated tokens only (the
    // prompt's frames were removed: the first generated token starts the audio).
    ASSERT_EQ(audio.samples.size(), 960 * N);
    for (int s = 0; s < 480; ++s) ASSERT_EQ(audio.samples[s], 0.0f) << s;
    for (size_t s = 960; s < audio.samples.size(); ++s)
        ASSERT_NEAR(audio.samples[s], static_cast<float>(record.flowTokens[s / 960]), 0.01f) << s;
    EXPECT_LT(audio.samples[500], 10.0f);
    EXPECT_GT(audio.samples[900], 90.0f);

    // The same seed repeats the run bit for bit; another seed changes the noise.
    const auto again = manager.synthesize("hello world", "en", 7);
    ASSERT_EQ(again.samples.size(), audio.samples.size());
    EXPECT_EQ(std::memcmp(again.samples.data(), audio.samples.data(), audio.samples.size() * sizeof(float)), 0);
    const auto other = manager.synthesize("hello world", "en", 8);
    ASSERT_EQ(other.samples.size(), audio.samples.size());
    EXPECT_NE(std::memcmp(other.samples.data(), audio.samples.data(), audio.samples.size() * sizeof(float)), 0);
    EXPECT_NE(Synthetic::record().phases, record.phases);

    // Without guidance the conditional logits alone pick the decoys.
    ChatterboxSamplingOptions unguided;
    unguided.cfgWeight = 0;
    manager.synthesize("hello world", "en", 7, unguided);
    EXPECT_EQ(Synthetic::record().flowTokens, range(100 + Synthetic::decoyOffset, 14));

    // Only the 18 supported codes, lower-cased first.
    if (auto e = caughtError<ChatterboxError>([&] { manager.synthesize("hello", "ZH", 7); })) {
        EXPECT_EQ(e->kind(), Kind::unsupportedLanguage);
        EXPECT_EQ(e->detail(), "zh");
    }
}

TEST_F(ChatterboxEngineTest, PrefillWindowAndDecodeBudget) {
    Synthetic::writeFolder(folder());
    OfflineModeScope offline(true);
    ChatterboxManager manager;
    manager.initialize();
    // "A" + 215 × "a" + "." gives n = 1 + 1 + 216 + 1 + 1 = 220 ids, L = 34 + 220 + 2 = 256.
    EXPECT_NO_THROW(manager.synthesize(std::string(216, 'a'), "en", 1));
    EXPECT_EQ(Synthetic::record().prefillLength, 256);
    if (auto e = caughtError<ChatterboxError>([&] { manager.synthesize(std::string(217, 'a'), "en", 1); })) {
        EXPECT_EQ(e->kind(), Kind::textTooLong);
        EXPECT_EQ(e->description(), "Text tokenizes to 221 BPE tokens but the usable budget is 220 (the prefill "
                                    "window minus the voice's conditioning); split the text");
    }

    // An alignment that never leaves the first text position keeps the stop token suppressed: the loop samples
    // min(1023 - L, 1000) tokens (L = 47), makes one decode prediction per token, and the flow bucket refuses them.
    auto script = Synthetic::defaultScript();
    script.alignment = Synthetic::Alignment::hold;
    Synthetic::setScript(script);
    if (auto e = caughtError<ChatterboxError>([&] { manager.synthesize("hello world", "en", 1); })) {
        EXPECT_EQ(e->kind(), Kind::generationTooLong);
        EXPECT_EQ(e->tokens(), 1023 - 47);
        EXPECT_EQ(e->max(), 490);
    }
    EXPECT_EQ(Synthetic::record().decodeCalls, 1023 - 47);
    EXPECT_EQ(Synthetic::record().fedTokens, range(100, 1023 - 47));
    {
        // With four conditioning rows L = 17, and the budget is capped at 1000 tokens.
        ChatterboxManager shortVoice;
        Synthetic::setScript(script);
        platform::fs::writeFile(file(Names::defaultVoiceFile), Synthetic::safetensors(Synthetic::voiceTensors(4)));
        if (auto e = caughtError<ChatterboxError>([&] { shortVoice.synthesize("hello world", "en", 1); })) {
            EXPECT_EQ(e->kind(), Kind::generationTooLong);
            EXPECT_EQ(e->tokens(), 1000);
        }
        EXPECT_EQ(Synthetic::record().prefillLength, 17);
        EXPECT_EQ(Synthetic::record().decodeCalls, 1000);
        platform::fs::writeFile(file(Names::defaultVoiceFile), Synthetic::safetensors(Synthetic::voiceTensors()));
    }

    // A stop token drawn first leaves nothing to speak (a text of five ids never suppresses it); the manager stays
    // loaded and the next run succeeds.
    script.tokens.clear();
    Synthetic::setScript(script);
    testing::expectError<ChatterboxError>([&] { manager.synthesize("a", "en", 1); }, Kind::processingFailed,
                                          "Chatterbox synthesis failed: no speech tokens generated");
    EXPECT_EQ(Synthetic::record().decodeCalls, 0);
    EXPECT_TRUE(manager.isLoaded());
    Synthetic::setScript(Synthetic::defaultScript());
    EXPECT_FALSE(manager.synthesize("hello world", "en", 1).samples.empty());
}

TEST_F(ChatterboxEngineTest, ShortOrMissingModelOutputsAreRefused) {
    Synthetic::writeFolder(folder());
    OfflineModeScope offline(true);
    ChatterboxManager manager;
    const struct {
        std::string drop;
        int64_t kvElements;
        std::string detail;
    } cases[] = {
        {"kv_v", 0, "prefill outputs missing"},
        {"align_attn", 0, "prefill outputs missing"},
        {"", 1000, "kv_k holds 1000 values, expected at least 62914560"},
        {"", 29 * 2097152 + 5, "kv_k holds 60817413 values, expected at least 62914560"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        auto script = Synthetic::defaultScript();
        script.dropPrefillOutput = c.drop;
        script.kvElements = c.kvElements;
        Synthetic::setScript(script);
        testing::expectError<ChatterboxError>([&] { manager.synthesize("hello world", "en", 1); },
                                              Kind::processingFailed, "Chatterbox synthesis failed: " + c.detail);
        EXPECT_EQ(Synthetic::record().decodeCalls, 0);
    }
}

TEST_F(ChatterboxEngineTest, CompleteFolderNeedsNoNetwork) {
    publish();
    Synthetic::writeFolder(folder());
    const ChatterboxModels loaded = ChatterboxModels::load(models());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(loaded.repoDir, folder());
    for (const auto& model : {loaded.prefill, loaded.decode, loaded.flow, loaded.vocoder})
        EXPECT_EQ(model->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(loaded.voice->condEmb.rows, 34);
    {
        OfflineModeScope offline(true);
        EXPECT_NO_THROW(ChatterboxModels::load(models()));
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ChatterboxEngineTest, EmptyCacheDownloadsEverythingWithProgress) {
    publish();
    ChatterboxManager manager;
    std::vector<double> fractions;
    manager.initialize([&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_FALSE(fractions.empty());
    for (const auto& name : Names::requiredModels()) EXPECT_TRUE(fs::exists(folder() / name)) << name;
    for (const auto aux : Names::auxFiles) EXPECT_TRUE(fs::exists(file(aux))) << aux;
    // A second initialize loads nothing more.
    hub.clearRequests();
    manager.initialize();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(manager.synthesize("hi", "de", 3).sampleRate, 24000);
}

TEST_F(ChatterboxEngineTest, MissingTokenizerIsFetchedAlone) {
    publish();
    Synthetic::writeFolder(folder());
    fs::remove(file(Names::tokenizerFile));
    ChatterboxModels::load(models());
    EXPECT_TRUE(fs::exists(file(Names::tokenizerFile)));
    EXPECT_EQ(hub.countRequests("/resolve/"), 1u);
    EXPECT_EQ(hub.countRequests(std::string(Names::tokenizerFile)), 1u);
}

TEST_F(ChatterboxEngineTest, DamagedTablesAreFetchedOnceMoreUnlessOffline) {
    publish();
    Synthetic::writeFolder(folder());
    const std::string bytes = platform::fs::readFile(file(Names::tablesFile));
    platform::fs::writeFile(file(Names::tablesFile), bytes.substr(0, 100));
    {
        OfflineModeScope offline(true);
        if (auto e = caughtError<ChatterboxError>([&] { ChatterboxModels::load(models()); })) {
            EXPECT_EQ(e->kind(), Kind::malformedAsset);
            EXPECT_EQ(e->detail(), "tables.safetensors: bad JSON header");
        }
        EXPECT_EQ(platform::fs::fileSize(file(Names::tablesFile)), 100u);
        EXPECT_TRUE(hub.requests().empty());
    }
    const ChatterboxModels loaded = ChatterboxModels::load(models());
    EXPECT_EQ(loaded.tables->speechEmb.rows, 8194);
    EXPECT_EQ(platform::fs::fileSize(file(Names::tablesFile)), bytes.size());
    // All three auxiliary files were deleted and fetched once each; the bundles were never touched.
    EXPECT_EQ(hub.countRequests("/resolve/"), 3u);
    for (const auto aux : Names::auxFiles) EXPECT_EQ(hub.countRequests(std::string(aux)), 1u) << aux;
}

TEST_F(ChatterboxEngineTest, RefusedFetchWritesNothing) {
    publish();
    hub.removeFile(remote(), std::string(Names::tablesFile));
    Synthetic::writeFolder(folder());
    fs::remove(file(Names::tablesFile));
    testing::expectErrorDescription<AssetDownloader::Error>(
        [&] { ChatterboxModels::load(models()); },
        "Unexpected response (status 404) while downloading chatterbox tables/tables.safetensors");
    EXPECT_FALSE(fs::exists(file(Names::tablesFile)));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder() / "tables")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"voice-default.safetensors"});
}

TEST_F(ChatterboxEngineTest, DamagedBundleIsReportedNotReplaced) {
    publish();
    Synthetic::writeFolder(folder());
    const fs::path manifest = folder() / std::string(Names::flowFile) / "model.json";
    platform::fs::writeFile(manifest, "{}");
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(ChatterboxModels::load(models()), platform::MLModelError);
    EXPECT_EQ(platform::fs::readFile(manifest), "{}");
    EXPECT_TRUE(hub.requests().empty());
    ChatterboxManager manager;
    EXPECT_THROW(manager.initialize(), platform::MLModelError);
    EXPECT_FALSE(manager.isLoaded());
}

}  // namespace
}  // namespace sonavex
