// The Cohere pipeline on the checking encoder and decoder: loading, step limits, both mask forms and cache types,
// 40 s through one window and through merged windows, and the text and merge tables.
#include <gtest/gtest.h>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/offline/CoherePipeline.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/offline/CohereFixtures.hpp"
#include "tests/support/offline/OfflineFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::MLMultiArrayDataType;
using Language = CohereAsrConfig::Language;
using testing::expectError;

// The front end frames audio in 400-sample windows advanced by 160 samples into 128 mel bands; at
// the 16000 samples per second that the window arithmetic below implies, the hop is 10 ms, so
// 560000 samples become 3500 frames.
CohereMelSpectrogram::Config frontEnd() {
    CohereMelSpectrogram::Config config;
    config.winLength = 400;
    config.hopLength = 160;
    config.nMels = 128;
    config.magPower = 2;
    config.logZeroGuard = 5.9604645e-8f;
    config.cmvnEpsilon = 1e-5f;
    return config;
}

// Both ends are included and a first above last gives an empty vector; range(1000, 1098) holds 99
// ids.
std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

// Every test shares one temporary folder and one pipeline; the manual clock keeps any timing the
// pipeline reads independent of the wall clock.
class CohereModels : public ::testing::Test {
protected:
    CoherePipeline::LoadedModels load(const testsupport::SyntheticCohereSet& set) {
        // Writing the set again overwrites the shared folder, and the same path serves as the
        // encoder, decoder and vocabulary folder; the decoder variant follows set.v1.
        set.write(folder.path());
        return CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(),
                                          set.v1 ? CoherePipeline::DecoderVariant::v1 : CoherePipeline::DecoderVariant::v2,
                                          platform::MLComputeUnits::cpuAndNeuralEngine);
    }
    platform::fs::TemporaryDirectory folder{"cohere"};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    CoherePipeline pipeline{std::make_shared<CohereMelSpectrogram>(frontEnd()), clock};
};

