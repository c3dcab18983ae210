// The Supertonic-3 model store and downloads (loopback hub), the synthesis chain and the manager, on a synthetic
// repository whose kernels check their inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Manager.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3ModelStore.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Synthesizer.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/supertonic3/SyntheticSupertonic.hpp"

using namespace sonavex;
namespace fix = sonavex::testing::supertonic3;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using Kind = Supertonic3Error::Kind;
using VE = Supertonic3VectorEstimator;
using Q = Supertonic3Quantization;
using platform::MLComputeUnits;

namespace {

// A fixed uniform source: the noise is the same on every call.
Supertonic3UniformSource fixedSource() {
    auto state = std::make_shared<uint32_t>(1);
    return [state] {
        *state = *state * 1664525u + 1013904223u;
        return static_cast<float>(*state >> 8) / 16777216.0f;
    };
}

class Supertonic3Engine : public sonavex::testing::HubTest {
protected:
    Supertonic3Engine() {
        fix::resetScript();
        fix::writeSupertonicRepository(published);
        hub.addTree(Repo(Repo::supertonic3).remotePath(), published);
    }
    ~Supertonic3Engine() override { fix::resetScript(); }

    // The full repository copied into the models root, so nothing needs the hub.
    void installLocally() { fix::writeSupertonicRepository(folder); }

    std::filesystem::path published = temp.path() / "published";
    std::filesystem::path root = temp.path() / "root";
    std::filesystem::path folder = root / "supertonic-3";
    platform::env::ScopedEnv cache{"XDG_CACHE_HOME", (temp.path() / "cache").string()};
};

}  // namespace

TEST_F(Supertonic3Engine, DownloadsWhatIsMissingAndVoicesOneByOne) {
    // Nothing present: the ane-int4 files arrive; then a complete folder asks nothing.
    const auto got = Supertonic3ResourceDownloader::ensureModels(root, std::string("ane-int4"));
    EXPECT_EQ(got, folder);
    EXPECT_TRUE(platform::fs::exists(folder / "VectorEstimatorVariants" / "VectorEstimator_L256_int4.mlmodelc"));
    EXPECT_FALSE(platform::fs::exists(folder / "VectorEstimatorVariants" / "VectorEstimator_L256_int8.mlmodelc"));
    hub.clearRequests();
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(root, std::string("ane-int4")), folder);
    EXPECT_EQ(hub.countRequests(""), 0u);

    // Voices: only the asked-for file.
    const auto f3 = Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f3, root);
    EXPECT_EQ(f3, folder / "voice_styles" / "F3.json");
    EXPECT_FALSE(platform::fs::exists(folder / "voice_styles" / "F1.json"));
    EXPECT_EQ(hub.countRequests("F1.json"), 0u);
    hub.clearRequests();
    EXPECT_EQ(Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f3, root).name, "F3");
    EXPECT_EQ(hub.countRequests(""), 0u);
    // A voice the hub does not publish.
    expectError<Supertonic3Error>([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m4, root); },
                                  Kind::downloadFailed, "Supertonic3 download failed: voice M4 missing after download");
    {
        sonavex::testing::OfflineModeScope offline(true);
        expectError<Supertonic3Error>([&] { Supertonic3ResourceDownloader::ensureModels(root, std::string("dyn-int8")); },
                                      Kind::downloadFailed);
    }
    // With a caller directory nothing lands in the cache.
    EXPECT_FALSE(platform::fs::exists(temp.path() / "cache" / "sonavex"));
}

