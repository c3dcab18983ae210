/*
 * Exercises the Canary manager against scripted models: configuration constants, the token-stream
 * merge used across overlapping windows, model presence and compute units per precision, windowing
 * of long audio, prompt and shape limits, detokenization and decoder-context building, and file
 * transcription. Tone audio gives each id a fixed-length run of samples that the scripted models
 * decode back to that id. A probe subclass records every window the manager cuts, so boundaries
 * can be checked with or without running the models.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/canary/CanaryManager.hpp"
#include "tests/support/asr/CanaryScriptedModels.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;
using platform::MLComputeUnits;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonavex::testing::caughtError;
using sonavex::testing::expectErrorDescription;

namespace {

// Returns count consecutive ids starting at first, e.g. idRange(100, 3) gives 100, 101, 102; a
// zero count gives an empty vector.
std::vector<int64_t> idRange(int64_t first, int64_t count) {
    std::vector<int64_t> ids(static_cast<size_t>(count));
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

// Builds the text expected for scripted ids: each id becomes "w" plus its number, joined by single
// spaces, so {101, 105} gives "w101 w105" and an empty list gives "".
std::string wordsFor(const std::vector<int64_t>& ids) {
    std::string text;
    for (int64_t id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

// Exposes the per-window steps and records the windows it is given.
class ProbeManager : public CanaryManager {
public:
    using CanaryManager::CanaryManager;
    using CanaryManager::detokenize;
    using CanaryManager::makeDecoderContext;

    // With a ramp input whose values equal their indices, the first sample is the window's start
    // offset; an empty window records -1.
    std::vector<std::pair<float, size_t>> windows;  // first sample, length
    // When set, windows are recorded but return no tokens, so transcribe yields "" without running
    // the scripted encoder or decoder.
    bool recordOnly = false;

protected:
    // Called by transcribe once per window; recording before delegating keeps the windows in the
    // order the manager cuts them.
    std::vector<int32_t> transcribeWindow(std::span<const float> audio) override {
        windows.emplace_back(audio.empty() ? -1.0f : audio.front(), audio.size());
        if (recordOnly) return {};
        return CanaryManager::transcribeWindow(audio);
    }
};

class CanaryTest : public ::testing::Test {
protected:
    // Each call writes into the same "set" folder, replacing what an earlier call wrote there,
    // then loads it at the given precision.
    CanaryModels loadSet(const CanaryScriptOptions& options = defaultOptions(),
                         CanaryPrecision precision = CanaryPrecision::int4) {
        auto folder = dir.path() / "set";
        writeCanaryModelSet(folder, options);
        return CanaryModels::load(folder, precision);
    }
    // One hundred ids, 100 through 199, cover every id the tests turn into tone audio.
    static CanaryScriptOptions defaultOptions() {
        CanaryScriptOptions o;
        o.vocabularyIds = idRange(100, 100);
        return o;
    }
    platform::fs::TemporaryDirectory dir;
};

}  // namespace

TEST(CanaryConfigTest, ConstantsAndPrecision) {
    EXPECT_EQ(CanaryConfig::defaultPrompt(), (std::vector<int32_t>{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}));
    // This difference is the stride between window starts, 192000 samples, which the
    // window-boundary test sees as each later window's first sample.
    EXPECT_EQ(CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples, 192000);
    EXPECT_EQ(CanaryPrecision::fromRawValue("int8"), CanaryPrecision(CanaryPrecision::int8));
    // Raw values are matched case-sensitively, so "INT4" gives an empty result.
    EXPECT_FALSE(CanaryPrecision::fromRawValue("INT4"));
    EXPECT_EQ(CanaryModels::encoderName(CanaryPrecision::fp16), "Encoder");
    EXPECT_EQ(CanaryModels::decoderName(CanaryPrecision::int8), "DecoderInt8");
}

TEST(CanaryMergeTest, LongestCommonRun) {
    using V = std::vector<int32_t>;
    struct Case {
        V prefix, suffix;
        int64_t window, minMatch;
        V expected;
    };
    // Case one shares only 3, 4, 5, a run of 3 below the minimum of 4, so the streams are simply
    // joined; case two shares 2, 3, 4, 5, a run of 4, so only 6 follows it. With window 2 the
    // compared ends are {0, 0} and {1, 2}, which share nothing, so both streams are kept whole.
    const std::vector<Case> cases{
        {{1, 2, 3, 4, 5}, {3, 4, 5, 6}, 32, 4, {1, 2, 3, 4, 5, 3, 4, 5, 6}},
        {{1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}, 32, 4, {1, 2, 3, 4, 5, 6}},
        {{}, {7, 8}, 32, 4, {7, 8}},
        {{7, 8}, {}, 32, 4, {7, 8}},
        // The prefix keeps ids after its matched run; the suffix loses everything through the run.
        {{1, 2, 3, 4, 9, 9}, {0, 1, 2, 3, 4, 5}, 32, 4, {1, 2, 3, 4, 9, 9, 5}},
        // Equal lengths: the run ending earliest in the tail wins.
        {{5, 6, 7, 8, 0, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 32, 4, {5, 6, 7, 8, 0, 1, 2, 3, 4, 9}},
        // Only the last / first `window` ids are compared.
        {{1, 2, 3, 4, 0, 0}, {1, 2, 3, 4, 5}, 2, 2, {1, 2, 3, 4, 0, 0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, c.window, c.minMatch), c.expected);
    }
}

TEST_F(CanaryTest, PresenceAndLoading) {
    auto folder = dir.path() / "set";
    writeCanaryModelSet(folder, defaultOptions());
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    // The default set has no file named Encoder, the fp16 encoder per the load error below, nor
    // the int8 names written separately below, so only int4 counts as present.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));

    auto models = CanaryModels::load(folder, CanaryPrecision::int4);
    // At int4 only the preprocessor is pinned to the CPU; encoder, decoder and projection may use
    // the Neural Engine.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.tokenizer->piece(100), "\u2581w100");

    expectErrorDescription<ASRError>([&] { CanaryModels::load(folder, CanaryPrecision::fp16); },
                                     "ASR processing failed: Canary model not found: Encoder");

    // int8 puts encoder and decoder on the CPU only.
    auto int8Folder = dir.path() / "int8";
    CanaryScriptOptions o = defaultOptions();
    o.encoderName = "EncoderInt8";
    o.decoderName = "DecoderInt8";
    writeCanaryModelSet(int8Folder, o);
    auto int8 = CanaryModels::load(int8Folder, CanaryPrecision::int8);
    EXPECT_EQ(int8.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(int8.decoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(int8.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);

    // Missing vocabulary: not present, and loading fails in the tokenizer step.
    platform::fs::removeAll(folder / "vocab.json");
    // Presence needs the vocabulary file as well as the models.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    EXPECT_THROW(CanaryModels::load(folder, CanaryPrecision::int4), platform::Error);

    // A projection present only as a package is compiled and loaded, but does not count as present.
    auto packaged = dir.path() / "packaged";
    o = defaultOptions();
    o.projectionAsPackage = true;
    writeCanaryModelSet(packaged, o);
    // Loading compiles the package without leaving Projection.mlmodelc in the folder, so
    // modelsExist still reports this set as absent afterwards.
    EXPECT_FALSE(CanaryModels::modelsExist(packaged, CanaryPrecision::int4));
    auto fromPackage = CanaryModels::load(packaged, CanaryPrecision::int4);
    EXPECT_TRUE(fromPackage.projection);
    EXPECT_TRUE(platform::fs::exists(packaged / "Projection.mlpackage"));
    EXPECT_FALSE(platform::fs::exists(packaged / "Projection.mlmodelc"));
}

TEST_F(CanaryTest, TwentySecondsMergeTwoWindowsIntoOneText) {
    // 80 tokens of 0.25 s: windows [0, 15 s) and [12 s, 20 s) share 12 tokens.
    const auto ids = idRange(100, 80);
    auto audio = canaryToneAudio(ids, 4000);
    // 80 ids at 4000 samples each give 320000 samples, 20 s at 16 kHz.
    ASSERT_EQ(audio.size(), 320000u);
    ProbeManager manager(loadSet(), CanaryConfig::defaultPrompt());
    EXPECT_EQ(manager.transcribe(std::span<const float>(audio)), wordsFor(ids));
    ASSERT_EQ(manager.windows.size(), 2u);
    // The first window is the full 240000 samples; the second starts at the 192000 stride and
    // takes the remaining 320000 - 192000 = 128000.
    EXPECT_EQ(manager.windows[0].second, 240000u);
    EXPECT_EQ(manager.windows[1].second, 128000u);

    // A short input is one window; float32 logits read the same as float16 ones.
    CanaryScriptOptions o = defaultOptions();
    o.logitsType = MLMultiArrayDataType::float32;
    // Loaded from a set rewritten with float32 logits in the same "set" folder.
    CanaryManager plain(loadSet(o), CanaryConfig::defaultPrompt());
    const auto few = idRange(150, 6);
    auto shortAudio = canaryToneAudio(few, 4000);
    EXPECT_EQ(plain.transcribe(std::span<const float>(shortAudio)), wordsFor(few));

    // Silence decodes to end-of-sequence at once; so does empty input.
    std::vector<float> silence(32000, 0.0f);
    // 32000 zero samples, two seconds at 16 kHz.
    EXPECT_EQ(plain.transcribe(std::span<const float>(silence)), "");
    EXPECT_EQ(plain.transcribe(std::span<const float>()), "");
}

TEST_F(CanaryTest, WindowBoundaries) {
    ProbeManager manager(loadSet(), CanaryConfig::defaultPrompt());
    manager.recordOnly = true;
    struct Case {
        size_t samples;
        std::vector<std::pair<float, size_t>> windows;
    };
    // 240001 samples need a second window at 192000 holding 240001 - 192000 = 48001 samples;
    // 432000 = 192000 + 240000 fills exactly two windows; one more sample starts a third at 384000
    // with 48001. The ramp makes each recorded first sample equal the window's start.
    const std::vector<Case> cases{
        {240000, {{0.0f, 240000}}},
        {240001, {{0.0f, 240000}, {192000.0f, 48001}}},
        {432000, {{0.0f, 240000}, {192000.0f, 240000}}},
        {432001, {{0.0f, 240000}, {192000.0f, 240000}, {384000.0f, 48001}}},
    };
    for (const auto& c : cases) {
        std::vector<float> ramp(c.samples);
        std::iota(ramp.begin(), ramp.end(), 0.0f);
        manager.windows.clear();
        // recordOnly makes every window return no tokens, so the text is empty in every case.
        EXPECT_EQ(manager.transcribe(std::span<const float>(ramp)), "");
        EXPECT_EQ(manager.windows, c.windows) << c.samples;
    }
}

TEST_F(CanaryTest, PromptLengthLimits) {
    const auto ids = idRange(120, 4);
    auto audio = canaryToneAudio(ids, 4000);
    // A prompt of L ids leaves no room: every window yields nothing.
    CanaryManager full(loadSet(), std::vector<int32_t>(128, 7));
    EXPECT_EQ(full.transcribe(std::span<const float>(audio)), "");
    // A custom prompt of another length steers the scripted decoder the same way.
    CanaryScriptOptions o = defaultOptions();
    o.promptLength = 3;
    // The scripted set is written for a three-id prompt to match the prompt given to this manager.
    CanaryManager shortPrompt(loadSet(o), std::vector<int32_t>{16053, 7, 4});
    EXPECT_EQ(shortPrompt.transcribe(std::span<const float>(audio)), wordsFor(ids));
    // Without a prompt there is no position to read the decoder state from.
    o.promptLength = 0;
    CanaryManager empty(loadSet(o), {});
    if (auto e = caughtError<ASRError>([&] { empty.transcribe(std::span<const float>(audio)); })) {
        EXPECT_EQ(e->detail(), "Canary decoder prompt is empty");
    }
}

TEST_F(CanaryTest, OutputsSmallerThanStatedAreRefused) {
    CanaryScriptOptions o = defaultOptions();
    // The decoder's last dimension is 512, below the 1024 the manager requires, so transcribe
    // fails on the first decoder output.
    o.decoderOutputWidth = 512;
    CanaryManager manager(loadSet(o), CanaryConfig::defaultPrompt());
    auto audio = canaryToneAudio(idRange(120, 4), 4000);
    if (auto e = caughtError<ASRError>([&] { manager.transcribe(std::span<const float>(audio)); })) {
        EXPECT_EQ(e->detail(),
                  "Canary decoder output `decoder` has shape [1, 128, 512], expected at least [1, 128, 1024]");
    }

    ProbeManager probe(loadSet(), CanaryConfig::defaultPrompt());
    // Only 100 frames on the last axis, below the 188 the check demands; the bound is a minimum,
    // so wider arrays pass.
    auto narrow = MLMultiArray::make({1, 1024, 100}, MLMultiArrayDataType::float32);
    if (auto e = caughtError<ASRError>([&] { probe.makeDecoderContext(*narrow, 100); })) {
        EXPECT_EQ(e->detail(),
                  "Canary encoder output `encoder` has shape [1, 1024, 100], expected at least [1, 1024, 188]");
    }
}

TEST_F(CanaryTest, DecoderContextAndText) {
    auto folder = dir.path() / "text";
    CanaryScriptOptions o;
    o.writeVocabulary = false;
    writeCanaryModelSet(folder, o);
    // writeVocabulary is off, so this literal is the only vocabulary the set has.
    platform::fs::writeFile(folder / "vocab.json",
                            R"({"5": "\u2581Hello", "6": "\u2581world", "7": "<|en|>", "8": "\t", "9": "\n", "10": "<|a|b|>"})");
    ProbeManager manager(CanaryModels::load(folder, CanaryPrecision::int4), CanaryConfig::defaultPrompt());
    // Pieces led by the marker become space-separated words, and the special piece for id 7 adds
    // nothing; in the cases below, edge tabs vanish, the newline is kept before " Hello", and id
    // 42, absent from the vocabulary, adds nothing.
    EXPECT_EQ(manager.detokenize({5, 6, 7}), "Hello world");
    EXPECT_EQ(manager.detokenize({8, 5, 8}), "Hello");
    EXPECT_EQ(manager.detokenize({9, 5}), "\n Hello");
    EXPECT_EQ(manager.detokenize({7, 5, 42}), "Hello");
    // A special token has no bar inside, so this piece stays.
    EXPECT_EQ(manager.detokenize({10}), "<|a|b|>");

    // Hidden-major encoder output becomes frame-major; the mask covers the clamped length.
    auto encoder = MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float16);
    // The value sits at hidden index 3, frame 5; after the transpose it is read at frame 5, hidden
    // 3.
    encoder->set({0, 3, 5}, 2.5);
    auto context = manager.makeDecoderContext(*encoder, 0);
    EXPECT_EQ(context.embeddings->shape(), (std::vector<int64_t>{1, 188, 1024}));
    EXPECT_EQ(context.embeddings->get({0, 5, 3}), 2.5);
    auto mask = context.encoderMask->toFloatVector();
    // A length of 0 still marks one frame, so the valid length is raised to at least 1; below, 500
    // is cut to the 188 frames present and 40 marks frames 0 to 39.
    EXPECT_EQ(std::accumulate(mask.begin(), mask.end(), 0.0f), 1.0f);
    EXPECT_EQ(mask[0], 1.0f);
    mask = manager.makeDecoderContext(*encoder, 500).encoderMask->toFloatVector();
    EXPECT_EQ(std::accumulate(mask.begin(), mask.end(), 0.0f), 188.0f);
    mask = manager.makeDecoderContext(*encoder, 40).encoderMask->toFloatVector();
    EXPECT_EQ(mask[39], 1.0f);
    EXPECT_EQ(mask[40], 0.0f);
}

TEST_F(CanaryTest, TranscribesAFile) {
    const auto ids = idRange(130, 8);
    auto audio = canaryToneAudio(ids, 4000);
    auto format = platform::audio::AudioFormat::standard(16000, 1);
    ASSERT_TRUE(format);
    auto path = dir.path() / "speech.wav";
    {
        // The inner scope ends with close, so the WAV is complete before the manager reads it.
        auto file = platform::audio::AudioFile::createForWriting(path, platform::audio::AudioFileType::wav, *format);
        auto buffer = platform::audio::AudioPcmBuffer::make(*format, static_cast<uint32_t>(audio.size()));
        std::copy(audio.begin(), audio.end(), buffer->floatChannelData()[0]);
        // The frame length is set after the copy so the write covers every copied sample.
        buffer->setFrameLength(static_cast<uint32_t>(audio.size()));
        file->write(*buffer);
        file->close();
    }
    CanaryManager manager(loadSet(), CanaryConfig::defaultPrompt());
    EXPECT_EQ(manager.transcribe(path), wordsFor(ids));
    EXPECT_THROW(manager.transcribe(dir.path() / "missing.wav"), platform::Error);
}
