// The keyword spotter end to end on the synthetic CTC models: designed audio saying a term is found at the right
// frames and times in one window, in chunked audio and through every head layout; and the inference's checks of
// untrusted model outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/vocabulary/CtcDecoder.hpp"
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "Sonavex/vocabulary/CtcTokenizer.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/ctc/SyntheticCtc.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::MLMultiArrayDataType;
using testsupport::MLBundleWriter;
using testsupport::MLFeatureSpec;
using testsupport::ScriptedKernel;
using testsupport::SpokenToken;
using testsupport::SyntheticCtc;
using testsupport::SyntheticCtcOptions;

using sonavex::testsupport::B;
// Samples per output row of the synthetic models; tests place a spoken token at row r by starting
// it at r * kSpotterFrame.
constexpr int64_t kSpotterFrame = SyntheticCtc::samplesPerFrame;
// Seconds per row of a full window: 240000 samples over 188 rows.
constexpr double fullWindowFrame = 240000.0 / 188.0 / 16000.0;

// A detection a test requires: the term's text and its row span. The times are not listed because
// expectDetections derives them from these rows and the result's frame duration.
struct Expected {
    std::string term;
    int64_t startFrame;
    int64_t endFrame;
};

// Each spotter() call writes a fresh synthetic model folder under root. The tokenizer is loaded
// once, from the first folder, and vocabulary() dereferences it, so a test must build a spotter
// before asking for the vocabulary. TearDown removes every folder together with root.
class SpotterTest : public ::testing::Test {
protected:
    // Done before any folder is loaded, so the synthetic kernels exist when the models are opened.
    void SetUp() override { SyntheticCtc::registerKernels(); }
    void TearDown() override { fs::remove_all(root); }

    // A numbered folder per call lets each spotter carry its own options without overwriting the
    // files of an earlier spotter in the same test.
    CtcKeywordSpotter spotter(const SyntheticCtcOptions& options = {}) {
        const fs::path folder = root / ("set" + std::to_string(++folders));
        SyntheticCtc::writeFolder(folder, options);
        if (!tokenizer) tokenizer = CtcTokenizer::load(folder);
        CtcModels models = CtcModels::loadDirect(folder);
        // The blank is one past the last token id. With the 40-token synthetic vocabulary each row
        // holds 41 entries and the blank is id 40.
        const auto blank = static_cast<int64_t>(models.vocabulary.size());
        return CtcKeywordSpotter(std::move(models), blank);
    }

    // Three terms with their CTC ids from the folder's tokenizer.
    CustomVocabularyContext vocabulary() const {
        std::vector<CustomVocabularyTerm> terms;
        // The CTC ids go in the fifth constructor argument, so these terms are searched through
        // the CTC-id path and not through the main-recognizer ids.
        for (const char* text : {"nebula", "orbit", "cat"}) {
            terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(text));
        }
        return CustomVocabularyContext(std::move(terms));
    }

    // Maps each piece to its synthetic token id and says the pieces in order from startSample.
    // Each piece lasts 2 rows, as the expected spans show: ▁neb at rows 20-21 and ula at rows
    // 22-23.
    static std::vector<SpokenToken> word(const std::vector<std::string>& pieces, int64_t startSample) {
        std::vector<int64_t> ids;
        for (const auto& piece : pieces) ids.push_back(SyntheticCtc::tokenId(piece));
        return SyntheticCtc::say(ids, startSample, 2);
    }

    // Detections are compared in order. Each time must equal its row times frameDuration, and each
    // detection must carry the result's total row count.
    static void expectDetections(const CtcKeywordSpotter::SpotKeywordsResult& result,
                                 const std::vector<Expected>& expected) {
        ASSERT_EQ(result.detections.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto& d = result.detections[i];
            SCOPED_TRACE(expected[i].term);
            EXPECT_EQ(d.term.text(), expected[i].term);
            EXPECT_EQ(d.startFrame, expected[i].startFrame);
            EXPECT_EQ(d.endFrame, expected[i].endFrame);
            EXPECT_DOUBLE_EQ(d.startTime, static_cast<double>(d.startFrame) * result.frameDuration);
            EXPECT_DOUBLE_EQ(d.endTime, static_cast<double>(d.endFrame) * result.frameDuration);
            EXPECT_EQ(d.totalFrames, result.totalFrames);
            EXPECT_GT(d.score, -0.001f);  // peaked frames: almost certain
        }
    }

    // Created when the fixture is constructed, so it exists before SetUp runs.
    fs::path root = platform::fs::makeTemporaryDirectory("ctc-spotter");
    int folders = 0;
    std::shared_ptr<const CtcTokenizer> tokenizer;
};

