// The multilingual engine streaming designed audio: every decoding layout and encoder form gives one result, the
// driver's buffering and finish, the energy gate, failures inside a chunk, shared models, and the language controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/WordMark.hpp"
#include "tests/support/nemotron/SyntheticNemotron.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Engine = StreamingNemotronMultilingualAsrManager;
using platform::env::ScopedEnv;
using testing::caughtError;
using testing::expectError;
using testsupport::NemotronBurst;
using testsupport::NemotronModel;
using testsupport::NemotronMultilingualFolderOptions;
using testsupport::SyntheticNemotron;
using M = NemotronModel;

using sonavex::testsupport::B;
constexpr int64_t kChunk = 17920;  // 14 encoder frames

// Five chunks: a German sentence with its tag, words in every chunk, one word right after a chunk boundary.
std::vector<NemotronBurst> germanSpeech() {
    return {{"<de>", 1, 1},  {B + "guten", 3, 2}, {B + "tag", 8, 2},  {B + "wie", 14, 2},
            {B + "geht", 30, 2}, {"'s", 33, 1},   {"?", 44, 2},       {B + "guten", 58, 2}, {B + "tag", 63, 2}};
}
const char* const kGermanText = "guten tag wie geht's? guten tag";

struct Result {
    std::vector<int64_t> ids;
    std::vector<TokenTiming> timings;
    std::optional<std::string> language;
    std::string text;
};

class NemotronMultilingualStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticNemotron::registerKernels();
        Engine::resetProcessSettingsForTesting();
    }
    void TearDown() override {
        SyntheticNemotron::setEncoderHook({});
        Engine::resetProcessSettingsForTesting();
        fs::remove_all(root);
    }
    fs::path variant(std::set<NemotronModel> models, NemotronMultilingualFolderOptions options = {}) {
        options.models = std::move(models);
        const fs::path out = root / ("v" + std::to_string(counter++));
        SyntheticNemotron::writeMultilingualFolder(out, options);
        return out;
    }
    static Result stream(Engine& engine, const std::vector<float>& audio) {
        Result r;
        std::vector<int64_t> ids;
        engine.process(audio);
        r.timings = engine.getTokenTimings();
        auto [text, timings] = engine.finishWithTokenTimings();
        EXPECT_EQ(timings, r.timings);
        r.text = text;
        r.language = engine.detectedLanguage();
        for (const auto& t : timings) r.ids.push_back(t.tokenId);
        return r;
    }

    fs::path root = platform::fs::makeTemporaryDirectory("nemotron-ml-stream");
    int counter = 0;
};

TEST_F(NemotronMultilingualStreaming, EveryLayoutAndEncoderFormGivesOneResult) {
    const auto audio = SyntheticNemotron::audio(germanSpeech(), 5 * kChunk);
    NemotronMultilingualFolderOptions stateful;
    stateful.statefulEncoder = true;
    NemotronMultilingualFolderOptions k4;
    k4.batchedK = 4;
    struct Case {
        const char* name;
        std::set<NemotronModel> models;
        NemotronMultilingualFolderOptions options;
        bool tripleStageOff;
        bool speculative = false;
        bool speculativeOff = false;
    } cases[] = {
        {"B3+B1", {M::encoder, M::decoderJointNoEncProj}, {}, false},
        {"B3+B1 single stage", {M::encoder, M::decoderJointNoEncProj}, {}, true},
        {"B2", {M::encoder, M::decoderJointArgmax}, {}, false},
        {"B1", {M::encoder, M::decoderJoint}, {}, false},
        {"B1 single stage", {M::encoder, M::decoderJoint}, {}, true},
        {"bare", {M::encoder, M::decoder, M::joint}, {}, false},
        {"bare stateful", {M::encoder, M::decoder, M::joint}, stateful, false},
        {"B3+B1 stateful", {M::encoder, M::decoderJointNoEncProj}, stateful, false},
        {"speculative K=8", {M::encoder, M::decoder, M::joint, M::jointBatched}, {}, false, true},
        {"speculative K=4", {M::encoder, M::decoder, M::jointBatched, M::decoderJointNoEncProj}, k4, false, true},
        {"speculative K=4 single stage", {M::encoder, M::decoder, M::joint, M::jointBatched}, k4, true, true},
        {"speculative switched off", {M::encoder, M::decoder, M::joint, M::jointBatched}, {}, false, false, true},
    };
    std::optional<Result> reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> single, noSpeculation;
        if (c.tripleStageOff) single.emplace("SONAVEX_DISABLE_TRIPLE_STAGE", "0");
        if (c.speculativeOff) noSpeculation.emplace("SONAVEX_ENABLE_SMART_SPECULATIVE", "FALSE");
        Engine engine;
        engine.loadModels(variant(c.models, c.options));
        const Result r = stream(engine, audio);
        if (c.speculative) {
            EXPECT_GT(engine.specWindowsAllBlank(), 0);
            // One window hit per token (the tag included), and one more in the rescue of the span that decoded to
            // "?" alone (it finds "?" again, so nothing is merged).
            EXPECT_EQ(engine.specWindowsHitNonBlank(), 10);
            EXPECT_EQ(engine.specWindowsTotal(), engine.specWindowsAllBlank() + engine.specWindowsHitNonBlank());
        } else {
            EXPECT_EQ(engine.specWindowsTotal(), 0);
        }
        EXPECT_EQ(r.text, kGermanText);
        EXPECT_EQ(r.language, "de");
        EXPECT_EQ(engine.processedChunks(), 5);
        EXPECT_EQ(engine.absoluteFrameBase(), 70);
        EXPECT_EQ(engine.detectedBlankSpanCount(), 1);
        EXPECT_EQ(engine.blankRescueCount(), 0);
        if (!reference) {
            reference = r;
            ASSERT_EQ(r.timings.size(), 8u);  // the tag has no timing
            EXPECT_DOUBLE_EQ(r.timings[0].startTime, 3 * 0.08);
            EXPECT_DOUBLE_EQ(r.timings[2].startTime, 14 * 0.08);
            EXPECT_EQ(r.timings[2].token, B + "wie");
        } else {
            EXPECT_EQ(r.ids, reference->ids);
            EXPECT_EQ(r.timings, reference->timings);
        }
    }
}