TEST_F(Supertonic3Engine, StoreBucketsUnitsAndConfiguration) {
    installLocally();
    Supertonic3ModelStore bucketed(root, MLComputeUnits::all, VE::aneBucketed(Q::int4));
    bucketed.loadIfNeeded();
    EXPECT_EQ(hub.countRequests(""), 0u);
    for (const auto& [length, bucket] : std::vector<std::pair<int64_t, int64_t>>{{0, 128}, {128, 128}, {129, 256}, {512, 512}}) {
        const auto choice = bucketed.vectorEstimator(length);
        EXPECT_EQ(choice.paddedLength, bucket) << length;
        EXPECT_EQ(choice.model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(choice.model->name(), "VectorEstimator_L" + std::to_string(bucket) + "_int4");
    }
    const auto error = caughtError<Supertonic3Error>([&] { bucketed.vectorEstimator(513); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::inferenceFailed);
    EXPECT_TRUE(std::string(error->what()).ends_with("; use a dynamic VectorEstimator"));

    Supertonic3ModelStore dynamic(root, MLComputeUnits::all, VE::dynamic(Q::int8));
    dynamic.loadIfNeeded();
    EXPECT_EQ(dynamic.vectorEstimator(700).paddedLength, 700);
    EXPECT_EQ(dynamic.vectorEstimator(700).model->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(dynamic.textEncoder()->configuration().computeUnits, MLComputeUnits::all);

    Supertonic3ModelStore cpu(root, MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
    cpu.loadIfNeeded();
    for (const auto& model : {cpu.textEncoder(), cpu.durationPredictor(), cpu.vocoder(), cpu.vectorEstimator(300).model})
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuOnly);

    // tts.json: absent or malformed keeps the defaults; after unload the configuration stays.
    platform::fs::writeFile(folder / "tts.json",
                            R"({"ae":{"sample_rate":24000,"base_chunk_size":256},"ttl":{"chunk_compress_factor":4,"latent_dim":32}})");
    Supertonic3ModelStore custom(root, MLComputeUnits::all, VE::fp16Dynamic());
    custom.loadIfNeeded();
    EXPECT_EQ(custom.config().ae.sampleRate, 24000);
    custom.unload();
    expectError<Supertonic3Error>([&] { custom.textEncoder(); }, Kind::notInitialized);
    EXPECT_EQ(custom.config().ttl.latentDim, 32);
    // A malformed tts.json keeps the defaults (the file is required, so it is never simply absent here).
    platform::fs::writeFile(folder / "tts.json", "{broken");
    Supertonic3ModelStore malformed(root, MLComputeUnits::all, VE::fp16Dynamic());
    malformed.loadIfNeeded();
    EXPECT_EQ(malformed.config(), Supertonic3Config::defaults());
    EXPECT_EQ(hub.countRequests(""), 0u);

    Supertonic3ModelStore fresh(root, MLComputeUnits::all, VE::aneBucketed(Q::int4));
    expectError<Supertonic3Error>([&] { fresh.vectorEstimator(100); }, Kind::notInitialized);
    expectError<Supertonic3Error>([&] { fresh.repoDir(); }, Kind::notInitialized);
}

TEST_F(Supertonic3Engine, ChainLengthsPaddingStepsAndTrim) {
    installLocally();
    auto store = std::make_shared<Supertonic3ModelStore>(root, MLComputeUnits::all, VE::aneBucketed(Q::int4));
    store->loadIfNeeded();
    Supertonic3UnicodeProcessor processor;
    for (int v = 0; v < 0x250; ++v) processor.indexer.push_back(v % 200 + 1);
    const Supertonic3Synthesizer synthesizer(store, processor, fixedSource());
    const auto style = Supertonic3VoiceStyle::load(folder / "voice_styles" / "F1.json");

    // 1.0 s: L = 15 frames, padded to 128 for the estimator, cropped back for the vocoder, cut to 44,100 samples.
    auto out = synthesizer.infer("Hello there", "en", style, 8, 1.0f);
    EXPECT_EQ(out.samples.size(), 44100u);
    EXPECT_FLOAT_EQ(out.duration, 1.0f);
    EXPECT_EQ(fix::vocoderLatentShape(), (std::vector<int64_t>{1, 144, 15}));
    const auto calls = fix::estimatorCalls();
    ASSERT_EQ(calls.size(), 8u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].currentStep, static_cast<float>(i));
        EXPECT_EQ(calls[i].totalStep, 8.0f);
        EXPECT_EQ(calls[i].paddedLength, 128);
        EXPECT_EQ(calls[i].validFrames, 15);
    }
    // Zero steps: the noise goes straight to the vocoder.
    fix::resetScript();
    synthesizer.infer("Hello there", "en", style, 0, 1.0f);
    EXPECT_TRUE(fix::estimatorCalls().empty());

    // Speed scales the duration, with a floor of 0.05 s and 0.05 as the smallest speed.
    struct SpeedCase {
        float speed, duration;
    };
    for (const auto& c : {SpeedCase{2.0f, 0.5f}, SpeedCase{0.0f, 20.0f}, SpeedCase{-1.0f, 20.0f}}) {
        fix::resetScript();
        EXPECT_FLOAT_EQ(synthesizer.infer("Hi", "en", style, 1, c.speed).duration, c.duration) << c.speed;
    }
    fix::setScriptedDuration(0.001f);
    EXPECT_FLOAT_EQ(synthesizer.infer("Hi", "en", style, 1, 1.0f).duration, 0.05f);

    // A short vocoder output is returned whole.
    fix::resetScript();
    fix::setVocoderLength(1000);
    EXPECT_EQ(synthesizer.infer("Hi", "en", style, 1, 1.0f).samples.size(), 1000u);

    // L = 300 pads to 512; frames 300… carry latent 0 and mask 0 (the kernel refuses otherwise).
    fix::resetScript();
    fix::setScriptedDuration(300.0f * 3072.0f / 44100.0f);
    synthesizer.infer("Hi", "en", style, 2, 1.0f);
    EXPECT_EQ(fix::estimatorCalls().front().paddedLength, 512);
    EXPECT_EQ(fix::estimatorCalls().front().validFrames, 300);
    EXPECT_EQ(fix::vocoderLatentShape(), (std::vector<int64_t>{1, 144, 300}));

    // Durations that no latent can hold fail before anything large is allocated.
    for (const float bad : {1e9f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        fix::resetScript();
        fix::setScriptedDuration(bad);
        expectError<Supertonic3Error>([&] { synthesizer.infer("Hi", "en", style, 1, 1.0f); }, Kind::inferenceFailed);
    }

    // Style shape: batch forced to 1, the count must match.
    fix::resetScript();
    auto wide = style;
    wide.ttlDims = {2, 50, 256};
    EXPECT_NO_THROW(synthesizer.infer("Hi", "en", wide, 1, 1.0f));
    wide.ttlValues.pop_back();
    expectError<Supertonic3Error>([&] { synthesizer.infer("Hi", "en", wide, 1, 1.0f); }, Kind::invalidTensorShape);
}

TEST_F(Supertonic3Engine, ArrayHelpers) {
    auto half = platform::MLMultiArray::make({2, 2}, platform::MLMultiArrayDataType::float16);
    half->assign(std::vector<float>{0.5f, -1.0f, 2.0f, 0.25f});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*half), (std::vector<float>{0.5f, -1.0f, 2.0f, 0.25f}));
    expectError<Supertonic3Error>([] { Supertonic3MultiArray::makeFloat32(std::vector<float>(5), {2, 3}); },
                                  Kind::invalidTensorShape,
                                  "Supertonic3 makeFloat32 tensor shape mismatch: expected 6 (shape [2, 3]), got 5");
    expectError<Supertonic3Error>([] { Supertonic3Synthesizer::makeInt32(std::vector<int32_t>(5), {2, 3}); },
                                  Kind::invalidTensorShape);
    auto fitting = platform::MLMultiArray::make({1, 2, 3}, platform::MLMultiArrayDataType::float32);
    EXPECT_EQ(Supertonic3Synthesizer::reshape(fitting, {1, 2, 3}), fitting);
    EXPECT_EQ(Supertonic3Synthesizer::reshape(half, {1, 4})->shape(), (std::vector<int64_t>{1, 4}));
    expectError<Supertonic3Error>([&] { Supertonic3Synthesizer::reshape(fitting, {1, 144, 2}); }, Kind::invalidTensorShape,
                                  "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 2], got count=6");
    EXPECT_EQ(Supertonic3LatentSampler::mask({2, 5}, 3), (std::vector<float>{1, 1, 0, 1, 1, 1}));
    const auto sample = Supertonic3LatentSampler::sampleNoisyLatent({1.0f, 0.5f}, 44100, 512, 6, 24, fixedSource());
    EXPECT_EQ(sample.length, 15);
    EXPECT_EQ(sample.channels, 144);
    // The shorter item is zero past its own eight frames.
    for (int64_t c = 0; c < 144; ++c) EXPECT_EQ(sample.noisyLatent[static_cast<size_t>((144 + c) * 15 + 10)], 0.0f);
    expectError<Supertonic3Error>([] { Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, 44100, 0, 6, 24); },
                                  Kind::inferenceFailed);
}