TEST_F(SpotterTest, OneWindowFindsTheSpokenTermsAndCutsThePaddingRows) {
    auto s = spotter();
    // "nebula" at frame 20 (▁neb 20-21, ula 22-23), "cat" at frame 40 (40-41); 5 s of audio.
    auto tokens = word({B + "neb", "ula"}, 20 * kSpotterFrame);
    for (auto t : word({B + "cat"}, 40 * kSpotterFrame)) tokens.push_back(t);
    // 80000 samples at 16 kHz is 5 s, a third of one 240000-sample window.
    const auto audio = SyntheticCtc::audio(tokens, 80000);
    const auto result = s.spotKeywordsWithLogProbs(audio, vocabulary());

    // 80000 samples of a 240000-sample window over 188 rows keep ceil(80000 / 1276.6) = 63 rows.
    EXPECT_EQ(result.totalFrames, 63);
    EXPECT_EQ(result.logProbs.size(), 63u);
    // 41 entries per row: 40 tokens plus the blank.
    EXPECT_EQ(result.logProbs[0].size(), 41u);
    // The duration covers only the rows that were kept: 80000 / 63 / 16000 ≈ 0.0794 s per row.
    EXPECT_DOUBLE_EQ(result.frameDuration, 80000.0 / 63.0 / 16000.0);
    // The first token counts from its last frame (restarting from the free leading blank costs nothing); the match
    // ends after the last token's first frame.
    expectDetections(result, {{"nebula", 21, 23}, {"cat", 41, 42}});
    // Greedy decoding of the same rows gives both words, so the log-probabilities returned with
    // the detections are the ones that were searched.
    EXPECT_EQ(ctcGreedyDecode(result.logProbs, s.models().vocabulary, s.blankId()), "nebula cat");
}

TEST_F(SpotterTest, WindowEdgesKeepTheRightRowCounts) {
    auto s = spotter();
    struct Case {
        int64_t samples;
        int64_t rows;
    };
    // A full window keeps all 188 rows. A single sample still keeps 1 row. 1277 samples is just
    // over one row's 1276.6 samples, so ceil gives 2.
    for (const Case& c : {Case{240000, 188}, Case{1, 1}, Case{1277, 2}}) {
        SCOPED_TRACE(c.samples);
        const auto result = s.computeWithStagedModels(SyntheticCtc::audio({}, c.samples));
        EXPECT_EQ(result.totalFrames, c.rows);
        EXPECT_EQ(result.audioSamplesUsed, c.samples);
        EXPECT_DOUBLE_EQ(result.frameDuration, static_cast<double>(c.samples) / static_cast<double>(c.rows) / 16000.0);
    }
    // No audio gives no rows and a frame duration of 0, not a division by zero rows.
    const auto empty = s.spotKeywordsWithLogProbs(std::vector<float>{}, vocabulary());
    EXPECT_TRUE(empty.detections.empty() && empty.logProbs.empty());
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_EQ(empty.frameDuration, 0.0);
}