TEST_F(NemotronMultilingualStreaming, TheNextChunkIsEncodedAhead) {
    ScopedEnv noRescue("SONAVEX_DISABLE_BLANK_RESCUE", "1");
    const fs::path folder = variant({M::encoder, M::decoderJoint});
    const auto audio = SyntheticNemotron::audio(germanSpeech(), 5 * kChunk);
    Engine engine;
    engine.loadModels(folder);
    SyntheticNemotron::resetCounters();
    // Two chunks at once: the second is encoded during the first and taken from the prefetch.
    engine.process(std::vector<float>(audio.begin(), audio.begin() + 2 * kChunk));
    EXPECT_EQ(SyntheticNemotron::callCount("encoder"), 2);
    EXPECT_FALSE(engine.hasPrefetchedEncoderOutput());
    engine.process(std::vector<float>(audio.begin() + 2 * kChunk, audio.end()));
    EXPECT_EQ(SyntheticNemotron::callCount("encoder"), 5);
    EXPECT_EQ(engine.finish(), kGermanText);
}

TEST_F(NemotronMultilingualStreaming, HalfSecondFeedsAndCompaction) {
    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoderJointNoEncProj}));
    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const auto audio = SyntheticNemotron::audio({{B + "wie", 2, 2}, {B + "geht", 250, 2}}, 18 * kChunk);
    int64_t fed = 0;
    for (int call = 1; fed < 18 * kChunk; ++call) {
        const int64_t n = std::min<int64_t>(8000, 18 * kChunk - fed);
        EXPECT_EQ(engine.process(std::vector<float>(audio.begin() + fed, audio.begin() + fed + n)), "");
        fed += n;
        if (call == 2) {
            EXPECT_EQ(engine.processedChunks(), 0);
        }
        if (call == 3) {
            EXPECT_EQ(engine.processedChunks(), 1);
        }
        const int64_t chunks = engine.processedChunks();
        if (chunks == 16) {
            EXPECT_EQ(engine.audioBufferOffset(), 16 * kChunk);
        }
        if (chunks == 17) {
            EXPECT_EQ(engine.audioBufferOffset(), 0);  // compacted once past 16 chunks
            EXPECT_EQ(engine.bufferedSampleCount(), static_cast<size_t>(fed - 17 * kChunk));
        }
    }
    EXPECT_EQ(engine.processedChunks(), 18);
    EXPECT_EQ(partials, (std::vector<std::string>{"wie", "wie geht"}));
    EXPECT_EQ(engine.finish(), "wie geht");
    auto stats = engine.lastDecodeStats();
    EXPECT_EQ(stats.tokenCount, 2);
    EXPECT_EQ(stats.processedChunks, 18);
    EXPECT_EQ(engine.finish(), "");
    EXPECT_EQ(engine.lastDecodeStats().tokenCount, 0);
}

TEST_F(NemotronMultilingualStreaming, FinishDecodesEveryAppendedChunk) {
    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoder, M::joint}));
    const auto audio = SyntheticNemotron::audio({{B + "guten", 2, 2}, {B + "tag", 16, 2}, {B + "wie", 30, 2}},
                                                kChunk * 5 / 2);
    ASSERT_EQ(audio.size(), static_cast<size_t>(kChunk * 5 / 2));
    engine.setAppendTerminalPunctuation(true);
    {
        auto buffer = platform::audio::AudioPcmBuffer::make(*platform::audio::AudioFormat::standard(16000, 1),
                                                            static_cast<uint32_t>(audio.size()));
        std::copy(audio.begin(), audio.end(), buffer->floatChannelData()[0]);
        buffer->setFrameLength(static_cast<uint32_t>(audio.size()));
        engine.appendAudio(*buffer);
    }
    EXPECT_EQ(engine.finish(), "Guten tag wie.");
    EXPECT_EQ(engine.processedChunks(), 3);
    EXPECT_EQ(engine.bufferedSampleCount(), 0u);
}

