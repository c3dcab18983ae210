// The Paraformer recognizer on the tone-slot model set: buckets, integrate-and-fire, designed audio to text in both
// precisions, caps, vocabulary forms, package-only folders and refused model outputs.
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/offline/Paraformer.hpp"
#include "Sonavex/asr/offline/SenseVoice.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/offline/OfflineFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testing::expectError;
using testsupport::SyntheticParaformerSet;

// Bucket sizes are 128, 256, 512, 1024 and 1800; a count picks the smallest that holds it, and
// counts above 1800 still get 1800. Paraformer and SenseVoice must agree on every case.
TEST(ParaformerConfig, BucketsAreTheFirstThatHoldTheFrames) {
    const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 128},     {1, 128},     {128, 128},  {129, 256},
                                                            {512, 512},   {513, 1024},  {1025, 1800}, {1800, 1800},
                                                            {5000, 1800}};
    for (const auto& [frames, bucket] : cases) {
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
        EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
    }
    EXPECT_EQ(paraformerPrecisionFromRawValue("int8"), ParaformerPrecision::int8);
    // Parsing the precision is case-sensitive, so "INT8" gives no value.
    EXPECT_FALSE(paraformerPrecisionFromRawValue("INT8"));
}

// Each row is one 2-value hidden frame, and a fire's embedding is the weighted sum of the rows it
// took in. In the last case, frame 0 fires with (1, 0) and carries 1.5. Frame 1 fires again and
// can give only 1 − 1.5 = −0.5 of its row, giving (1.5, −0.5). Its leftover 0.1 + 0.5 = 0.6 then
// reaches the tail fire at index 3 as (0, 0.6).
TEST(ParaformerCif, FiresAsTheWeightsAccumulate) {
    const std::vector<std::vector<float>> rows = {{1, 0}, {0, 1}, {1, 1}};
    struct Case {
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeds;
        std::vector<int64_t> fires;
    };
    const std::vector<Case> cases = {
        // Only the tail fires: 0.9 + 0.45 reaches 1.
        {{0.3f, 0.3f, 0.3f}, {{0.3f + 0.3f, 0.3f + 0.3f}}, {3}},
        // One fire at frame 1 (frame 1 gives 0.4 to it); the remainder 0.2 + 0.45 stays below 1.
        {{0.6f, 0.6f, 0.0f}, {{0.6f, 0.4f}}, {1}},
        // An accumulator of exactly 1 fires at once, with nothing carried over.
        {{0.5f, 0.5f, 0.0f}, {{0.5f, 0.5f}}, {1}},
        // A weight above 1 makes the next step fire whatever its own weight.
        {{2.5f, 0.1f, 0.0f}, {{1, 0}, {1.5f, -0.5f}, {0, 0.6f}}, {0, 1, 3}},
    };
    for (const auto& c : cases) {
        // Fire frames index the frame where a fire happened; a tail fire is reported at index
        // rows.size(), one past the last row.
        const auto result = ParaformerCif::integrateAndFireWithFireFrames(rows, c.alphas);
        EXPECT_EQ(result.fireFrames, c.fires);
        ASSERT_EQ(result.embeds.size(), c.embeds.size());
        for (size_t i = 0; i < c.embeds.size(); ++i) {
            for (size_t d = 0; d < 2; ++d) EXPECT_NEAR(result.embeds[i][d], c.embeds[i][d], 1e-6) << i << "," << d;
        }
    }
    // Two rows [2.5, 0.1]: the tail also fires with the carried 0.6 of row 1.
    const auto tail = ParaformerCif::integrateAndFireWithFireFrames({{1, 0}, {0, 1}}, {2.5f, 0.1f});
    EXPECT_EQ(tail.fireFrames, (std::vector<int64_t>{0, 1, 2}));
    ASSERT_EQ(tail.embeds.size(), 3u);
    EXPECT_NEAR(tail.embeds[2][1], 0.6f, 1e-6);
    // Empty rows with empty weights give no embeddings and no error.
    EXPECT_TRUE(ParaformerCif::integrateAndFireWithFireFrames({}, {}).embeds.empty());
    // A weight count that differs from the row count (1 against 3) is refused as processingFailed.
    expectError<ASRError>([&] { ParaformerCif::integrateAndFireWithFireFrames(rows, {0.5f}); },
                          ASRError::Kind::processingFailed);
}

