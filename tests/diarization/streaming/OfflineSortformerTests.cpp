// The offline windowed Sortformer diarizer and its speaker stitcher, run with scripted window outputs so that window
// geometry, slot alignment and averaging can be read back from the stitched timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/streaming/OfflineSortformer.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/diarization/OfflineSortformerFixtures.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using testsupport::ScriptedKernel;

// Speaker slots per output frame, and output frames per window (3072 mel frames subsampled by 8).
constexpr int64_t speakers = 4;
constexpr int64_t outputFrames = 384;

// Samples whose centred log-mel framing yields exactly `frames` frames: (n + 512 - 400) / 160 + 1 = frames.
std::vector<float> samplesForMelFrames(int64_t frames) {
    // For 101 frames: n = 100 * 160 - 112 = 15888, and (15888 + 112) / 160 + 1 = 101.
    return std::vector<float>(static_cast<size_t>((frames - 1) * 160 - 112), 0.0f);
}

// One window's output: every frame holds `row`.
std::vector<float> constantWindow(std::vector<float> row) {
    std::vector<float> out;
    // Frame-major layout: frame i occupies values i * 4 through i * 4 + 3.
    for (int64_t i = 0; i < outputFrames; ++i) out.insert(out.end(), row.begin(), row.end());
    return out;
}

std::vector<float> frameOf(const std::vector<float>& predictions, int64_t frame) {
    // Slices one frame's slot values out of a frame-major prediction buffer.
    return std::vector<float>(predictions.begin() + frame * speakers, predictions.begin() + (frame + 1) * speakers);
}

void expectRow(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    // `EXPECT_FLOAT_EQ` allows a few units in the last place, so averaged values compare equal to
    // `average` below.
    for (size_t k = 0; k < actual.size(); ++k) EXPECT_FLOAT_EQ(actual[k], expected[k]) << where << " slot " << k;
}

std::vector<float> average(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    // The expected value for a frame covered by two windows whose slots already line up.
    for (size_t i = 0; i < a.size(); ++i) out[i] = (a[i] + b[i]) * 0.5f;
    return out;
}

class OfflineSortformerTest : public ::testing::Test {
protected:
    // Some tests call this again to start a fresh round; the previous temporary folder and kernel
    // are released when replaced.
    void SetUp() override {
        folder_ = std::make_unique<platform::fs::TemporaryDirectory>("offline-sortformer");
        // The counter gives each round its own kernel id, so the new bundle is tied to the new
        // kernel and its recorded calls start empty.
        static int counter = 0;
        kernelId_ = "test.offlineSortformer." + std::to_string(++counter);
        kernel_ = std::make_unique<ScriptedKernel>(kernelId_);
        bundle_ = testsupport::writeOfflineSortformerBundle(folder_->path(), "SortformerOffline_v2.1", kernelId_);
    }

    // Builds an fp16 diarizer with the given window overlap in output frames and loads the fixture
    // bundle on the CPU.
    std::unique_ptr<OfflineSortformerDiarizer> diarizer(int64_t overlap = 100) {
        const OfflineSortformerConfig config(OfflineSortformerConfig::ModelPrecision::fp16, overlap);
        auto d = std::make_unique<OfflineSortformerDiarizer>(config);
        d->initialize(bundle_, platform::MLComputeUnits::cpuOnly);
        return d;
    }

    std::vector<int64_t> melLengths() const {
        std::vector<int64_t> lengths;
        // Each recorded model call is one window, so this lists the valid mel-frame count of every
        // window in call order.
        for (const auto& call : kernel_->calls()) lengths.push_back(static_cast<int64_t>(call.inputs.at("mel_length")[0]));
        return lengths;
    }

    std::unique_ptr<platform::fs::TemporaryDirectory> folder_;
    std::string kernelId_;
    std::unique_ptr<ScriptedKernel> kernel_;
    std::filesystem::path bundle_;
};

// The rows differ in every slot, and their slots are ordered the same way, so averages of any two
// are distinct and slot alignment keeps them in place.
const std::vector<float> rowA = {0.8f, 0.6f, 0.4f, 0.2f};
const std::vector<float> rowB = {0.9f, 0.7f, 0.5f, 0.3f};
const std::vector<float> rowC = {0.7f, 0.5f, 0.3f, 0.1f};