TEST_F(NemotronMultilingualStreaming, TerminalPunctuation) {
    const std::string ideographicStop = "\xE3\x80\x82";
    struct Case {
        std::string text;
        std::optional<std::string> language;
        std::string out;
    } cases[] = {
        {"  hello world \n", std::nullopt, "Hello world."},
        {"wow!", "en", "Wow!"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "zh-Hans", "\xE4\xBD\xA0\xE5\xA5\xBD" + ideographicStop},
        {"konnichiwa", "ja-JP", "Konnichiwa" + ideographicStop},
        {"and so\xE2\x80\xA6", std::nullopt, "And so\xE2\x80\xA6"},
        {"   ", std::nullopt, "   "},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", std::nullopt, "\xE4\xBD\xA0\xE5\xA5\xBD."},
        {"stra\xC3\x9F" "e", "de", "Stra\xC3\x9F" "e."},
        {"\xC3\x9F" "a", "de", "SSa."},
        {"", "en", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Engine::tidyTerminalPunctuation(c.text, c.language), c.out) << c.text;
}

TEST_F(NemotronMultilingualStreaming, EnergyGateSettingsAndSkips) {
    struct ThresholdCase {
        std::optional<std::string> value;
        float threshold;
    } thresholds[] = {{std::nullopt, 0}, {"0.01", 0.01f}, {"1", 0},   {"0", 0},
                      {"-0.5", 0},       {"abc", 0},      {" 0.01", 0}, {"0.01 ", 0}, {"", 0}, {"1e-2", 0.01f}};
    for (const auto& c : thresholds) {
        ScopedEnv set("SONAVEX_VAD_RMS_THRESHOLD", c.value);
        Engine::resetProcessSettingsForTesting();
        EXPECT_EQ(Engine::vadRmsThreshold(), c.threshold) << c.value.value_or("(unset)");
    }
    struct HangoverCase {
        std::optional<std::string> value;
        int64_t chunks;
    } hangovers[] = {{std::nullopt, 2}, {"1", 1}, {"0", 2}, {"-3", 2}, {"x", 2}, {"", 2}, {"+4", 4},
                     {"99999999999999999999", 2}};
    for (const auto& c : hangovers) {
        ScopedEnv set("SONAVEX_VAD_HANGOVER_CHUNKS", c.value);
        Engine::resetProcessSettingsForTesting();
        EXPECT_EQ(Engine::vadHangoverChunks(), c.chunks) << c.value.value_or("(unset)");
    }

    ScopedEnv threshold("SONAVEX_VAD_RMS_THRESHOLD", "0.01");
    ScopedEnv hangover("SONAVEX_VAD_HANGOVER_CHUNKS", std::nullopt);
    Engine::resetProcessSettingsForTesting();
    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoderJoint}));
    // Speech, three silent chunks, speech: the first silent chunk is processed, the next two are skipped.
    const auto audio = SyntheticNemotron::audio({{B + "wie", 2, 2}, {B + "geht", 4 * 14 + 3, 2}}, 5 * kChunk);
    std::vector<float> withSilence = audio;
    SyntheticNemotron::resetCounters();
    for (int chunk = 0; chunk < 5; ++chunk)
        engine.process(std::vector<float>(withSilence.begin() + chunk * kChunk, withSilence.begin() + (chunk + 1) * kChunk));
    EXPECT_EQ(engine.vadSkipCount(), 2);
    EXPECT_EQ(engine.chunkCount(), 5 + 0);
    EXPECT_EQ(engine.processedChunks(), 3);
    EXPECT_EQ(engine.absoluteFrameBase(), 70);  // skipped chunks still move the clock
    auto timings = engine.getTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 59 * 0.08);
    EXPECT_EQ(SyntheticNemotron::callCount("encoder"), 3);
}

TEST_F(NemotronMultilingualStreaming, ADecoderFailureJoinsThePrefetchAndKeepsTheState) {
    NemotronMultilingualFolderOptions failing;
    failing.failOnPiece = B + "tag";
    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoderJoint}, failing));
    const auto audio = SyntheticNemotron::audio({{B + "guten", 2, 2}, {B + "tag", 8, 2}}, 3 * kChunk);
    const int32_t blank = engine.lastToken();
    SyntheticNemotron::resetCounters();
    // Three chunks buffered: the first fails while the second is being encoded ahead; that run is joined and dropped.
    EXPECT_THROW(engine.process(audio), std::exception);
    EXPECT_LE(SyntheticNemotron::callCount("encoder"), 2);  // the run ahead may be cancelled before it starts
    EXPECT_EQ(engine.processedChunks(), 0);
    EXPECT_EQ(engine.absoluteFrameBase(), 0);
    EXPECT_EQ(engine.audioBufferOffset(), 0);
    EXPECT_EQ(engine.bufferedSampleCount(), audio.size());
    EXPECT_FALSE(engine.hasPrefetchedEncoderOutput());
    EXPECT_EQ(engine.lastToken(), blank);
    EXPECT_EQ(engine.getPartialTranscript(), "guten");  // tokens before the failure stay
}