TEST_F(CohereModels, StepLimitsAndBothMaskForms) {
    struct Case {
        bool v1;
        MLMultiArrayDataType cache;
        MLMultiArrayDataType logits;
    };
    // The two cases swap the cache and logits element types and the decoder variant, so both mask
    // forms run with each type as cache and as logits.
    for (const Case c : {Case{false, MLMultiArrayDataType::float16, MLMultiArrayDataType::float32},
                         Case{true, MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}}) {
        testsupport::SyntheticCohereSet set;
        set.v1 = c.v1;
        set.cacheType = c.cache;
        set.logitsType = c.logits;
        // With neverEnd the fixture never emits an end token, so only maxNewTokens and the
        // position limit stop decoding.
        set.neverEnd = true;
        const auto models = load(set);
        EXPECT_EQ(models.encoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
        const auto audio = testsupport::sine(1.0, 300, 0.3f);
        // maxNewTokens 0 still yields the token predicted while feeding the last prompt token.
        EXPECT_EQ(pipeline.transcribe(audio, models, Language::english, {0, 1, 0}).tokenIds, (std::vector<int64_t>{1000}));
        // 200 is capped by the 108 positions: 99 tokens.
        testsupport::clearCohereKernelLog();
        const auto capped = pipeline.transcribe(audio, models, Language::english, {200, 1, 0});
        EXPECT_EQ(capped.tokenIds, range(1000, 1098));
        EXPECT_EQ(testsupport::cohereKernelLog().decoderPositions, range(0, 107));
        // A limit of 5 yields six ids, one more than the limit, just as a limit of 0 yields one.
        EXPECT_EQ(pipeline.transcribe(audio, models, Language::english, {5, 1, 0}).tokenIds, range(1000, 1005));
    }
}

TEST_F(CohereModels, FortySecondsThroughOneWindowAndThroughMergedWindows) {
    testsupport::SyntheticCohereSet set;
    // Each script entry pairs a feature length with the ids the fixture decodes for it; the two
    // runs overlap in 110…115.
    set.script = {{3500, range(100, 115)}, {1000, range(110, 120)}};
    // Pieces starting with "▁" become separate words in the text.
    for (int64_t id = 100; id <= 120; ++id) set.vocabulary[id] = "▁w" + std::to_string(id);
    set.vocabulary[3] = "<|endoftext|>";
    const auto models = load(set);
    const auto audio = testsupport::sine(40.0, 300, 0.3f);

    testsupport::clearCohereKernelLog();
    // Only a 3500-frame feature length is logged for the 40 s input: 3500 frames at the 160-sample
    // hop are 560000 samples, so transcribe decodes at most one window.
    const auto single = pipeline.transcribe(audio, models, Language::english, {100, 1, 0});
    EXPECT_EQ(single.tokenIds, range(100, 115));
    EXPECT_EQ(testsupport::cohereKernelLog().featureLengths, (std::vector<int64_t>{3500}));
    // The word marker of the first piece leaves no leading space.
    EXPECT_EQ(single.text.substr(0, 14), "w100 w101 w102");

    testsupport::clearCohereKernelLog();
    const auto merged = pipeline.transcribeLong(audio, models, Language::english, {100, 1, 0});
    // Windows [0, 560000) and [480000, 640000): the overlap 110…115 is matched and kept once.
    EXPECT_EQ(testsupport::cohereKernelLog().featureLengths, (std::vector<int64_t>{3500, 1000}));
    EXPECT_EQ(merged.tokenIds, range(100, 120));
    EXPECT_EQ(merged.text.substr(merged.text.size() - 9), "w119 w120");

    // Exactly one window's worth is one window.
    testsupport::clearCohereKernelLog();
    // Exactly 560000 samples yield a single 3500-frame window and no empty second one.
    pipeline.transcribeLong(std::vector<float>(560000, 0.01f), models, Language::english, {3, 1, 0});
    EXPECT_EQ(testsupport::cohereKernelLog().featureLengths, (std::vector<int64_t>{3500}));
}

TEST_F(CohereModels, RefusedInputsAndModels) {
    testsupport::SyntheticCohereSet set;
    const auto models = load(set);
    // 159 samples, one fewer than the hop, are refused before any model runs.
    expectError<CohereAsrError>([&] { pipeline.transcribe(std::vector<float>(159, 0.1f), models, Language::english, {4, 1, 0}); },
                                CohereAsrError::Kind::invalidInput, "Invalid input: Audio too short to extract mel features");
    expectError<CohereAsrError>([&] { pipeline.transcribe(std::vector<float>(16000, 0.1f), models, Language::english, {-1, 1, 0}); },
                                CohereAsrError::Kind::invalidInput, "Invalid input: maxNewTokens must not be negative, got -1");
    // Another language's prompt reaches the decoder, which expects English: the fixture fails the step.
    EXPECT_THROW(pipeline.transcribe(std::vector<float>(16000, 0.1f), models, Language::french, {4, 1, 0}), std::exception);

    // A folder holding only the v1 decoder, loaded as v2.
    platform::fs::TemporaryDirectory v1Folder("cohere-v1");
    // This set writes only the v1 decoder, so the v2 name is absent and the error reports the full
    // path it looked for and the variant.
    testsupport::SyntheticCohereSet v1;
    v1.v1 = true;
    v1.write(v1Folder.path());
    const fs::path wanted = v1Folder.path() / "cohere_decoder_cache_external_v2.mlmodelc";
    expectError<CohereAsrError>(
        [&] {
            CoherePipeline::loadModels(v1Folder.path(), v1Folder.path(), v1Folder.path(), CoherePipeline::DecoderVariant::v2,
                                       platform::MLComputeUnits::all);
        },
        CohereAsrError::Kind::modelNotFound, "Model not found: Decoder not found at " + wanted.string() + " (variant: v2).");

    // Without declared cache inputs the decoder is refused at load time, naming the first cache
    // input missing, and the kind is decodingFailed, not modelNotFound.
    testsupport::SyntheticCohereSet stateless;
    stateless.declareCaches = false;
    stateless.write(folder.path());
    const fs::path decoderPath = folder.path() / "cohere_decoder_cache_external_v2.mlmodelc";
    expectError<CohereAsrError>(
        [&] {
            CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), CoherePipeline::DecoderVariant::v2,
                                       platform::MLComputeUnits::all);
        },
        CohereAsrError::Kind::decodingFailed,
        "Decoding failed: Decoder at " + decoderPath.string() + " is not cache-external (missing k_cache_0).");

    // A valid set is written again, then vocab.json is replaced by an object whose value is a
    // number rather than a piece string.
    set.write(folder.path());
    platform::fs::writeFile(folder.path() / "vocab.json", R"({"1": 2})");
    expectError<CohereAsrError>(
        [&] {
            CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), CoherePipeline::DecoderVariant::v2,
                                       platform::MLComputeUnits::all);
        },
        CohereAsrError::Kind::modelNotFound, "Model not found: Invalid vocab.json format");
}