// The parameter is true for the int8 set and false for the fp16 set.
class ParaformerRecognition : public ::testing::TestWithParam<bool> {};

TEST_P(ParaformerRecognition, DesignedAudioSpellsItsTokens) {
    const bool int8 = GetParam();
    platform::fs::TemporaryDirectory folder("paraformer");
    SyntheticParaformerSet set;
    set.int8 = int8;
    // The fp16 set writes half-precision outputs and an array vocabulary, and the int8 set writes
    // an object vocabulary. The same text must come out of both forms.
    set.halfOutputs = !int8;
    set.objectVocabulary = int8;
    set.slotPieces = {{1, "▁ni"}, {2, "hao@@"}, {4, "▁ma"}, {5, "你"}};
    set.write(folder.path());
    const auto precision = int8 ? ParaformerPrecision::int8 : ParaformerPrecision::fp16;
    EXPECT_TRUE(ParaformerModels::modelsExist(folder.path(), precision));
    // modelsExist looks only for the precision asked, so the set that was not written is reported
    // missing.
    EXPECT_FALSE(ParaformerModels::modelsExist(folder.path(), int8 ? ParaformerPrecision::fp16 : ParaformerPrecision::int8));
    auto models = ParaformerModels::load(folder.path(), precision);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    // The manager takes ownership of the loaded models.
    ParaformerManager manager(std::move(models));

    testsupport::clearOfflineKernelLog();
    // Slot 3 has no piece and is skipped; "@@" stays in the plain transcript.
    EXPECT_EQ(manager.transcribe(testsupport::toneSlotAudio({1, 2, 3, 5, 4})), "nihao@@你 ma");
    const auto log = testsupport::offlineKernelLog();
    ASSERT_EQ(log.waveformLengths.size(), 1u);
    EXPECT_GT(log.waveformPeaks[0], 16000.0f);  // samples were scaled by 32768
    // The five slots give 26 frames, which fall in the 128 bucket while the real length of 26 is
    // passed beside it.
    EXPECT_EQ(log.encoderBuckets, (std::vector<int64_t>{128}));
    EXPECT_EQ(log.encoderLengths, (std::vector<int64_t>{26}));  // 1 + 5 × (4 + 1) frames
    // The decoder sees all five fires, including slot 3, which has no piece. The missing piece is
    // dropped only when text is built. "▁" becomes a space that is trimmed at the start, giving
    // "nihao@@你 ma".
    EXPECT_EQ(log.decoderTokenCounts, (std::vector<int64_t>{5}));

    // The timed path runs the same models and times words inside the recording.
    const auto words = manager.transcribeWithTimestamps(testsupport::toneSlotAudio({1, 4}));
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front().text, "ni");
    EXPECT_GE(words.front().startTime, 0.0);
    // Two slots make 1 + 2 × 5 = 11 frames, and 11 × 0.06 s bounds the last word's end to inside
    // the recording.
    EXPECT_LE(words.back().endTime, 11 * 0.06 + 1e-9);
    EXPECT_LT(words.front().startTime, words.front().endTime);

    // Silence fires nothing: no decoder run, empty text. Empty audio runs no model at all.
    testsupport::clearOfflineKernelLog();
    // 9600 zero samples produce no fire, so the decoder is never run.
    EXPECT_EQ(manager.transcribe(std::vector<float>(9600, 0.0f)), "");
    EXPECT_TRUE(testsupport::offlineKernelLog().decoderTokenCounts.empty());
    testsupport::clearOfflineKernelLog();
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");
    EXPECT_TRUE(manager.transcribeWithTimestamps(std::vector<float>{}).empty());
    // Neither the plain nor the timed path sends empty audio to the preprocessor.
    EXPECT_TRUE(testsupport::offlineKernelLog().waveformLengths.empty());
}