TEST_F(NemotronMultilingualStreaming, TwoEnginesShareOnePreload) {
    const fs::path folder = variant({M::encoder, M::decoder, M::joint, M::decoderJointNoEncProj});
    const auto shared = Engine::preloadShared(folder);
    EXPECT_TRUE(shared.decoderJointNoEncProj);
    EXPECT_FALSE(shared.decoderJoint);
    const auto german = SyntheticNemotron::audio(germanSpeech(), 5 * kChunk);
    const auto english = SyntheticNemotron::audio(
        {{"<en>", 1, 1}, {B + "hello", 3, 2}, {B + "world", 17, 2}, {B + "this", 31, 2}, {B + "is", 45, 2},
         {B + "a", 58, 2}, {B + "test", 62, 2}},
        5 * kChunk);
    Result soloGerman, soloEnglish;
    {
        Engine solo;
        solo.loadModels(folder);
        soloGerman = stream(solo, german);
        solo.reset();
        soloEnglish = stream(solo, english);
    }
    EXPECT_EQ(soloEnglish.text, "hello world this is a test");
    EXPECT_EQ(soloEnglish.language, "en");

    Engine first, second;
    first.setCustomVocabulary({CustomVocabularyTerm("Kubernetes")});
    first.loadFromShared(shared);
    second.loadFromShared(shared);
    EXPECT_TRUE(first.hasVocabularyBias());  // rebuilt over the adopted tokenizer
    EXPECT_FALSE(first.modelDirectory());
    first.setCustomVocabulary({});
    EXPECT_EQ(first.loadedModels().encoder, second.loadedModels().encoder);
    Result a, b;
    std::thread ta([&] {
        for (int round = 0; round < 3; ++round) {
            first.reset();
            a = stream(first, german);
        }
    });
    std::thread tb([&] {
        for (int round = 0; round < 3; ++round) {
            second.reset();
            b = stream(second, english);
        }
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a.timings, soloGerman.timings);
    EXPECT_EQ(a.text, soloGerman.text);
    EXPECT_EQ(b.timings, soloEnglish.timings);
    EXPECT_EQ(b.language, "en");
}

// One engine fed on one thread while other threads ask it questions and change a setting, each thread one kind of
// call (so no call orders another's reads): each answer is one the stream really passed through, and the transcript
// is the one a lone caller gets. The stream's one blank-span rescue (of the span that decoded to "?") is held after
// its first chunk until the transcript readers, which need no engine lock, have each read there: the rescue's own
// tokens must not show. Run under ThreadSanitizer, this also holds the engine's locking to account.
TEST_F(NemotronMultilingualStreaming, OneEngineAnswersOtherThreadsWhileItDecodes) {
    const fs::path folder = variant({M::encoder, M::decoder, M::joint, M::jointBatched});
    const auto audio = SyntheticNemotron::audio(germanSpeech(), 5 * kChunk);
    Engine solo;
    solo.loadModels(folder);
    const Result expected = stream(solo, audio);
    ASSERT_EQ(expected.text, kGermanText);

    Engine engine;
    engine.loadModels(folder);
    std::vector<std::string> partials;  // written by the feeding thread only
    engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    std::atomic<bool> done{false};
    int64_t lastChunks = 0;
    size_t lastTimings = 0;
    const std::function<void()> questions[] = {
        [&] {
            const int64_t chunks = engine.processedChunks();
            EXPECT_GE(chunks, lastChunks);
            lastChunks = chunks;
        },
        [&] {
            const size_t timings = engine.getTokenTimings().size();
            EXPECT_GE(timings, lastTimings);
            lastTimings = timings;
        },
        [&] {
            // Read between two tokens, the text so far is still the start of the sentence.
            const std::string partial = engine.getPartialTranscript();
            EXPECT_EQ(std::string_view(kGermanText).substr(0, partial.size()), partial);
        },
        [&] { EXPECT_TRUE(engine.cacheLength().has_value()); },
        [&] { EXPECT_EQ(engine.config().chunkSamples(), kChunk); },
        [&] { engine.setAppendTerminalPunctuation(false); },
    };
    constexpr size_t kReaders[] = {1, 2};  // the questions that take only the transcript's lock
    std::atomic<int64_t> asked[std::size(questions)] = {};
    std::atomic<int> freshStarts{0};
    std::atomic<bool> heldAtRescue{false};
    SyntheticNemotron::setEncoderHook([&](int64_t run) {
        if (run == 1) ++freshStarts;
        // The second fresh start is the rescue's; its second run follows the decoding of its first chunk.
        if (freshStarts.load() != 2 || run != 2) return;
        for (size_t reader : kReaders) {
            const int64_t from = asked[reader].load();
            while (asked[reader].load() < from + 2) std::this_thread::yield();  // one whole question asked here
        }
        heldAtRescue = true;
    });
    std::vector<std::thread> askers;
    for (size_t i = 0; i < std::size(questions); ++i)
        askers.emplace_back([&, i] {
            while (!done.load()) {
                questions[i]();
                ++asked[i];
                std::this_thread::yield();
            }
        });
    for (int64_t at = 0; at < 5 * kChunk; at += 8000)
        engine.process(
            std::vector<float>(audio.begin() + at, audio.begin() + std::min<int64_t>(at + 8000, 5 * kChunk)));
    done = true;  // a finish starts the transcript over: the growth checks end before it
    for (auto& asker : askers) asker.join();
    SyntheticNemotron::setEncoderHook({});
    EXPECT_TRUE(heldAtRescue.load());
    EXPECT_EQ(engine.detectedBlankSpanCount(), 1);
    const auto [text, timings] = engine.finishWithTokenTimings();
    EXPECT_EQ(text, kGermanText);
    EXPECT_EQ(timings, expected.timings);
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), kGermanText);
}