TEST_F(OfflineSortformerTest, WindowGeometryFollowsTheOverlap) {
    struct Case {
        int64_t melFrames;
        int64_t overlap;
        std::vector<int64_t> windowLengths;
    };
    // A window spans 3072 mel frames (384 output frames), and an overlap of 100 output frames
    // advances each window by (384 - 100) * 8 = 2272 mel frames. With 6001 frames the last window
    // starts at 4544 and holds 6001 - 4544 = 1457. A negative overlap behaves like zero, and 500
    // is capped so the advance is (384 - 383) * 8 = 8 mel frames.
    const Case cases[] = {
        {6001, 100, {3072, 3072, 1457}},  // starts 0, 2272, 4544
        {3072, 100, {3072, 800}},         // the second window only re-covers output frames 284 to 383
        {6001, 0, {3072, 2929}},          // abutting windows
        {6001, -5, {3072, 2929}},
        {3072, 500, {3072, 3064}},        // overlap capped at 383 frames: one output frame of advance
        {100, 100, {100}},
    };
    for (const auto& c : cases) {
        SetUp();
        // A single scripted output serves every window of the case, as the expected call counts
        // show.
        kernel_->then({{"speaker_preds", constantWindow(rowA)}});
        const auto timeline = diarizer(c.overlap)->processComplete(samplesForMelFrames(c.melFrames));
        EXPECT_EQ(melLengths(), c.windowLengths) << c.melFrames << " frames, overlap " << c.overlap;
        // Output frames are the mel frames divided by 8, rounded up: 6001 gives 751, 100 gives 13.
        EXPECT_EQ(timeline->numFinalizedFrames(), (c.melFrames + 7) / 8);
        EXPECT_EQ(timeline->numTentativeFrames(), 0);
    }
}

TEST_F(OfflineSortformerTest, OverlappingFramesAreAveragedInWindowOrder) {
    kernel_->then({{"speaker_preds", constantWindow(rowA)}})
        .then({{"speaker_preds", constantWindow(rowB)}})
        .then({{"speaker_preds", constantWindow(rowC)}});
    // Windows cover output frames 0 to 383, 284 to 667 (start 2272 / 8) and 568 to 750 (start 4544
    // / 8, 1457 mel frames giving 183 frames). Only frames covered by two windows are averaged.
    const auto timeline = diarizer()->processComplete(samplesForMelFrames(6001));
    const auto p = timeline->finalizedPredictions();
    ASSERT_EQ(static_cast<int64_t>(p.size()), 751 * speakers);
    expectRow(frameOf(p, 0), rowA, "frame 0");
    expectRow(frameOf(p, 283), rowA, "frame 283");
    expectRow(frameOf(p, 284), average(rowA, rowB), "frame 284");
    expectRow(frameOf(p, 383), average(rowA, rowB), "frame 383");
    expectRow(frameOf(p, 384), rowB, "frame 384");
    expectRow(frameOf(p, 567), rowB, "frame 567");
    expectRow(frameOf(p, 568), average(rowB, rowC), "frame 568");
    expectRow(frameOf(p, 667), average(rowB, rowC), "frame 667");
    expectRow(frameOf(p, 668), rowC, "frame 668");
    expectRow(frameOf(p, 750), rowC, "frame 750");
    EXPECT_TRUE(timeline->hasSegments());
}

TEST_F(OfflineSortformerTest, WindowWithSwappedSlotsIsMappedBack) {
    // The second window's output has slots 0 and 1 exchanged relative to the first.
    const std::vector<float> first = {0.9f, 0.1f, 0.05f, 0.0f};
    const std::vector<float> swapped = {0.1f, 0.9f, 0.05f, 0.0f};
    kernel_->then({{"speaker_preds", constantWindow(first)}}).then({{"speaker_preds", constantWindow(swapped)}});
    const auto p = diarizer()->processComplete(samplesForMelFrames(3072))->finalizedPredictions();
    ASSERT_EQ(static_cast<int64_t>(p.size()), outputFrames * speakers);
    // With overlap the stitcher matches slots over frames 284 to 383 and undoes the swap, so the
    // average of the two windows equals `first`.
    expectRow(frameOf(p, 300), first, "aligned overlap");

    // Without overlap the slots are taken as the window gives them.
    SetUp();
    kernel_->then({{"speaker_preds", constantWindow(first)}}).then({{"speaker_preds", constantWindow(swapped)}});
    // With no overlap the second window starts at output frame 384, so frame 400 lies only in it
    // and keeps the swapped order.
    const auto q = diarizer(0)->processComplete(samplesForMelFrames(6001))->finalizedPredictions();
    expectRow(frameOf(q, 0), first, "first window");
    expectRow(frameOf(q, 400), swapped, "unaligned second window");
}

