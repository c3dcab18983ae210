// Warble: variants, constants, errors, symbols, frame buckets, synthesis arithmetic and the engine over a loopback hub.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/tts/styletts2/WarbleConstants.hpp"
#include "Sonavex/tts/styletts2/WarbleManager.hpp"
#include "Sonavex/tts/styletts2/WarbleModelStore.hpp"
#include "Sonavex/tts/styletts2/WarbleSymbols.hpp"
#include "Sonavex/tts/styletts2/WarbleSynthesizer.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/styletts2/WarbleFixtures.hpp"
#include "tests/support/tts/G2PScriptedModels.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
namespace warbleFixtures = sonavex::testsupport::warble;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using WarbleKind = WarbleError::Kind;
using platform::MLComputeUnits;

TEST(WarbleTables, VariantsConstantsAndErrors) {
    // Raw values match case-sensitively: "Nano" and the empty string give no variant.
    EXPECT_EQ(WarbleVariant::fromRawValue("micro"), WarbleVariant(WarbleVariant::micro));
    EXPECT_EQ(WarbleVariant::fromRawValue("nano"), WarbleVariant(WarbleVariant::nano));
    EXPECT_FALSE(WarbleVariant::fromRawValue("Nano"));
    EXPECT_FALSE(WarbleVariant::fromRawValue(""));
    EXPECT_EQ(WarbleConstants::interChannels(WarbleVariant::micro), 192);
    EXPECT_EQ(WarbleConstants::interChannels(WarbleVariant::nano), 128);
    EXPECT_EQ(WarbleConstants::maxFrames, 2048);
    EXPECT_TRUE(std::is_sorted(WarbleConstants::frameBuckets.begin(), WarbleConstants::frameBuckets.end()));
    // The edge fade spans 120 samples at the sample rate. The ramp checks further down depend on
    // that figure.
    EXPECT_EQ(WarbleConstants::edgeFadeMs * WarbleConstants::sampleRate / 1000.0, 120.0);

    // The overflow text includes both the predicted frame count and the largest bucket.
    EXPECT_EQ(WarbleError::durationOverflow(2049, 2048).description(),
              "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.");
    EXPECT_EQ(WarbleError::corruptedModel("encoder.mlmodelc", "bad").description(),
              "Warble model encoder.mlmodelc failed to load: bad");
    EXPECT_EQ(WarbleError::notInitialized().description(), "Warble backend is not initialized; call initialize() first.");
    EXPECT_EQ(WarbleError::inputProcessingFailed("x").description(), "Warble input processing failed: x");
    EXPECT_EQ(WarbleError::predictionFailed("x").description(), "Warble prediction failed: x");
}