TEST_F(NemotronMultilingualStreaming, PreloadRefusesFoldersWithoutADecodePath) {
    auto noPath = caughtError<ASRError>([&] { Engine::preloadShared(variant({M::encoder})); });
    ASSERT_TRUE(noPath);
    EXPECT_NE(noPath->detail().find("No decode path in "), std::string::npos);
    auto smartAsset = caughtError<ASRError>(
        [&] { Engine::preloadShared(variant({M::encoder, M::decoderJoint, M::jointBatched})); });
    ASSERT_TRUE(smartAsset);
    EXPECT_EQ(smartAsset->detail().rfind("Smart-spec asset joint_noencproj_batched present", 0), 0u);
    NemotronMultilingualFolderOptions noMetadata;
    noMetadata.withMetadata = false;
    const fs::path bare = variant({M::encoder, M::decoderJoint}, noMetadata);
    auto missing = caughtError<ASRError>([&] { Engine::preloadShared(bare); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->detail(), "metadata.json not found at " + (bare / "metadata.json").string() + ".");
    NemotronMultilingualFolderOptions k4;
    k4.batchedK = 4;
    k4.packaged = {M::decoder};
    const fs::path speculative = variant({M::encoder, M::decoder, M::joint, M::jointBatched}, k4);
    {
        // Only the batched joint takes a compute-unit variable; the value keeps the base configuration.
        ScopedEnv encoderUnits("SONAVEX_ENCODER_CU", "cpu");
        ScopedEnv decoderUnits("SONAVEX_DECODER_CU", "cpu");
        ScopedEnv batchedUnits("SONAVEX_JOINT_BATCHED_CU", "cpu_and_gpu");
        const auto shared = Engine::preloadShared(speculative);
        EXPECT_EQ(shared.encoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(shared.decoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(shared.jointNoEncProjBatched->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
        EXPECT_EQ(shared.mlConfiguration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
        // A package is compiled for the preload and not kept beside it.
        EXPECT_FALSE(fs::exists(speculative / "decoder.mlmodelc"));
        Engine adopted;
        adopted.loadFromShared(shared);
        EXPECT_EQ(adopted.jointNoEncProjBatchedK(), 4);
        EXPECT_EQ(adopted.cacheLength(), 1);
    }
    const auto all = Engine::preloadShared(variant({M::encoder, M::decoderJoint, M::decoderJointArgmax,
                                                    M::decoderJointNoEncProj}));
    EXPECT_TRUE(all.decoderJointArgmax);
    EXPECT_FALSE(all.decoderJoint);
    EXPECT_FALSE(all.decoderJointNoEncProj);
}

TEST_F(NemotronMultilingualStreaming, ForcedPrefixSeedsTheLanguageTag) {
    const fs::path folder = variant({M::encoder, M::decoder, M::joint});
    // German audio without a spoken tag: the encoder expects the first word after "<de>" when prompted for German.
    const auto audio = SyntheticNemotron::audio({{B + "guten", 3, 2}, {B + "tag", 8, 2}}, 2 * kChunk);
    const int64_t tag = SyntheticNemotron::tokenId("<de>");

    Engine withoutSeed;
    withoutSeed.loadModels(folder);
    withoutSeed.setLanguage("de");
    EXPECT_EQ(withoutSeed.promptId(), 2);
    EXPECT_EQ(stream(withoutSeed, audio).text, "");  // the first word never follows the blank

    Engine seeded;
    seeded.setForcedPrefix(true);  // before loading: only the flag
    EXPECT_TRUE(seeded.forcedPrefixEnabled());
    seeded.loadModels(folder);
    seeded.setLanguage("de_AT");  // no such tag: skipped, state untouched
    EXPECT_EQ(seeded.lastToken(), SyntheticNemotron::multilingualVocab);
    EXPECT_EQ(seeded.promptId(), 2);
    seeded.setLanguage("de");
    EXPECT_EQ(seeded.lastToken(), tag);
    EXPECT_EQ(seeded.detectedLanguage(), "de");
    const Result r = stream(seeded, audio);
    EXPECT_EQ(r.text, "guten tag");
    EXPECT_EQ(r.language, "de");
    // A reset seeds again.
    seeded.reset();
    EXPECT_EQ(seeded.lastToken(), tag);
    EXPECT_EQ(stream(seeded, audio).text, "guten tag");

    seeded.setPromptId(7);
    EXPECT_EQ(seeded.promptId(), 7);
    // The encoder takes the prompt as 32 bits: a wider id is refused, not cut to another prompt.
    for (int64_t wide : {int64_t{1} << 32, (int64_t{1} << 32) + 7, int64_t{-2147483649}}) {
        expectError<ASRError>([&] { seeded.setPromptId(wide); }, ASRError::Kind::processingFailed);
        EXPECT_EQ(seeded.promptId(), 7);
    }
    seeded.setLanguage(std::nullopt);
    EXPECT_EQ(seeded.promptId(), 101);
}

// The partial callback runs once the engine's mutex is released: another thread may query the engine from it, and
// it may even feed the engine (which once re-entered the chunk it was called from).
TEST_F(NemotronMultilingualStreaming, ThePartialCallbackMayCallBackIntoTheEngine) {
    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoderJointNoEncProj}));
    const auto audio = SyntheticNemotron::audio({{B + "wie", 2, 2}, {B + "geht", 16, 2}}, 2 * kChunk);
    std::vector<std::string> seen;
    bool fed = false;
    engine.setPartialCallback([&](const std::string& text) {
        const int64_t chunks = std::async(std::launch::async, [&] { return engine.processedChunks(); }).get();
        seen.push_back(text + " @" + std::to_string(chunks));
        if (!fed) {
            fed = true;
            engine.process(std::vector<float>(audio.begin() + kChunk, audio.end()));
        }
    });
    engine.process(std::vector<float>(audio.begin(), audio.begin() + kChunk));
    EXPECT_EQ(seen, (std::vector<std::string>{"wie @1", "wie geht @2"}));
    EXPECT_EQ(engine.finish(), "wie geht");
}

// A frame yields at most ten tokens, on the per-frame path and on the speculative one (the window's token and nine
// drained): a joint that never ends the frame by itself is cut there, and decoding goes on after it.
TEST_F(NemotronMultilingualStreaming, AFrameYieldsAtMostTenTokens) {
    NemotronMultilingualFolderOptions babbling;
    babbling.babblePiece = B + "sat";
    struct Case {
        const char* name;
        std::set<NemotronModel> models;
        bool speculative;
    } cases[] = {
        {"per frame", {M::encoder, M::decoderJointNoEncProj}, false},
        {"bare per frame", {M::encoder, M::decoder, M::joint}, false},
        {"speculative", {M::encoder, M::decoder, M::joint, M::jointBatched}, true},
        {"speculative fused drain", {M::encoder, M::decoder, M::jointBatched, M::decoderJointNoEncProj}, true},
    };
    const auto audio = SyntheticNemotron::audio({{B + "sat", 3, 2}, {B + "geht", 17, 2}}, 2 * kChunk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine;
        engine.loadModels(variant(c.models, babbling));
        engine.process(audio);
        EXPECT_EQ(engine.specWindowsHitNonBlank() > 0, c.speculative);
        const auto timings = engine.getTokenTimings();
        ASSERT_EQ(timings.size(), 11u);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(timings[i].token, B + "sat");
            EXPECT_DOUBLE_EQ(timings[i].startTime, 3 * 0.08);
        }
        EXPECT_EQ(timings[10].token, B + "geht");
        EXPECT_DOUBLE_EQ(timings[10].startTime, 17 * 0.08);
    }
}

// Metadata the models contradict is refused at load, by the engine and by the shared preload, before any audio: a
// blank id outside the joint's 257 scores (it could never be chosen, so every frame decoded to tokens), cache shapes
// the encoder does not take, or a cache shape past the byte bound (zero-filled at load).
TEST_F(NemotronMultilingualStreaming, MetadataTheModelsContradictIsRefusedAtLoad) {
    struct Case {
        const char* name;
        const char* patch;  // merged into the variant's metadata (null removes a key)
        std::set<NemotronModel> models;
        bool stateful;
        const char* detail;  // nullptr: loads
    } cases[] = {
        {"no vocab_size, blank 5000", R"({"vocab_size": null, "blank_idx": 5000})", {M::encoder, M::decoderJoint},
         false, "metadata.json \"blank_idx\" 5000 lies outside the joint output of 257 scores"},
        {"vocab_size 1e9, blank 5e8", R"({"vocab_size": 1000000000, "blank_idx": 500000000})",
         {M::encoder, M::decoder, M::joint}, false, "\"blank_idx\" 500000000 lies outside the joint output"},
        {"blank one past the joint", R"({"vocab_size": 257, "blank_idx": 257})",
         {M::encoder, M::decoder, M::joint, M::jointBatched}, false, "\"blank_idx\" 257 lies outside"},
        {"blank past the fused window joint", R"({"vocab_size": 300, "blank_idx": 300})",
         {M::encoder, M::decoderJointNoEncProj}, false, "\"blank_idx\" 300 lies outside"},
        {"blank the last score", R"({"vocab_size": 300, "blank_idx": 256})", {M::encoder, M::decoderJoint}, false,
         nullptr},
        {"channel cache of another shape", R"({"cache_channel_shape": [1, 2, 3, 5]})", {M::encoder, M::decoderJoint},
         false, "metadata.json \"cache_channel_shape\" [1, 2, 3, 5] does not fit the encoder's \"cache_channel\""},
        {"time cache of another shape, as a state", R"({"cache_time_shape": [1, 2, 4, 4]})",
         {M::encoder, M::decoderJoint}, true, "\"cache_time_shape\" [1, 2, 4, 4] does not fit"},
        {"28 GB of channel cache", R"({"cache_channel_shape": [1, 24, 70, 4194304]})", {M::encoder, M::decoderJoint},
         false, "Invalid metadata.json: \"cache_channel_shape\" holds 7046430720 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NemotronMultilingualFolderOptions options;
        options.statefulEncoder = c.stateful;
        const fs::path folder = variant(c.models, options);
        auto metadata = nlohmann::json::parse(platform::fs::readFile(folder / "metadata.json"));
        metadata.merge_patch(nlohmann::json::parse(c.patch));
        platform::fs::writeFile(folder / "metadata.json", metadata.dump());
        Engine engine;
        if (!c.detail) {
            engine.loadModels(folder);
            EXPECT_NO_THROW(Engine::preloadShared(folder));
            continue;
        }
        for (const auto& load : std::vector<std::function<void()>>{[&] { engine.loadModels(folder); },
                                                                   [&] { Engine::preloadShared(folder); }}) {
            auto error = caughtError<ASRError>(load);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(error->detail().find(c.detail), std::string::npos) << error->detail();
        }
    }
}

// Logits that hold no score for the blank are refused at every decoding step, whatever the model declared.
TEST_F(NemotronMultilingualStreaming, LogitsWithoutTheBlankAreRefusedAtDecode) {
    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoderJoint}));
    const auto logits = [](int64_t width) {
        auto out = platform::MLMultiArray::make({1, 1, 1, width}, platform::MLMultiArrayDataType::float32);
        out->fill(0.0);
        return out;
    };
    EXPECT_EQ(engine.selectToken(*logits(SyntheticNemotron::multilingualVocab + 1)), 0);
    expectError<ASRError>([&] { engine.selectToken(*logits(200)); }, ASRError::Kind::processingFailed,
                          "ASR processing failed: Joint logits hold 200 scores; the blank id is 256");
    expectError<ASRError>([&] { engine.selectToken(*logits(SyntheticNemotron::multilingualVocab)); },
                          ASRError::Kind::processingFailed);
}