INSTANTIATE_TEST_SUITE_P(Precisions, ParaformerRecognition, ::testing::Values(false, true));

// Paraformer caps the encoder input at 512 frames, lower than the 1800 bucket that SenseVoice can
// use.
TEST(ParaformerRecognition, LongInputIsCutToItsFirst512Frames) {
    platform::fs::TemporaryDirectory folder("paraformer-cap");
    SyntheticParaformerSet set;
    set.slotPieces = {{0, "a"}, {1, "b"}};
    ParaformerManager manager(ParaformerModels::load(set.write(folder.path()), ParaformerPrecision::fp16));

    // 600 frames: a tone inside the first 512 and one after them.
    auto audio = testsupport::toneSlotAudio({0});
    audio.resize(600 * testsupport::toneFrameSamples, 0.0f);
    const auto late = testsupport::toneSlotAudio({1});
    // The second tone starts at frame 560, past the cap, so only "a" from the first tone survives.
    std::copy(late.begin(), late.end(), audio.begin() + 560 * testsupport::toneFrameSamples);
    testsupport::clearOfflineKernelLog();
    EXPECT_EQ(manager.transcribe(audio), "a");
    auto log = testsupport::offlineKernelLog();
    EXPECT_EQ(log.encoderBuckets, (std::vector<int64_t>{512}));
    EXPECT_EQ(log.encoderLengths, (std::vector<int64_t>{512}));

    // 129 frames take the 256 bucket (the kernel refuses padding that is not zero).
    testsupport::clearOfflineKernelLog();
    // 129 silent frames give an empty transcript but still run the encoder, padded into the 256
    // bucket with the true length 129.
    EXPECT_EQ(manager.transcribe(std::vector<float>(129 * testsupport::toneFrameSamples, 0.0f)), "");
    log = testsupport::offlineKernelLog();
    EXPECT_EQ(log.encoderBuckets, (std::vector<int64_t>{256}));
    EXPECT_EQ(log.encoderLengths, (std::vector<int64_t>{129}));
}

TEST(ParaformerRecognition, MoreThan128FiresDecodeTheFirst128) {
    platform::fs::TemporaryDirectory folder("paraformer-tokens");
    SyntheticParaformerSet set;
    set.slotPieces = {{0, "a"}, {1, "b"}};
    ParaformerManager manager(ParaformerModels::load(set.write(folder.path()), ParaformerPrecision::fp16));
    std::vector<int> slots;
    // Alternating slots 0 and 1 spell "abab…", one character per fire, so the text length counts
    // the decoded tokens.
    for (int i = 0; i < 200; ++i) slots.push_back(i % 2);
    testsupport::clearOfflineKernelLog();
    // One frame per token and one gap: 401 frames, cut to 512 is no cut; 200 fires, 128 decoded.
    const std::string text = manager.transcribe(testsupport::toneSlotAudio(slots, 1, 1));
    EXPECT_EQ(text.size(), 128u);
    EXPECT_EQ(text.substr(0, 4), "abab");
    EXPECT_EQ(testsupport::offlineKernelLog().decoderTokenCounts, (std::vector<int64_t>{128}));
}