TEST(WarbleTables, SymbolsWalkScalars) {
    // Unlike the StyleTTS2 table, U+0329 is a symbol of its own here, at index 175.
    ASSERT_EQ(WarbleSymbols::symbols().size(), 178u);
    EXPECT_EQ(WarbleSymbols::symbols()[175], U'\u0329');
    // The text is walked one scalar at a time: an apostrophe followed by U+0329 gives two ids
    // (176, 175). A cedilla after c is dropped, leaving c's id. Digits and tabs give nothing,
    // while a space maps to 16 and a comma to 3.
    const std::vector<std::pair<std::string, std::vector<int32_t>>> cases{
        {"hi", {50, 51}},
        {"\xCB\x88" "a\xC9\xAA", {156, 43, 102}},
        {"a'b", {43, 176, 44}},
        {"a1b", {43, 44}},
        {"a'\xCC\xA9", {43, 176, 175}},
        {"c\xCC\xA7", {45}},  // no canonical composition: the cedilla is no symbol of its own
        {"a, b", {43, 3, 16, 44}},
        {"", {}},
        {"\t12", {}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(WarbleSymbols::sequence(text), ids) << text;
    // A 0 goes before, between and after the ids, so n ids give 2n + 1 values. An empty input
    // gives a single 0.
    EXPECT_EQ(WarbleSymbols::intersperse({50, 51}), (std::vector<int32_t>{0, 50, 0, 51, 0}));
    EXPECT_EQ(WarbleSymbols::intersperse({}), std::vector<int32_t>{0});
}

namespace {

// Shared nano chain. The fixture folder is written with 128 channels, matching `interChannels` for
// nano, then loaded on CPU only. As with `Chain`, `temp` is destroyed after the store.
struct WarbleChain {
    platform::fs::TemporaryDirectory temp{"warble-chain"};
    std::shared_ptr<WarbleModelStore> store;
    std::unique_ptr<WarbleSynthesizer> synthesizer;
    WarbleChain() {
        warbleFixtures::writeVariantFolder(temp.path() / Repo(Repo::warbleNano).folderName(), 128);
        store = std::make_shared<WarbleModelStore>(WarbleVariant::nano, temp.path(), MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        synthesizer = std::make_unique<WarbleSynthesizer>(store, WarbleVariant::nano);
    }
};

WarbleChain& warbleChain() {
    static WarbleChain c;
    return c;
}

// The mask sum equals the total number of predicted frames, because the padding up to the bucket
// adds zeros.
float maskSum() {
    float sum = 0;
    for (float v : warbleFixtures::lastYMask()) sum += v;
    return sum;
}

// Sets the fixture's per-token frame counts for one block and clears them when the block ends, so
// later calls see the fixture's default durations.
struct FramesScope {
    explicit FramesScope(std::vector<float> frames) { warbleFixtures::setTokenFrames(std::move(frames)); }
    ~FramesScope() { warbleFixtures::setTokenFrames({}); }
};

}  // namespace

TEST(WarbleSynthesis, AudioFollowsThePriorCutFadedAndClamped) {
    // Three tokens of two frames each make 6 frames. The smallest bucket that fits is 256 frames,
    // and the audio is cut back to 6 × 256 samples.
    const auto audio = warbleChain().synthesizer->synthesize({0, 50, 0}, 0.0f, 1.0f, 1);
    ASSERT_EQ(audio.size(), 6u * 256);  // three tokens of two frames, cut from the 256-frame bucket
    EXPECT_EQ(warbleFixtures::lastYMask().size(), 256u);
    EXPECT_EQ(audio[700], 0.05f);       // frames 2 and 3 hold token 50's mean
    // Blank tokens have a mean of 0. Sample 0 is also at the faded edge.
    EXPECT_EQ(audio[200], 0.0f);
    EXPECT_EQ(audio[0], 0.0f);
    // A loud prior is clamped.
    const auto loud = warbleChain().synthesizer->synthesize({0, 5000, 0}, 0.0f, 1.0f, 1);
    // A token mean of 5000 comes out at 1.0 in the middle of the audio.
    EXPECT_EQ(loud[700], 1.0f);

    std::vector<float> three{1, 1, 1};
    // With only three samples, the fades from both ends leave only the middle sample untouched.
    WarbleSynthesizer::edgeFade(three);
    EXPECT_EQ(three, (std::vector<float>{0, 1, 0}));
    std::vector<float> ramp(1000, 1.0f);
    WarbleSynthesizer::edgeFade(ramp);
    // Sample 60 is halfway up the 120-sample ramp, so it reads 0.5. Sample 939 mirrors it from the
    // end (999 − 60), and from sample 120 on the value is fully 1.
    EXPECT_FLOAT_EQ(ramp[60], 0.5f);
    EXPECT_FLOAT_EQ(ramp[939], 0.5f);
    EXPECT_EQ(ramp[120], 1.0f);
}

TEST(WarbleSynthesis, TokenLimitsBucketsAndSpeed) {
    {
        FramesScope frames({1});
        // 512 tokens of one frame each is the top of the allowed 1 to 512 range and picks the
        // 512-frame bucket.
        EXPECT_NO_THROW(warbleChain().synthesizer->synthesize(std::vector<int32_t>(512, 43), 0.0f, 1.0f, 1));
        EXPECT_EQ(warbleFixtures::lastYMask().size(), 512u);
    }
    expectError<WarbleError>([] { warbleChain().synthesizer->synthesize(std::vector<int32_t>(513, 43), 0.0f, 1.0f, 1); },
                             WarbleKind::inputProcessingFailed, "Warble input processing failed: token count 513 out of range (1...512)");
    expectError<WarbleError>([] { warbleChain().synthesizer->synthesize({}, 0.0f, 1.0f, 1); }, WarbleKind::inputProcessingFailed);

    // Each pair is a total frame count and the bucket it must pick. 257 moves up to 384, and
    // anything from 1025 to 2048 lands in 2048.
    const std::vector<std::pair<float, size_t>> buckets{{256, 256}, {257, 384}, {1025, 2048}, {2048, 2048}};
    for (const auto& [total, bucket] : buckets) {
        FramesScope frames({total});
        warbleChain().synthesizer->synthesize({43}, 0.0f, 1.0f, 1);
        EXPECT_EQ(warbleFixtures::lastYMask().size(), bucket) << total;
        EXPECT_EQ(maskSum(), total) << total;
    }
    {
        // One frame past the largest bucket is refused, and the error carries the frame count.
        FramesScope frames({2049});
        const auto error = caughtError<WarbleError>([] { warbleChain().synthesizer->synthesize({43}, 0.0f, 1.0f, 1); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), WarbleKind::durationOverflow);
        EXPECT_EQ(error->frames(), 2049);
    }
    {
        FramesScope frames({3});
        warbleChain().synthesizer->synthesize({43, 44}, 0.0f, 2.0f, 1);
        // With 3 frames at speed 2, 3 / 2 = 1.5 rounds up to 2 per token, so two tokens give 4. At
        // speed 0.5 each token takes 6, giving 12.
        EXPECT_EQ(maskSum(), 4.0f);  // ceil(1.5) each
        warbleChain().synthesizer->synthesize({43, 44}, 0.0f, 0.5f, 1);
        EXPECT_EQ(maskSum(), 12.0f);
        // Speed 0 makes every duration infinite, NaN speed makes it not a number: neither reaches an integer.
        expectError<WarbleError>([] { warbleChain().synthesizer->synthesize({43}, 0.0f, 0.0f, 1); }, WarbleKind::durationOverflow);
        expectError<WarbleError>([] { warbleChain().synthesizer->synthesize({43}, 0.0f, std::nanf(""), 1); },
                                 WarbleKind::inputProcessingFailed);
    }
    {
        // Zero frames for every token is refused with its own message rather than producing empty
        // audio.
        FramesScope frames({0});
        expectError<WarbleError>([] { warbleChain().synthesizer->synthesize({43}, 0.0f, 1.0f, 1); },
                                 WarbleKind::inputProcessingFailed, "Warble input processing failed: predicted zero total duration");
    }
}

TEST(WarbleSynthesis, SeededNoise) {
    const std::vector<int32_t> ids{0, 43, 0, 44, 0};
    const auto zero = warbleChain().synthesizer->synthesize(ids, 0.667f, 1.0f, 0);
    const auto zeroLatent = warbleFixtures::lastLatent();
    // Seed 0 gives the same audio as this constant.
    EXPECT_EQ(warbleChain().synthesizer->synthesize(ids, 0.667f, 1.0f, 0x9e3779b97f4a7c15ULL), zero);
    EXPECT_NE(warbleChain().synthesizer->synthesize(ids, 0.667f, 1.0f, 5), zero);
    // With a noise weight of 0 the seed has no effect, so seeds 5 and 6 give identical audio.
    EXPECT_EQ(warbleChain().synthesizer->synthesize(ids, 0.0f, 1.0f, 5), warbleChain().synthesizer->synthesize(ids, 0.0f, 1.0f, 6));

    // The latent's first values: channel innermost, one Gaussian pair per two values, scaled by the noise weight.
    WarbleNoise noise(0x9e3779b97f4a7c15ULL);
    const float first = noise.nextGaussian(), second = noise.nextGaussian();
    // Frame 0 is a blank token with mean 0, so the latent is the noise times 0.667. Successive
    // draws sit 256 values apart, one bucket length, going from channel 0 to channel 1.
    EXPECT_FLOAT_EQ(zeroLatent[0], 0.667f * first);              // channel 0, frame 0 (blank: mean 0)
    EXPECT_FLOAT_EQ(zeroLatent[256], 0.667f * second);           // channel 1, frame 0 (bucket 256)
}

namespace {

// The G2P vocabulary used by the fixture: z is grapheme 13, phoneme id 14 is ɛ, and begin, end and
// unknown are 1, 2 and 3.
const char* warbleVocabJson = R"({"grapheme_to_id": {"z": 13}, "id_to_phoneme": {"14": "ɛ"},
  "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})";

// Publishes the nano fixture folder and a lexicon cache (which maps "yes" to j ɛ s) on the
// loopback hub. The G2P vocabulary and bundles are placed in the default cache under
// `XDG_CACHE_HOME`, and CI is unset for the test's duration.
class WarbleEngine : public sonavex::testing::HubTest {
protected:
    WarbleEngine() {
        warbleFixtures::writeVariantFolder(published / "nano", 128);
        hub.addTree(Repo(Repo::warbleNano).remotePath(), published);
        write(kokoroPublished / "us_lexicon_cache.json", R"({"lower": {"yes": ["j", "ɛ", "s"]}, "caseSensitive": {}})");
        hub.addTree(Repo(Repo::kokoro).remotePath(), kokoroPublished);
        platform::fs::createDirectories(defaultKokoro);
        write(defaultKokoro / "g2p_vocab.json", warbleVocabJson);
        testsupport::registerG2PKernels();
        testsupport::G2PScript script;
        // The scripted G2P maps the id sequence begin, z, z, end to the single phoneme id 14 (ɛ),
        // which is how "zz" becomes speakable.
        script.table = {{{1, 13, 13, 2}, {14}}};
        testsupport::writeEnglishG2PBundles(defaultKokoro, script);
    }
    fs::path published = temp.path() / "published";
    fs::path kokoroPublished = temp.path() / "kokoro-published";
    fs::path cacheHome = temp.path() / "cache";
    fs::path defaultKokoro = cacheHome / "sonavex" / "Models" / "kokoro";
    platform::env::ScopedEnv cache{"XDG_CACHE_HOME", cacheHome.string()};
    platform::env::ScopedEnv ci{"CI", std::nullopt};
};

}  // namespace

TEST_F(WarbleEngine, DownloadsChunksPausesAndSeeds) {
    // Noise weight 0.667 and speed 1. These match the arguments the expected audio is built with
    // further down.
    WarbleManager manager(WarbleVariant::nano, models, MLComputeUnits::cpuOnly, 0.667f, 1.0f);
    EXPECT_FALSE(manager.isAvailable());
    expectError<WarbleError>([&] { manager.synthesizeIpa("a", 1); }, WarbleKind::notInitialized);
    expectError<WarbleError>([&] { manager.synthesize("yes", 1); }, WarbleKind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    const fs::path folder = models / Repo(Repo::warbleNano).folderName();
    // Initialization fetches the variant folder, including the largest bucket's model.
    EXPECT_TRUE(fs::exists(folder / "synthesizer_f2048.mlmodelc"));
    EXPECT_FALSE(fs::exists(models / "kokoro"));  // G2P files stay in the default cache the shared model reads
    // The G2P files are already in the default cache, so no G2P request reaches the hub.
    EXPECT_EQ(hub.countRequests("G2P"), 0u);

    // Two chunks, the first ending in a comma: its audio, 2160 zeros, then the second seeded with seed + 1.
    const std::string first = std::string(200, 'a') + ",", second(100, 'b');
    WarbleSynthesizer direct(std::make_shared<WarbleModelStore>(WarbleVariant::nano, models, MLComputeUnits::cpuOnly),
                             WarbleVariant::nano);
    const auto audio = manager.synthesizeIpa(first + " " + second, 41);
    // Builds the expected manager output: the first chunk's audio, 2160 zeros of pause after its
    // comma, then the second chunk with the next seed.
    auto expected = [&](uint64_t seed, uint64_t nextSeed) {
        std::vector<float> out;
        auto a = direct.synthesize(WarbleSymbols::intersperse(WarbleSymbols::sequence(first)), 0.667f, 1.0f, seed);
        out.insert(out.end(), a.begin(), a.end());
        out.insert(out.end(), 2160, 0.0f);
        auto b = direct.synthesize(WarbleSymbols::intersperse(WarbleSymbols::sequence(second)), 0.667f, 1.0f, nextSeed);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    // A store that has not loaded gives no encoder; the comparison uses a loaded one.
    EXPECT_THROW(direct.synthesize({0}, 0.0f, 1.0f, 1), WarbleError);
    auto store = std::make_shared<WarbleModelStore>(WarbleVariant::nano, models, MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    direct = WarbleSynthesizer(store, WarbleVariant::nano);
    EXPECT_EQ(audio, expected(41, 42));
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    // The largest seed plus one wraps to 0, and seed 0 uses this constant, so the second chunk's
    // seed is given as the constant.
    EXPECT_EQ(manager.synthesizeIpa(first + " " + second, top), expected(top, 0x9e3779b97f4a7c15ULL));

    // Pause lengths in samples follow the chunk's last non-whitespace character. An ellipsis, a
    // dash and the empty chunk all take the shortest pause, 1920.
    const std::vector<std::pair<std::string, int64_t>> pauses{{"a?", 6720}, {"a!", 5760}, {"a. ", 5280}, {"a;", 3840},
                                                              {"a:", 3120}, {"a,\t", 2160}, {"a\xE2\x80\xA6", 1920},
                                                              {"a\xE2\x80\x94", 1920}, {"", 1920}};
    for (const auto& [chunk, samples] : pauses) EXPECT_EQ(WarbleManager::pauseSamples(chunk), samples) << chunk;

    // Whitespace alone fails the speakable check. Digits pass that check, but sequence drops them,
    // so the run ends with the separate "no audio" error.
    expectError<WarbleError>([&] { manager.synthesizeIpa("   ", 1); }, WarbleKind::inputProcessingFailed,
                             "Warble input processing failed: no speakable phonemes in input");
    expectError<WarbleError>([&] { manager.synthesizeIpa("123", 1); }, WarbleKind::inputProcessingFailed,
                             "Warble input processing failed: synthesis produced no audio");
    // "yes" comes from the lexicon and "zz" from the scripted G2P, so the text path produces
    // audio.
    EXPECT_FALSE(manager.synthesize("yes zz", 3).empty());
    expectError<WarbleError>([&] { manager.synthesize("   ", 1); }, WarbleKind::inputProcessingFailed);

    // A second `initialize` on present files makes no hub requests at all.
    hub.clearRequests();
    manager.initialize();
    EXPECT_EQ(hub.countRequests(""), 0u);
    // After `cleanup`, synthesis is refused until `initialize` runs again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectError<WarbleError>([&] { manager.synthesizeIpa("a", 1); }, WarbleKind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(WarbleEngine, MissingBucketFileAndOfflineMode) {
    const fs::path folder = models / Repo(Repo::warbleNano).folderName();
    warbleFixtures::writeVariantFolder(folder, 128);
    ASSERT_TRUE(fs::exists(folder / "encoder.mlmodelc")) << folder;
    // Only one bucket model is removed, so loading has to fetch exactly that file.
    fs::remove_all(folder / "synthesizer_f640.mlmodelc");
    {
        sonavex::testing::OfflineModeScope offline(true);
        WarbleModelStore store(WarbleVariant::nano, models, MLComputeUnits::cpuOnly);
        // Offline mode stops the missing file from being fetched, so loading fails. The failed
        // store then gives no encoder.
        expectError<WarbleError>([&] { store.loadIfNeeded(); }, WarbleKind::downloadFailed);
        expectError<WarbleError>([&] { store.encoder(); }, WarbleKind::notInitialized);
    }
    WarbleModelStore store(WarbleVariant::nano, models, MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    EXPECT_GT(hub.countRequests("synthesizer_f640.mlmodelc"), 0u);
    // `synthesizer(n)` returns the model and its bucket's frame count for the smallest bucket of
    // at least n frames. 257 maps to 384 and 1025 to 2048, and 600 shares the 640 model.
    EXPECT_EQ(store.synthesizer(257).second, 384);
    EXPECT_EQ(store.synthesizer(1025).second, 2048);
    EXPECT_EQ(store.synthesizer(600).first, store.synthesizer(640).first);
    expectError<WarbleError>([&] { store.synthesizer(2049); }, WarbleKind::durationOverflow);
    WarbleModelStore unloaded(WarbleVariant::nano, models, MLComputeUnits::cpuOnly);
    // A store that has not loaded refuses bucket lookups rather than reporting overflow.
    expectError<WarbleError>([&] { unloaded.synthesizer(10); }, WarbleKind::notInitialized);
}