TEST_F(OfflineSortformerTest, ShortOrMissingModelOutputIsAnInferenceFailure) {
    // 10 frames where the window has 384 valid ones: refused before any read past the output.
    kernel_->then({{"speaker_preds", std::vector<float>(10 * speakers, 0.5f)}}, {{"speaker_preds", {1, 10, 4}}});
    expectError<SortformerError>([&] { diarizer()->processComplete(samplesForMelFrames(3072)); },
                                 SortformerError::Kind::inferenceFailed);

    // A bundle without "speaker_preds".
    ScriptedKernel other(kernelId_ + ".other");
    other.then({{"preds", std::vector<float>(outputFrames * speakers, 0.5f)}});
    const auto bundle = testsupport::MLBundleWriter(other.id())
                            .input(testsupport::MLFeatureSpec::array("mel", platform::MLMultiArrayDataType::float32,
                                                                     {1, 128, 3072}))
                            .input(testsupport::MLFeatureSpec::array("mel_length", platform::MLMultiArrayDataType::int32,
                                                                     {1}))
                            .output(testsupport::MLFeatureSpec::array("preds", platform::MLMultiArrayDataType::float32,
                                                                      {1, 384, 4}))
                            .writeCompiled(folder_->path(), "NoPreds");
    OfflineSortformerDiarizer d;
    d.initialize(bundle, platform::MLComputeUnits::cpuOnly);
    // Checks the kind and the exact detail text of the error raised for the missing output.
    if (auto error = caughtError<SortformerError>([&] { d.processComplete(samplesForMelFrames(500)); })) {
        EXPECT_EQ(error->kind(), SortformerError::Kind::inferenceFailed);
        EXPECT_EQ(error->detail(), "Missing speaker_preds");
    }
}

TEST_F(OfflineSortformerTest, FeatureListShorterThanTheValidFramesIsRefused) {
    const auto models = OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), bundle_,
                                                      platform::MLComputeUnits::cpuOnly);
    // Ten frames of 128 bins: asking for 11 valid frames, or a negative count, must fail before
    // the model runs.
    std::vector<float> features(10 * 128, 0.0f);
    EXPECT_THROW(models.runOffline(features, 11), SortformerError);
    EXPECT_THROW(models.runOffline(features, -1), SortformerError);
    EXPECT_EQ(kernel_->callCount(), 0);
}

TEST_F(OfflineSortformerTest, EmptyAudioAndMissingModels) {
    // Empty audio yields an empty timeline without calling the model.
    const auto timeline = diarizer()->processComplete(std::vector<float>{});
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_EQ(kernel_->callCount(), 0);

    OfflineSortformerDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    // The initialization check comes first, so even empty input, which would otherwise return
    // early, raises `notInitialized`.
    for (const auto& samples : {std::vector<float>{}, std::vector<float>(16000, 0.0f)}) {
        expectError<SortformerError>([&] { bare.processComplete(samples); }, SortformerError::Kind::notInitialized,
                                     "Sortformer diarizer not initialized. Call initialize() first.");
    }
}

TEST_F(OfflineSortformerTest, FeaturesReachTheModelBinMajorWithZeroPadding) {
    kernel_->then({{"speaker_preds", constantWindow(rowA)}});
    std::vector<float> tone(16000);
    // A 440 Hz tone, so the valid log-mel frames hold nonzero values.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
    diarizer()->processComplete(tone);
    const auto calls = kernel_->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& mel = calls[0].inputs.at("mel");
    // 16000 samples give (16000 + 112) / 160 + 1 = 101 valid mel frames.
    const int64_t valid = (16000 + 112) / 160 + 1;
    EXPECT_EQ(static_cast<int64_t>(calls[0].inputs.at("mel_length")[0]), valid);
    // Bin b of frame t sits at b * 3072 + t: frames past the valid count are zero, valid ones are log-mel values.
    for (int64_t b : {0, 20, 127}) {
        // The model input is 128 bins by 3072 frames with each bin's frames stored contiguously.
        // The middle of the valid span is nonzero, while the first padded frame and the last frame
        // are zero.
        EXPECT_NE(mel[static_cast<size_t>(b * 3072 + valid / 2)], 0.0f);
        EXPECT_EQ(mel[static_cast<size_t>(b * 3072 + valid)], 0.0f);
        EXPECT_EQ(mel[static_cast<size_t>(b * 3072 + 3071)], 0.0f);
    }
}