TEST(CohereText, MergeTable) {
    // The whole prefix is kept and only the suffix after the matched run is appended: the run 3 4
    // 5 6 leaves 7 8, giving 1…8 with a minimum run of 4; with a minimum of 5 no run qualifies and
    // the streams are simply joined.
    const std::vector<int64_t> prefix = {1, 2, 3, 4, 5, 6}, suffix = {3, 4, 5, 6, 7, 8};
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(prefix, suffix, 32, 4), range(1, 8));
    auto concatenated = prefix;
    concatenated.insert(concatenated.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(prefix, suffix, 32, 5), concatenated);
    // An empty side returns the other stream unchanged.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({}, suffix, 32, 4), suffix);
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(prefix, {}, 32, 4), prefix);
    // Only the last and first `windowTokens` are compared: a match outside them does not count.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2, 3, 4, 9}, {1, 2, 3, 4}, 2, 2).size(), 9u);
    // Of two runs of equal length the first found (in tail order) wins.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({7, 8, 1, 2}, {1, 2, 5, 7, 8, 6}, 32, 2),
              (std::vector<int64_t>{7, 8, 1, 2, 6}));
}

TEST(CohereText, TokensToTextWithByteFallback) {
    const std::map<int64_t, std::string> vocabulary = {
        {0, "<unk>"}, {3, "</s>"}, {4, "<s>"}, {10, "▁Hel"}, {11, "lo"}, {12, "<0xC3>"}, {13, "<0xa9>"},
        {14, "▁x"}, {15, "<|en|>"}, {16, ""}, {17, "<0xZZ>"}, {18, "<0x41"},
    };
    // Byte pieces are gathered and decoded as UTF-8, so C3 A9 gives é and a lone C3 gives U+FFFD;
    // unknown ids, empty pieces and the angle-bracket markers give nothing, and malformed byte
    // pieces stay literal.
    const std::vector<std::pair<std::vector<int64_t>, std::string>> cases = {
        {{10, 11, 12, 13, 14}, "Helloé x"},
        {{10, 12}, "Hel\xEF\xBF\xBD"},
        {{0, 1, 2, 3, 4, 15, 16, 99, 10}, "Hel"},
        {{17, 18}, "<0xZZ><0x41"},
        {{}, ""},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(ids, vocabulary), text);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xC3>"), uint8_t{0xC3});
    // Hex digits are read without regard to case.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xc3>"), uint8_t{0xC3});
    EXPECT_FALSE(CoherePipeline::parseByteFallback("<0xC3"));
    EXPECT_FALSE(CoherePipeline::parseByteFallback("<0xG3>"));
    // 1000 × 438 / 3500 ≈ 125.14 rounds up to 126; the second argument caps the result, so 438
    // becomes 400; and an empty input still yields one frame.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1000, 438, 3500, 438), 126);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400, 3500, 438), 400);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
}

}  // namespace
}  // namespace sonavex