// The energy gate skips a chunk whose RMS is below the threshold; a chunk exactly at it is speech.
TEST_F(NemotronMultilingualStreaming, TheEnergyGateAtItsThreshold) {
    ScopedEnv threshold("SONAVEX_VAD_RMS_THRESHOLD", "0.25");
    ScopedEnv hangover("SONAVEX_VAD_HANGOVER_CHUNKS", "1");
    ScopedEnv noRescue("SONAVEX_DISABLE_BLANK_RESCUE", "1");
    struct Case {
        float level;  // every sample; the RMS is exactly this
        int64_t skipped;
    } cases[] = {{0.25f, 0}, {0.125f, 1}, {0.2500001f, 0}, {0.2499999f, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Engine::resetProcessSettingsForTesting();
        Engine engine;
        engine.loadModels(variant({M::encoder, M::decoderJoint}));
        SyntheticNemotron::resetCounters();
        engine.process(std::vector<float>(kChunk, c.level));
        EXPECT_EQ(engine.vadSkipCount(), c.skipped);
        EXPECT_EQ(SyntheticNemotron::callCount("encoder"), 1 - c.skipped);
        EXPECT_EQ(engine.absoluteFrameBase(), 14);
    }
}

// The next chunk is encoded ahead unless the energy gate would call it quiet (RMS below the threshold): a next chunk
// exactly at the threshold is speech and is encoded ahead.
TEST_F(NemotronMultilingualStreaming, TheQuietNextChunkGateAtItsThreshold) {
    ScopedEnv threshold("SONAVEX_VAD_RMS_THRESHOLD", "0.25");
    ScopedEnv noRescue("SONAVEX_DISABLE_BLANK_RESCUE", "1");
    Engine::resetProcessSettingsForTesting();
    struct Case {
        float level;  // every sample of the next chunk; its RMS is exactly this
        bool encodedAhead;
    } cases[] = {{0.25f, true}, {0.2499999f, false}, {0.2500001f, true}, {0.0f, false}};
    const auto speech = SyntheticNemotron::audio({{B + "guten", 2, 2}}, kChunk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Engine engine;
        engine.loadModels(variant({M::encoder, M::decoderJoint}));
        SyntheticNemotron::resetCounters();
        engine.processChunk(speech, std::vector<float>(kChunk, c.level));
        EXPECT_EQ(engine.hasPrefetchedEncoderOutput(), c.encodedAhead);
        EXPECT_EQ(SyntheticNemotron::callCount("encoder"), c.encodedAhead ? 2 : 1);
    }
}

}  // namespace
}  // namespace sonavex