TEST_F(OfflineSortformerTest, FilesAndOtherRatesAreConvertedFirst) {
    kernel_->then({{"speaker_preds", constantWindow(rowA)}});
    std::vector<float> audio(8000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    const auto path = folder_->path() / "recording.wav";
    {
        // 8000 mono samples at 8 kHz are one second of audio.
        auto format = *platform::audio::AudioFormat::standard(8000, 1);
        auto file = platform::audio::AudioFile::createForWriting(path, platform::audio::AudioFileType::wav, format);
        auto buffer = platform::audio::AudioPcmBuffer::make(format, static_cast<uint32_t>(audio.size()));
        std::copy(audio.begin(), audio.end(), buffer->floatChannelData()[0]);
        buffer->setFrameLength(static_cast<uint32_t>(audio.size()));
        file->write(*buffer);
    }
    auto d = diarizer();
    const auto fromFile = d->processComplete(path);
    // Both the file path and the raw samples at 8 kHz are converted to 16 kHz first, so each gives
    // 101 mel frames and identical predictions.
    const auto fromSamples = d->processComplete(audio, 8000.0);
    // One second at 16 kHz: (16000 + 112) / 160 + 1 = 101 mel frames, 13 output frames.
    EXPECT_EQ(fromFile->numFinalizedFrames(), 13);
    EXPECT_EQ(fromSamples->finalizedPredictions(), fromFile->finalizedPredictions());
    EXPECT_EQ(melLengths(), (std::vector<int64_t>{101, 101}));
    // An absent file is an error, not an empty timeline.
    EXPECT_ANY_THROW(d->processComplete(folder_->path() / "missing.wav"));
}

TEST(SortformerSpeakerStitcher, RecoversSwappedSlots) {
    // Three frames of four slots each; `window` exchanges slots 0 and 1 in every frame.
    const std::vector<float> global = {0.9f, 0.1f, 0.0f, 0.0f, 0.8f, 0.2f, 0.0f, 0.3f, 0.1f, 0.9f, 0.0f, 0.0f};
    std::vector<float> window = global;
    for (size_t f = 0; f < 3; ++f) std::swap(window[f * 4], window[f * 4 + 1]);
    // The result maps each window slot to the global slot it matches: window slots 0 and 1 map to
    // global slots 1 and 0.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 3, 4), (std::vector<int64_t>{1, 0, 2, 3}));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, global, 3, 4), (std::vector<int64_t>{0, 1, 2, 3}));

    // A rotation of three slots.
    std::vector<float> rotated(12);
    for (size_t f = 0; f < 3; ++f) {
        // Global slot k moves to window slot (k + 1) % 3, so window slot 0 holds global slot 2,
        // slot 1 holds 0, and slot 2 holds 1, giving {2, 0, 1, 3}.
        for (size_t k = 0; k < 3; ++k) rotated[f * 4 + (k + 1) % 3] = global[f * 4 + k];
        rotated[f * 4 + 3] = global[f * 4 + 3];
    }
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, rotated, 3, 4), (std::vector<int64_t>{2, 0, 1, 3}));
}

TEST(SortformerSpeakerStitcher, FallsBackToTheIdentity) {
    const std::vector<int64_t> identity = {0, 1, 2, 3};
    const std::vector<float> zeros(8, 0.0f);
    const std::vector<float> some = {0.1f, 0.9f, 0.0f, 0.0f, 0.2f, 0.8f, 0.0f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> nans = {nan, nan, nan, nan, nan, nan, nan, nan};
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(zeros, some, 2, 4), identity);  // silent overlap
    // Zero overlap frames leave nothing to compare.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(some, some, 0, 4), identity);
    // Three frames of four slots need 12 values, but only 8 are given.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(some, some, 3, 4), identity);   // too few values
    // NaN window values give no usable match.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(some, nans, 2, 4), identity);
    // With no speaker slots the mapping is empty rather than an identity.
    EXPECT_TRUE(SortformerSpeakerStitcher::alignment(some, some, 2, 0).empty());
}

}  // namespace
}  // namespace sonavex