// One sample past the window forces a second window. It starts 32000 samples (2 s) before the end,
// so it overlaps the first window.
TEST_F(SpotterTest, OneSampleOverAWindowIsChunkedAndBlended) {
    auto s = spotter();
    const auto audio = SyntheticCtc::audio(word({B + "or", "bit"}, 50 * kSpotterFrame), 240001);
    const auto chunked = s.computeLogProbsChunked(audio);
    // [0, 240000) gives 188 rows; [208000, 240001) 26 rows, of which 25 are blended into the last rows.
    EXPECT_EQ(chunked.totalFrames, 189);
    EXPECT_EQ(chunked.audioSamplesUsed, 240001);
    EXPECT_DOUBLE_EQ(chunked.frameDuration, fullWindowFrame);

    // The blended rows are the probability-domain average of the two windows' rows.
    const auto first = s.computeWithStagedModels(std::span(audio).first(240000));
    const auto second = s.computeWithStagedModels(std::span(audio).subspan(208000));
    ASSERT_EQ(second.totalFrames, 26);
    // Only the first and last blended rows (j = 0 and 24) are checked, each for token 0 and for
    // the blank, id 40.
    for (int64_t j : {0, 24}) {
        for (size_t v : {size_t{0}, size_t{40}}) {
            const float a = first.logProbs[static_cast<size_t>(163 + j)][v];
            const float b = second.logProbs[static_cast<size_t>(j)][v];
            EXPECT_NEAR(chunked.logProbs[static_cast<size_t>(163 + j)][v],
                        std::log((std::exp(a) + std::exp(b)) / 2.0f), 1e-4);
        }
    }
    // Row 188 has no partner in the first window, so it is copied unchanged rather than averaged.
    EXPECT_EQ(chunked.logProbs[188], second.logProbs[25]);

    const auto result = s.spotKeywordsWithLogProbs(audio, vocabulary());
    EXPECT_EQ(result.totalFrames, 189);
    // orbit is said from row 50; the detection starts at 51 because the first token counts from
    // its last row.
    expectDetections(result, {{"orbit", 51, 53}});
}

TEST_F(SpotterTest, ThirtySecondsRunInThreeChunksWithTermsAtTheirMergedRows) {
    auto s = spotter();
    // Chunks [0, 240000), [208000, 448000), [416000, 480000). Merged rows: 188, then 163 more from the second
    // window (its row r lands at 163 + r), then 26 from the third (its row r lands at 326 + r).
    auto tokens = word({B + "neb", "ula"}, 10 * kSpotterFrame);                  // first window, rows 10-13
    for (auto t : word({B + "or", "bit"}, 208000 + 40 * kSpotterFrame)) tokens.push_back(t);  // second window rows 40-43
    for (auto t : word({B + "cat"}, 416000 + 30 * kSpotterFrame)) tokens.push_back(t);        // third window rows 30-31
    const auto audio = SyntheticCtc::audio(tokens, 480000);
    const auto result = s.spotKeywordsWithLogProbs(audio, vocabulary());
    // 188 + 163 + 26 = 377 merged rows.
    EXPECT_EQ(result.totalFrames, 188 + 163 + 26);
    EXPECT_DOUBLE_EQ(result.frameDuration, fullWindowFrame);
    // orbit at second-window row 40 lands at 163 + 40 = 203 and is detected from 204. cat at
    // third-window row 30 lands at 326 + 30 = 356 and is detected from 357.
    expectDetections(result, {{"nebula", 11, 13}, {"orbit", 204, 206}, {"cat", 357, 358}});
    EXPECT_EQ(ctcGreedyDecode(result.logProbs, s.models().vocabulary, s.blankId()), "nebula orbit cat");
}