namespace sonavex {
namespace {

class NemotronBlankRescue : public NemotronMultilingualStreaming {
protected:
    // "▁kube" is lost by the live stream (aged caches) and found again from fresh ones.
    fs::path rescueVariant(bool failingRescue = false) {
        NemotronMultilingualFolderOptions options;
        options.agedBlankPiece = B + "kube";
        options.failOnSilentSecondCall = failingRescue;
        return variant({M::encoder, M::decoderJoint}, options);
    }
    static std::vector<float> speech() {
        return SyntheticNemotron::audio(
            {{B + "hello", 2, 2}, {B + "wie", 16, 2}, {B + "kube", 30, 2}, {B + "world", 50, 2}}, 5 * kChunk);
    }
};

TEST_F(NemotronBlankRescue, RecoveredTokensAreSplicedAtTheirTimes) {
    Engine engine;
    engine.loadModels(rescueVariant());
    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    engine.process(speech());
    EXPECT_EQ(engine.detectedBlankSpanCount(), 1);
    EXPECT_EQ(engine.blankRescueCount(), 1);
    const auto timings = engine.getTokenTimings();
    ASSERT_EQ(timings.size(), 4u);
    EXPECT_EQ(timings[2].token, B + "kube");
    EXPECT_DOUBLE_EQ(timings[2].startTime, 30 * 0.08);
    EXPECT_DOUBLE_EQ(timings[3].startTime, 50 * 0.08);
    EXPECT_EQ(engine.finish(), "hello wie kube world");
    EXPECT_EQ(partials,
              (std::vector<std::string>{"hello", "hello wie", "hello wie kube", "hello wie kube world"}));
    // The live stream went on from its own state: five chunks, its clock and chunk count untouched.
    EXPECT_EQ(engine.processedChunks(), 5);
    EXPECT_EQ(engine.absoluteFrameBase(), 70);

    ScopedEnv off("SONAVEX_DISABLE_BLANK_RESCUE", "yes");
    Engine::resetProcessSettingsForTesting();
    Engine plain;
    plain.loadModels(rescueVariant());
    plain.process(speech());
    EXPECT_EQ(plain.finish(), "hello wie world");
    EXPECT_EQ(plain.detectedBlankSpanCount(), 0);
}

// A partial callback set or cleared while a rescue runs stands: the rescue neither puts back the callback it started
// with nor calls it, so a caller that cleared its callback (and freed what it captured) is never called again.
TEST_F(NemotronBlankRescue, ACallbackSetDuringARescueStands) {
    const struct {
        const char* name;
        bool replace;
    } cases[] = {{"cleared", false}, {"replaced", true}};
    const auto audio = speech();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine;
        engine.loadModels(rescueVariant());
        std::vector<std::string> first, second;
        engine.setPartialCallback([&](const std::string& text) { first.push_back(text); });
        std::atomic<int> freshStarts{0};
        SyntheticNemotron::setEncoderHook([&](int64_t run) {
            // The second fresh start is the rescue's first chunk, decoded inside the third chunk's call.
            if (run != 1 || ++freshStarts != 2) return;
            if (c.replace) {
                engine.setPartialCallback([&](const std::string& text) { second.push_back(text); });
            } else {
                engine.setPartialCallback(nullptr);
            }
        });
        for (int64_t at = 0; at < 5 * kChunk; at += kChunk)
            engine.process(std::vector<float>(audio.begin() + at, audio.begin() + at + kChunk));
        SyntheticNemotron::setEncoderHook({});
        EXPECT_EQ(freshStarts.load(), 2);
        EXPECT_EQ(engine.blankRescueCount(), 1);
        EXPECT_EQ(first, (std::vector<std::string>{"hello", "hello wie"}));
        EXPECT_EQ(second, c.replace ? (std::vector<std::string>{"hello wie kube", "hello wie kube world"})
                                    : std::vector<std::string>{});
        EXPECT_EQ(engine.finish(), "hello wie kube world");
    }
}

TEST_F(NemotronBlankRescue, AFailedRescueLeavesTranscriptAndStateAndTheStreamGoesOn) {
    Engine engine;
    engine.loadModels(rescueVariant(true));
    const auto audio = speech();
    // The rescue runs inside the third chunk's call: its first chunk finds "kube", its trailing silence fails.
    EXPECT_THROW(engine.process(std::vector<float>(audio.begin(), audio.begin() + 3 * kChunk)), std::exception);
    EXPECT_EQ(engine.getPartialTranscript(), "hello wie");
    EXPECT_EQ(engine.getTokenTimings().size(), 2u);
    EXPECT_EQ(engine.processedChunks(), 3);  // the chunk was consumed before its rescue ran
    EXPECT_EQ(engine.audioBufferOffset(), 3 * kChunk);
    EXPECT_EQ(engine.absoluteFrameBase(), 42);
    EXPECT_EQ(engine.blankRescueCount(), 0);
    engine.process(std::vector<float>(audio.begin() + 3 * kChunk, audio.end()));
    EXPECT_EQ(engine.finish(), "hello wie world");
}

// A closed span counts as blank only when no lexical token was decoded from one frame before it to five frames after
// its last loud one: here the lost word's loud frames are 30 and 31, and the next word is decoded at frame 36 (inside:
// no rescue) or 37 (outside: the span is blank and re-decoded).
TEST_F(NemotronBlankRescue, TheLexicalCheckReachesFiveFramesPastTheSpan) {
    struct Case {
        int64_t nextWordFrame;
        int64_t blankSpans;
        std::string text;
    } cases[] = {{36, 0, "hello world"}, {37, 1, "hello kube world"}, {38, 1, "hello kube world"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nextWordFrame);
        Engine engine;
        engine.loadModels(rescueVariant());
        engine.process(SyntheticNemotron::audio(
            {{B + "hello", 2, 2}, {B + "kube", 30, 2}, {B + "world", c.nextWordFrame, 2}}, 5 * kChunk));
        EXPECT_EQ(engine.detectedBlankSpanCount(), c.blankSpans);
        EXPECT_EQ(engine.finish(), c.text);
    }
}

// Recovered tokens are spliced after every live token that starts at or before the first of them: a recovered word
// that starts on the same frame as a live one follows it.
TEST_F(NemotronBlankRescue, TheSpliceKeepsALiveTokenOfTheSameStartFirst) {
    struct Case {
        int64_t spanStartFrame;  // the recovered word sits on the span's first frame
        std::string text;
    } cases[] = {{19, "hello kube world"}, {20, "hello world kube"}, {21, "hello world kube"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spanStartFrame);
        Engine engine;
        engine.loadModels(rescueVariant());
        engine.process(SyntheticNemotron::audio({{B + "hello", 2, 2}, {B + "world", 20, 2}}, 3 * kChunk));
        ASSERT_EQ(engine.getPartialTranscript(), "hello world");
        engine.rescueDecode(SyntheticNemotron::audio({{B + "kube", 0, 2}}, kChunk), c.spanStartFrame, 40);
        EXPECT_EQ(engine.blankRescueCount(), 1);
        const auto timings = engine.getTokenTimings();
        ASSERT_EQ(timings.size(), 3u);
        EXPECT_TRUE(std::is_sorted(timings.begin(), timings.end(),
                                   [](const auto& a, const auto& b) { return a.startTime < b.startTime; }));
        EXPECT_EQ(engine.finish(), c.text);
    }
}

// A rescue window is speech unless its RMS is below the threshold: two windows exactly at it open a span that
// closes blank (nothing was decoded under it); just below it they stay silence.
TEST_F(NemotronBlankRescue, TheSpanGateAtItsThreshold) {
    ScopedEnv threshold("SONAVEX_RESCUE_RMS_THRESHOLD", "0.25");
    ScopedEnv rescue("SONAVEX_DISABLE_BLANK_RESCUE", std::nullopt);
    Engine::resetProcessSettingsForTesting();
    struct Case {
        float level;  // every sample of windows 2 and 3; their RMS is exactly this
        int64_t blankSpans;
    } cases[] = {{0.25f, 1}, {0.2499999f, 0}, {0.2500001f, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Engine engine;
        engine.loadModels(rescueVariant());
        std::vector<float> chunk(kChunk, 0.0f);
        std::fill(chunk.begin() + 1280 * 2, chunk.begin() + 1280 * 4, c.level);
        engine.updateRescueSpans(chunk, 0);
        EXPECT_EQ(engine.detectedBlankSpanCount(), c.blankSpans);
    }
}

TEST_F(NemotronBlankRescue, SettingsAndSpanRules) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    } switches[] = {{std::nullopt, true}, {"no", true}, {"NO", true}, {"0", true}, {"False", true},
                    {"1", false},         {"yes", false}, {"", false}};
    for (const auto& c : switches) {
        ScopedEnv set("SONAVEX_DISABLE_BLANK_RESCUE", c.value);
        Engine::resetProcessSettingsForTesting();
        EXPECT_EQ(Engine::blankRescueEnabled(), c.on) << c.value.value_or("(unset)");
    }
    struct Threshold {
        std::optional<std::string> value;
        float threshold;
    } thresholds[] = {{std::nullopt, 0.0025f}, {"0.01", 0.01f}, {" 0.01", 0.0025f}, {"0.01x", 0.0025f},
                      {"0", 0.0f},             {"-1", -1.0f},   {"0x1p-4", 0.0625f}};
    for (const auto& c : thresholds) {
        ScopedEnv set("SONAVEX_RESCUE_RMS_THRESHOLD", c.value);
        Engine::resetProcessSettingsForTesting();
        EXPECT_EQ(Engine::rescueRmsThreshold(), c.threshold) << c.value.value_or("(unset)");
    }
    EXPECT_TRUE(Engine::containsLexicalContent("a"));
    EXPECT_TRUE(Engine::containsLexicalContent("\xE2\x96\x81" "7"));
    EXPECT_TRUE(Engine::containsLexicalContent("\xE6\x9D\xB1"));
    EXPECT_FALSE(Engine::containsLexicalContent("?!\xE2\x96\x81 "));
    EXPECT_FALSE(Engine::containsLexicalContent(""));