TEST_F(Supertonic3Engine, ManagerJoinsChunksAndReportsItsStates) {
    Supertonic3Manager manager(root, MLComputeUnits::all, VE::aneBucketed(Q::int4), fixedSource());
    const auto style = Supertonic3VoiceStyle::load(published / "voice_styles" / "F1.json");
    EXPECT_FALSE(manager.isAvailable());
    expectError<Supertonic3Error>([&] { manager.synthesize("Hello.", "en", style); }, Kind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    hub.clearRequests();
    manager.initialize();
    EXPECT_EQ(hub.countRequests(""), 0u);

    // Three chunks of one second each: two gaps of 2,205 zeros, durations summed with the silence per gap.
    const std::string text = "The first sentence is right here and it runs for a while, doesn't it. "
                             "The second sentence follows after that one and also runs long enough. "
                             "And the third one closes it.";
    const auto result = manager.synthesize(text, "en", style, 2, 1.0f, 0.05f);
    EXPECT_EQ(result.samples.size(), 3u * 44100u + 2u * 2205u);
    EXPECT_FLOAT_EQ(result.duration, 3.0f + 0.1f);
    for (size_t i = 44100; i < 44100 + 2205; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
    EXPECT_NE(result.samples[44100 + 2205], 0.0f);
    // No gap for a negative or NaN silence, and the duration is that of what was produced.
    for (const float silence : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const auto noGap = manager.synthesize(text, "en", style, 1, 1.0f, silence);
        EXPECT_EQ(noGap.samples.size(), 3u * 44100u) << silence;
        EXPECT_FLOAT_EQ(noGap.duration, 3.0f) << silence;
    }

    // A gap longer than the fixed sample bound is refused before anything is allocated.
    expectError<Supertonic3Error>([&] { manager.synthesize(text, "en", style, 1, 1.0f, 1.0e6f); }, Kind::inferenceFailed);
    expectError<Supertonic3Error>([&] { manager.synthesize("  \n ", "en", style); }, Kind::emptyText);
    // "JA" is not a CJK code: chunked at 70, then refused by the front end.
    expectError<Supertonic3Error>([&] { manager.synthesize("こんにちは", "JA", style); }, Kind::unsupportedLanguage);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectError<Supertonic3Error>([&] { manager.synthesize("Hello.", "en", style); }, Kind::notInitialized);

    // A tts.json whose rate would size a 200 GB gap is refused when read: the defaults hold and the gap is 2,205.
    platform::fs::writeFile(folder / "tts.json",
                            R"({"ae":{"sample_rate":1000000000000,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    Supertonic3Manager hugeRate(root, MLComputeUnits::all, VE::aneBucketed(Q::int4), fixedSource());
    hugeRate.initialize();
    const std::string twoChunks = "The first sentence is right here and it runs for a while, doesn't it. "
                                  "And the second one closes it.";
    const auto joined = hugeRate.synthesize(twoChunks, "en", style, 1, 1.0f, 0.05f);
    EXPECT_EQ(joined.samples.size(), 2u * 44100u + 2205u);
    EXPECT_FLOAT_EQ(joined.duration, 2.05f);

    // A broken character table fails initialisation.
    platform::fs::writeFile(folder / "unicode_indexer.json", R"([1, "x"])");
    Supertonic3Manager broken(root, MLComputeUnits::all, VE::aneBucketed(Q::int4));
    expectError<Supertonic3Error>([&] { broken.initialize(); }, Kind::unicodeIndexerLoadFailed);
    EXPECT_FALSE(broken.isAvailable());
}