TEST(ParaformerModels, VocabularyForms) {
    platform::fs::TemporaryDirectory folder("paraformer-vocab");
    const auto vocab = [&](const std::string& text) {
        platform::fs::writeFile(folder.path() / "vocab.json", text);
        return ParaformerModels::loadVocabulary(folder.path());
    };
    // An array vocabulary maps each position to its string.
    EXPECT_EQ(vocab(R"(["a","b","c","d"])"), (std::map<int64_t, std::string>{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}));
    // Object keys are read as signed integers, so "+7" becomes 7 and "-2" becomes -2; the keys "x"
    // and "" are dropped without error.
    EXPECT_EQ(vocab(R"({"0":"z","x":"skip","+7":"s","-2":"n","":"e"})"),
              (std::map<int64_t, std::string>{{-2, "n"}, {0, "z"}, {7, "s"}}));
    // A bare number, a non-string value, a non-string array item and text that is not JSON all get
    // the same message.
    for (const std::string bad : {"42", R"({"0":1})", R"(["a",1])", "not json"}) {
        expectError<ASRError>([&] { vocab(bad); }, ASRError::Kind::processingFailed,
                              "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
    }
    platform::fs::removeAll(folder.path() / "vocab.json");
    // A missing vocab.json throws, though not as the parse error above.
    EXPECT_THROW(ParaformerModels::loadVocabulary(folder.path()), std::exception);
}

TEST(ParaformerModels, FoldersOfPackagesAndMissingModels) {
    platform::fs::TemporaryDirectory folder("paraformer-packages");
    SyntheticParaformerSet set;
    set.packagesOnly = true;
    set.slotPieces = {{0, "a"}};
    set.write(folder.path());
    // Packages are compiled on every load and never count as a complete set.
    EXPECT_FALSE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::fp16));
    ParaformerManager manager(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    EXPECT_EQ(manager.transcribe(testsupport::toneSlotAudio({0})), "a");
    // Loading from packages writes no compiled model into the folder.
    EXPECT_FALSE(fs::exists(folder.path() / "ParaformerEncoder.mlmodelc"));

    // The int8 set is looked for by its own names.
    expectError<ASRError>([&] { ParaformerModels::load(folder.path(), ParaformerPrecision::int8); },
                          ASRError::Kind::processingFailed,
                          "ASR processing failed: Paraformer model not found: ParaformerEncoder_int8");
    platform::fs::removeAll(folder.path() / "ParaformerEncoder.mlpackage");
    expectError<ASRError>([&] { ParaformerModels::load(folder.path(), ParaformerPrecision::fp16); },
                          ASRError::Kind::processingFailed,
                          "ASR processing failed: Paraformer model not found: ParaformerEncoder");
}

TEST(ParaformerRecognition, RefusesOutputsTooSmallForTheirReaders) {
    // The standard kernels must be registered so that the other models in the set can still run
    // beside the scripted preprocessor.
    testsupport::registerStandardKernels();
    platform::fs::TemporaryDirectory folder("paraformer-bad");
    SyntheticParaformerSet set;
    set.slotPieces = {{0, "a"}};
    set.write(folder.path());
    testsupport::ScriptedKernel preprocessor("offline.test.badFeatures");
    // The scripted preprocessor returns 3 frames of 400 values, fewer than the 560 values per
    // frame that the reader needs.
    preprocessor.then({{"features", std::vector<float>(3 * 400, 1.0f)}}, {{"features", {1, 3, 400}}});
    // The waveform input's second dimension may be 0 or any larger size, so audio of any length is
    // accepted.
    const auto waveform = testsupport::MLFeatureSpec::ranged("waveform", platform::MLMultiArrayDataType::float32,
                                                             {1, 1}, {{1, 1}, {0, std::nullopt}});
    testsupport::MLBundleWriter(preprocessor.id())
        .input(waveform)
        .output(testsupport::MLFeatureSpec::array("features", platform::MLMultiArrayDataType::float32, {1, 3, 400}))
        .writeCompiled(folder.path(), "ParaformerPreprocessor");
    ParaformerManager narrow(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    const auto error = testing::caughtError<ASRError>([&] { narrow.transcribe(std::vector<float>(960, 0.1f)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
    EXPECT_NE(error->detail().find("does not hold 3 frames of 560 values"), std::string::npos) << error->detail();

    testsupport::ScriptedKernel silent("offline.test.noFeatures");
    // The output is named "other", so no `features` output exists for the reader to take.
    silent.then({{"other", {1.0f}}});
    testsupport::MLBundleWriter(silent.id())
        .input(waveform)
        .output(testsupport::MLFeatureSpec::array("other", platform::MLMultiArrayDataType::float32, {1}))
        .writeCompiled(folder.path(), "ParaformerPreprocessor");
    ParaformerManager missing(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    expectError<ASRError>([&] { missing.transcribe(std::vector<float>(960, 0.1f)); }, ASRError::Kind::processingFailed,
                          "ASR processing failed: Paraformer preprocessor produced no `features`");
}

}  // namespace
}  // namespace sonavex