    // One loud window then silence: closed, not re-decoded. A span under a decoded word: not blank.
    Engine::resetProcessSettingsForTesting();
    Engine engine;
    engine.loadModels(rescueVariant());
    std::vector<float> chunk(kChunk, 0.0f);
    std::fill(chunk.begin() + 1280 * 2, chunk.begin() + 1280 * 3, 0.2f);
    engine.updateRescueSpans(chunk, 0);
    EXPECT_EQ(engine.detectedBlankSpanCount(), 0);
    engine.updateRescueSpans(std::vector<float>(1279, 0.5f), 20);  // shorter than a window: ignored
    EXPECT_EQ(engine.detectedBlankSpanCount(), 0);
}

}  // namespace
}  // namespace sonavex

namespace sonavex {
namespace {

// Outputs of a layout the engine cannot read end the chunk with processingFailed: nothing is read past an array's
// end, the next chunk's encoder run is joined and dropped, and the chunk stays unconsumed.
TEST_F(NemotronMultilingualStreaming, MalformedOutputsEndTheChunk) {
    NemotronMultilingualFolderOptions narrowProjection, flatWindow, emptyId;
    narrowProjection.projWidth = 320;
    flatWindow.flatWindowLogits = true;
    emptyId.emptyTokenId = true;
    struct Case {
        const char* name;
        std::set<NemotronModel> models;
        NemotronMultilingualFolderOptions options;
        const char* detail;
    } cases[] = {
        {"encoder_proj 320 wide", {M::encoder, M::decoder, M::joint, M::jointBatched}, narrowProjection,
         "Encoder output \"encoder_proj\" has shape [1, 14, 320]"},
        {"window logits of rank 3", {M::encoder, M::decoder, M::joint, M::jointBatched}, flatWindow,
         "Speculative joint logits have shape [1, 8, 257]"},
        {"empty token_id", {M::encoder, M::decoderJointArgmax}, emptyId,
         "decoder_joint_argmax returned an empty token_id"},
    };
    const auto audio = SyntheticNemotron::audio({{B + "guten", 2, 2}}, 2 * kChunk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine;
        engine.loadModels(variant(c.models, c.options));
        auto error = caughtError<ASRError>([&] { engine.process(audio); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error->detail().rfind(c.detail, 0), 0u) << error->detail();
        EXPECT_EQ(engine.processedChunks(), 0);
        EXPECT_EQ(engine.audioBufferOffset(), 0);
        EXPECT_FALSE(engine.hasPrefetchedEncoderOutput());
    }
}

}  // namespace
}  // namespace sonavex