TEST_F(SpotterTest, EveryHeadAndAudioLayoutGivesTheSameDetections) {
    auto tokens = word({B + "neb", "ula"}, 30 * kSpotterFrame);
    for (auto t : word({B + "or", "bit"}, 60 * kSpotterFrame)) tokens.push_back(t);
    const auto audio = SyntheticCtc::audio(tokens, 120000);
    // The reference uses default options; the first spotter() call also fixes the tokenizer used
    // by every later vocabulary().
    const auto reference = spotter().spotKeywordsWithLogProbs(audio, vocabulary());
    expectDetections(reference, {{"nebula", 31, 33}, {"orbit", 61, 63}});

    struct Case {
        const char* name;
        // A pointer to one bool member of the options, so each case switches on exactly one
        // layout.
        bool SyntheticCtcOptions::*option;
    };
    const Case cases[] = {
        {"rank-4 head", &SyntheticCtcOptions::rank4Output},
        {"only ctc_head_output", &SyntheticCtcOptions::onlyNormalisedHead},
        {"float16 audio", &SyntheticCtcOptions::float16Audio},
        {"two-dimensional audio", &SyntheticCtcOptions::twoDimensionalAudio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticCtcOptions options;
        // All other options keep their defaults, so any difference from the reference comes from
        // this one layout.
        options.*c.option = true;
        const auto result = spotter(options).spotKeywordsWithLogProbs(audio, vocabulary());
        EXPECT_EQ(result.totalFrames, reference.totalFrames);
        expectDetections(result, {{"nebula", 31, 33}, {"orbit", 61, 63}});
        ASSERT_EQ(result.logProbs.size(), reference.logProbs.size());
        for (size_t t = 0; t < result.logProbs.size(); ++t) {
            for (size_t v = 0; v < result.logProbs[t].size(); ++v) {
                // The layouts must agree on every log-probability, not only on the detections, to
                // within 1e-5.
                ASSERT_NEAR(result.logProbs[t][v], reference.logProbs[t][v], 1e-5) << t << "," << v;
            }
        }
    }
}

// ---- Untrusted model outputs -----------------------------------------------------------------------------------

class ScriptedSpotterTest : public SpotterTest {
protected:
    // A mel model and an encoder that play fixed outputs.
    CtcKeywordSpotter scripted(std::vector<MLFeatureSpec> melOutputs, std::vector<MLFeatureSpec> encoderOutputs) {
        // The mel bundle takes one full window of float32 samples plus an int32 sample count. Its
        // outputs are whatever specs the test passes in.
        MLBundleWriter mel(melKernel.id());
        mel.input(MLFeatureSpec::array("audio", MLMultiArrayDataType::float32, {240000}))
            .input(MLFeatureSpec::array("audio_length", MLMultiArrayDataType::int32, {1}));
        for (auto& o : melOutputs) mel.output(o);
        MLBundleWriter encoder(encoderKernel.id());
        // The encoder declares mel_length as int32 and a float16 input_1. The tests then read what
        // the spotter fed into both.
        encoder.input(MLFeatureSpec::array("melspectrogram_features", MLMultiArrayDataType::float32, {1, 2, 3}))
            .input(MLFeatureSpec::array("mel_length", MLMultiArrayDataType::int32, {1}))
            .input(MLFeatureSpec::array("input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1}));
        for (auto& o : encoderOutputs) encoder.output(o);
        auto melModel = platform::MLModel::load(mel.writeCompiled(root, "Mel"));
        auto encoderModel = platform::MLModel::load(encoder.writeCompiled(root, "Encoder"));
        // Blank id 2 makes each scripted head row three entries wide: tokens 0 and 1, then the
        // blank.
        return CtcKeywordSpotter(CtcModels(melModel, encoderModel, CtcModels::defaultConfiguration(), {}, 
                                           CtcModelVariant::ctc110m), 2);
    }

    static MLFeatureSpec features() {
        return MLFeatureSpec::array("melspectrogram_features", MLMultiArrayDataType::float32, {1, 2, 3});
    }
    static MLFeatureSpec melLength() { return MLFeatureSpec::array("mel_length", MLMultiArrayDataType::float32, {1}); }

    // Runs one second of constant audio and returns the ASRError detail. It returns "no error"
    // when nothing is thrown, so a string comparison against the expected message fails visibly.
    static std::string failure(const CtcKeywordSpotter& s, int64_t samples = 16000) {
        try {
            s.computeWithStagedModels(std::vector<float>(static_cast<size_t>(samples), 0.1f));
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            return e.detail();
        }
        return "no error";
    }

    ScriptedKernel melKernel{"test.ctc.scripted.mel"};
    ScriptedKernel encoderKernel{"test.ctc.scripted.encoder"};
};

TEST_F(ScriptedSpotterTest, MelLengthIsCheckedBeforeTheEncoderRuns) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float length;
        bool valid;
    };
    // The rejected lengths are NaN, zero, 0.9 (below one frame), a negative value, and 3e9, which
    // lies past the int32 range of the encoder's mel_length input.
    for (const Case& c : {Case{nan, false}, Case{0.0f, false}, Case{0.9f, false}, Case{-3.0f, false},
                          Case{3e9f, false}, Case{1.5f, true}}) {
        SCOPED_TRACE(c.length);
        melKernel.then({{"melspectrogram_features", {0, 0, 0, 0, 0, 0}}, {"mel_length", {c.length}}});
        encoderKernel.then({{"ctc_head_raw_output", {1, 2, 3}}});
        auto s = scripted({features(), melLength()},
                          {MLFeatureSpec::array("ctc_head_raw_output", MLMultiArrayDataType::float32, {1, 1, 3})});
        // The encoder's call count is taken first, so a rejected length can be shown to stop the
        // run before the encoder is called.
        const int before = encoderKernel.callCount();
        if (c.valid) {
            const auto result = s.computeWithStagedModels(std::vector<float>(16000, 0.1f));
            // The accepted 1.5 reaches the encoder as 1.
            ASSERT_EQ(encoderKernel.calls().back().inputs.at("mel_length"), std::vector<float>{1.0f});
            EXPECT_FLOAT_EQ(encoderKernel.calls().back().inputs.at("input_1")[0], 1.0f);
            // A [1, 1, 3] head output is one row.
            EXPECT_EQ(result.totalFrames, 1);
        } else {
            EXPECT_EQ(failure(s), "Invalid mel_length for CTC encoder input");
            EXPECT_EQ(encoderKernel.callCount(), before);
        }
    }
}

TEST_F(ScriptedSpotterTest, MissingOrMisshapenOutputsAreProcessingErrors) {
    // Without "mel_length" the features' last dimension is the frame count.
    melKernel.then({{"melspectrogram_features", {0, 0, 0, 0, 0, 0}}});
    encoderKernel.then({{"ctc_head_output", {0, 0}}});
    auto s = scripted({features()}, {MLFeatureSpec::array("ctc_head_output", MLMultiArrayDataType::float32, {1, 2})});
    // A rank-2 head is refused even though the encoder produced it.
    EXPECT_EQ(failure(s), "Unexpected CTC output rank: [1, 2]");
    // The mel_length of 3 is the last dimension of the [1, 2, 3] features.
    EXPECT_EQ(encoderKernel.calls().back().inputs.at("mel_length"), std::vector<float>{3.0f});

    // The head has the wrong name here, so neither accepted output name is present.
    auto noHead = scripted({features()}, {MLFeatureSpec::array("logits", MLMultiArrayDataType::float32, {1, 1, 3})});
    encoderKernel.then({{"logits", {0, 0, 0}}});
    EXPECT_EQ(failure(noHead),
              "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    // The features are renamed so that only the mel model's missing output is at fault.
    melKernel.then({{"features", {0, 0, 0, 0, 0, 0}}});
    auto noFeatures = scripted({MLFeatureSpec::array("features", MLMultiArrayDataType::float32, {1, 2, 3})},
                               {MLFeatureSpec::array("ctc_head_output", MLMultiArrayDataType::float32, {1, 1, 3})});
    EXPECT_EQ(failure(noFeatures), "Missing melspectrogram_features from CTC MelSpectrogram model");
}

TEST_F(ScriptedSpotterTest, EmptyHeadGivesNoRowsAndOddLayoutsReadThroughTheirStrides) {
    melKernel.then({{"melspectrogram_features", {0, 0, 0, 0, 0, 0}}});
    encoderKernel.then({{"ctc_head_raw_output", {}}});
    auto empty = scripted({features()},
                          {MLFeatureSpec::array("ctc_head_raw_output", MLMultiArrayDataType::float32, {1, 0, 3})});
    // A head with zero rows yields an empty result with frame duration 0, and no error is raised.
    const auto none = empty.computeWithStagedModels(std::vector<float>(16000, 0.1f));
    EXPECT_TRUE(none.logProbs.empty());
    EXPECT_EQ(none.totalFrames, 0);
    EXPECT_EQ(none.frameDuration, 0.0);

    // float16 rank-4 output [1, V=3, 1, T=2] in vocabulary-major order: frame t, token v at v * 2 + t.
    encoderKernel.then({{"ctc_head_raw_output", {0, 0, 0, 8, 8, 0}}});
    auto half = scripted({features()},
                         {MLFeatureSpec::array("ctc_head_raw_output", MLMultiArrayDataType::float16, {1, 3, 1, 2})});
    // With temperature 1 and bias 0, the all-equal values of a new array give ln(1/3) for each of
    // the three tokens.
    const auto rows = half.makeLogProbs(*platform::MLMultiArray::make({1, 3, 1, 2}, MLMultiArrayDataType::float16),
                                        1.0f, 0.0f);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NEAR(rows[0][0], std::log(1.0f / 3.0f), 1e-6);
    const auto result = half.computeWithStagedModels(std::vector<float>(240000, 0.1f));
    ASSERT_EQ(result.logProbs.size(), 2u);
    // The peak of 8 against two zeros scores -ln(1 + 2e^-8) ≈ -0.00067, which is above the -0.01
    // bound.
    EXPECT_GT(result.logProbs[0][2], -0.01f);  // frame 0 peaks on token 2
    EXPECT_GT(result.logProbs[1][1], -0.01f);  // frame 1 peaks on token 1
}

TEST(SpotterMath, LogSoftmaxTemperatureAndBlankBias) {
    // Equal values give ln(1/V); the bias is taken from the blank only, and only inside the row.
    const auto rows = CtcKeywordSpotter::applyLogSoftmax({{2, 2, 2, 2}, {}, {1, 1}}, 1, 1.0f, 0.5f);
    EXPECT_FLOAT_EQ(rows[0][0], std::log(0.25f));
    EXPECT_FLOAT_EQ(rows[0][1], std::log(0.25f) - 0.5f);
    EXPECT_TRUE(rows[1].empty());
    // In the two-entry row the blank, id 1, is inside the row: ln(0.5) - 0.5.
    EXPECT_FLOAT_EQ(rows[2][1], std::log(0.5f) - 0.5f);
    // Blank id 7 lies past the two-entry row, so the bias of 3 is not applied and the row equals
    // plain logSoftmax.
    const auto outside = CtcKeywordSpotter::applyLogSoftmax({{0, 1}}, 7, 1.0f, 3.0f);
    EXPECT_EQ(outside[0], CtcKeywordSpotter::logSoftmax(std::vector<float>{0, 1}, 1.0f));
    // Temperature divides first: scores 0 and 2 at temperature 2 act as 0 and 1.
    const auto warm = CtcKeywordSpotter::logSoftmax(std::vector<float>{0, 2}, 2.0f);
    EXPECT_FLOAT_EQ(warm[1] - warm[0], 1.0f);
}

}  // namespace
}  // namespace sonavex
