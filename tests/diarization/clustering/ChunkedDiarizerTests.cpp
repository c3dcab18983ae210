// The chunked diarizer and its parts: model loading from local bundles and the default configuration, the embedding
// extractor's window filling and mask handling, and whole-recording diarization on the generated two-voice dialogue.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/diarizers/DiarizerManager.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/diarizers/SyntheticChunkDiarizer.hpp"

namespace sonavex {
namespace {

using testsupport::DialogueTurn;
using testsupport::Voice;

// Owns a temporary folder holding the synthetic segmentation and embedding bundles, plus the
// models loaded from them. folder is declared first, so it exists before the constructor body
// writes into it.
struct ModelFolder {
    platform::fs::TemporaryDirectory folder{"chunked-diarizer"};
    DiarizerModels models;
    explicit ModelFolder(testsupport::SyntheticChunkDiarizer kit = {}) {
        models = DiarizerModels::load(kit.writeSegmentation(folder.path()), kit.writeEmbedding(folder.path()));
    }
};

// Runs body and returns the kind of the DiarizerError it throws. If nothing is thrown, the test
// fails and invalidArrayBounds is returned only as a filler value.
DiarizerError::Kind kindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DiarizerError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no DiarizerError thrown";
    return DiarizerError::Kind::invalidArrayBounds;
}

// ---- Models ------------------------------------------------------------------------------------------------------

TEST(DiarizerModels, DefaultConfigurationFollowsTheCIVariableAtCallTime) {
    {
        // The variable is read at each call, so every scope below sees its own setting.
        platform::env::ScopedEnv ci("CI", "true");
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }
    {
        platform::env::ScopedEnv ci("CI", "");  // any value counts
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    }
    // Unsetting CI falls back to all compute units.
    platform::env::ScopedEnv ci("CI", std::nullopt);
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, platform::MLComputeUnits::all);
}

TEST(DiarizerModels, LocalLoadNeedsBothBundles) {
    platform::fs::TemporaryDirectory folder("chunked-models");
    testsupport::SyntheticChunkDiarizer kit;
    const auto segmentation = kit.writeSegmentation(folder.path());
    // A missing embedding bundle makes loading throw.
    EXPECT_ANY_THROW(DiarizerModels::load(segmentation, folder.path() / "missing.mlmodelc"));
    const auto models = DiarizerModels::load(segmentation, kit.writeEmbedding(folder.path()));
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_GE(models.compilationDuration, 0.0);
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

// ---- Embedding extractor -----------------------------------------------------------------------------------------

std::vector<float> ramp(size_t n) {
    std::vector<float> samples(n);
    // Values run from 0.0001 to 0.9991 and repeat every 1000 samples. None is zero, so zero
    // padding in the model input stays distinguishable from audio.
    for (size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i % 1000) * 1e-3f + 1e-4f;
    return samples;
}

TEST(EmbeddingExtractor, FillsTheWindowAndLinesTheMaskUpWithTheAudio) {
    ModelFolder kit;
    EmbeddingExtractor extractor(kit.models.embeddingModel);
    struct Case {
        size_t samples;
        int64_t usedFrames;  // frames of the mask taken before it repeats
    };
    const int64_t frames = 592;
    // usedFrames scales 592 frames by the audio's share of the 160000-sample window, rounded to
    // nearest by adding half the divisor. For 16000 samples: (9472000 + 80000) / 160000 = 59.
    for (const Case& c : {Case{16000, (frames * 16000 + 80000) / 160000}, Case{160000, frames},
                          Case{200000, frames}}) {
        SCOPED_TRACE(c.samples);
        testsupport::clearChunkEmbeddingCalls();
        const auto audio = ramp(c.samples);
        std::vector<float> mask(static_cast<size_t>(frames));
        // Every seventh frame is active, so a shifted or stretched mask shows up.
        for (int64_t f = 0; f < frames; ++f) mask[static_cast<size_t>(f)] = static_cast<float>(f % 7 == 0);
        const auto embeddings = extractor.getEmbeddings(audio, {mask}, 10.0f);
        ASSERT_EQ(embeddings.size(), 1u);
        EXPECT_EQ(embeddings[0].size(), 256u);
        const auto calls = testsupport::chunkEmbeddingCalls();
        ASSERT_EQ(calls.size(), 1u);
        for (size_t k = 0; k < 160000; k += 997) {
            // Row 0 holds the first 160000 samples. Shorter audio is repeated, so 16000 samples
            // fill it ten times.
            ASSERT_EQ(calls[0].waveformRow0[k], audio[k % c.samples]) << k;
        }
        if (c.samples > 160000) {
            // With 200000 samples, row 1 takes the remaining 40000 and is zero beyond them.
            EXPECT_EQ(calls[0].waveformRow1[0], audio[160000]);
            EXPECT_EQ(calls[0].waveformRow1[39999], audio[199999]);
            EXPECT_EQ(calls[0].waveformRow1[40000], 0.0f);
        } else {
            EXPECT_EQ(calls[0].waveformRow1, std::vector<float>(160000, 0.0f));
        }
        for (int64_t k = 0; k < frames; ++k) {
            // The mask repeats with the same period as the repeated audio.
            ASSERT_EQ(calls[0].maskRow0[static_cast<size_t>(k)], mask[static_cast<size_t>(k % c.usedFrames)]) << k;
        }
    }
}

TEST(EmbeddingExtractor, ThresholdEmptyListAndRaggedMasks) {
    ModelFolder kit;
    EmbeddingExtractor extractor(kit.models.embeddingModel);
    testsupport::clearChunkEmbeddingCalls();
    // An empty mask list returns nothing and never calls the model.
    EXPECT_TRUE(extractor.getEmbeddings(ramp(100), {}, 1.0f).empty());
    EXPECT_TRUE(testsupport::chunkEmbeddingCalls().empty());

    const auto tone = testsupport::renderVoice(Voice::low, 10.0);
    std::vector<float> atThreshold(592, 0.0f), belowThreshold(592, 0.0f);
    // With threshold 10, ten frames of 1.0 sum to exactly 10 and count. The other mask sums to
    // 9.999 and yields a zero embedding.
    for (int f = 0; f < 10; ++f) atThreshold[static_cast<size_t>(f)] = 1.0f;
    for (int f = 0; f < 10; ++f) belowThreshold[static_cast<size_t>(f)] = f == 0 ? 0.999f : 1.0f;
    const auto embeddings = extractor.getEmbeddings(tone, {atThreshold, belowThreshold}, 10.0f);
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_GT(embeddings[0][0], 0.9f);  // the low voice's share
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
    // Both masks go through a single model call.
    EXPECT_EQ(testsupport::chunkEmbeddingCalls().size(), 1u);

    // A 10-frame mask, against the 592 expected, is refused as processingFailed.
    EXPECT_EQ(kindOf([&] { extractor.getEmbeddings(tone, {atThreshold, std::vector<float>(10, 1.0f)}, 1.0f); }),
              DiarizerError::Kind::processingFailed);
}

// ---- Diarizer ----------------------------------------------------------------------------------------------------

const std::vector<DialogueTurn> dialogue = {
    {Voice::low, 0.5, 3.5}, {Voice::high, 4.0, 8.0}, {Voice::low, 11.0, 14.5}, {Voice::high, 15.0, 19.0}};

TEST(DiarizerManager, FindsBothVoicesOfTheDialogueWithTheirBoundaries) {
    ModelFolder kit;
    DiarizerManager manager;
    manager.initialize(kit.models);
    const auto audio = testsupport::renderDialogue(dialogue, 20.0);
    // The 100 s offset is added to every segment time.
    const auto result = manager.performCompleteDiarization(audio, 16000, 100.0);
    ASSERT_EQ(result.segments.size(), dialogue.size());
    std::set<std::string> ids;
    for (size_t i = 0; i < dialogue.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& segment = result.segments[i];
        EXPECT_NEAR(segment.startTimeSeconds, 100.0 + dialogue[i].start, 0.1);
        EXPECT_NEAR(segment.endTimeSeconds, 100.0 + dialogue[i].end, 0.1);
        // Voices alternate low and high, so the first two segments give the reference id of each
        // voice.
        EXPECT_EQ(segment.speakerId, dialogue[i].voice == Voice::low ? result.segments[0].speakerId
                                                                      : result.segments[1].speakerId);
        EXPECT_EQ(segment.embedding.size(), 256u);
        EXPECT_GT(segment.qualityScore, 0.0f);
        ids.insert(segment.speakerId);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
    EXPECT_FALSE(result.timings.has_value());
    EXPECT_FALSE(result.speakerDatabase.has_value());

    // A second run knows both voices: the same ids, nobody new enrolled.
    const auto again = manager.performCompleteDiarization(audio);
    ASSERT_EQ(again.segments.size(), dialogue.size());
    for (size_t i = 0; i < dialogue.size(); ++i) {
        EXPECT_EQ(again.segments[i].speakerId, result.segments[i].speakerId);
        EXPECT_NEAR(again.segments[i].startTimeSeconds + 100.0, result.segments[i].startTimeSeconds, 1e-3);
    }
    // Reusing the manager keeps its enrolled speakers, and no third one is added.
    EXPECT_EQ(manager.speakerManager().getAllSpeakers().size(), 2u);
}

TEST(DiarizerManager, OverlappedFramesStayOutOfEveryMask) {
    // The low voice alone from 0.5 s, both voices from 3 s to 6 s, the high voice alone until 8 s. The low
    // speaker's embedding mask holds its own frames only: the overlapped ones (two active speakers) are left out.
    ModelFolder kit;
    DiarizerManager manager;
    manager.initialize(kit.models);
    testsupport::clearChunkEmbeddingCalls();
    manager.performCompleteDiarization(
        testsupport::renderDialogue({{Voice::low, 0.5, 6.0}, {Voice::high, 3.0, 8.0}}, 10.0));
    const auto calls = testsupport::chunkEmbeddingCalls();
    ASSERT_FALSE(calls.empty());  // the first chunk covers the first 10 s
    const auto maskAt = [&](double seconds) {
        // Frames are 270 samples apart, so 1 s maps to frame 16000 / 270 ≈ 59.
        return calls[0].maskRow0.at(static_cast<size_t>(seconds * 16000 / 270));
    };
    for (double t : {1.0, 2.0, 2.8}) EXPECT_EQ(maskAt(t), 1.0f) << t;       // low alone
    for (double t : {3.3, 4.5, 5.7}) EXPECT_EQ(maskAt(t), 0.0f) << t;       // both
    for (double t : {6.3, 7.0, 9.0}) EXPECT_EQ(maskAt(t), 0.0f) << t;       // high alone, or silence
}

TEST(DiarizerManager, ProgressEmptyAudioAndDebugTimings) {
    ModelFolder kit;
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager manager(config);
    manager.initialize(kit.models);

    std::vector<double> progress;
    // Empty audio yields no segments and a single progress report of 1.0.
    const auto empty = manager.performCompleteDiarization({}, 16000, 0.0, [&](double p) { progress.push_back(p); });
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(progress, std::vector<double>{1.0});

    progress.clear();
    const auto audio = testsupport::renderDialogue({{Voice::low, 1.0, 6.0}, {Voice::high, 21.0, 24.5}}, 25.0);
    const auto result = manager.performCompleteDiarization(audio, 16000, 0.0, [&](double p) { progress.push_back(p); });
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    // 25 s of audio against the 10 s window leaves a 5 s tail in the last chunk.
    ASSERT_EQ(result.segments.size(), 2u);  // the 5 s tail is padded with zeros and still diarized
    EXPECT_NEAR(result.segments[1].endTimeSeconds, 24.5, 0.1);
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_EQ(result.timings->modelCompilationSeconds, kit.models.compilationDuration);
    // The samples are passed in directly, so no audio-loading time is recorded.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    const auto percentages = result.timings->stagePercentages();
    ASSERT_FALSE(percentages.empty());
    double sum = 0;
    for (const auto& [stage, share] : percentages) sum += share;
    // The stage percentages split 100 between them.
    EXPECT_NEAR(sum, 100.0, 1e-9);
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

TEST(DiarizerManager, RefusesUnusableChunkingAndMissingModels) {
    ModelFolder kit;
    struct Case {
        float duration, overlap;
        bool refused;
    };
    // Overlap must stay below the duration and both must be finite. Durations that round to 10 s
    // are accepted, e.g. 9.5 and 10.4, while 10.6 and 11.0 are refused.
    for (const Case& c : {Case{10.0f, 10.0f, true}, Case{5.0f, 7.0f, true}, Case{10.6f, 0.0f, true},
                          Case{11.0f, 2.0f, true}, Case{NAN, 0.0f, true}, Case{10.0f, INFINITY, true},
                          Case{9.5f, 2.0f, false}, Case{10.4f, 0.0f, false}}) {
        SCOPED_TRACE(std::to_string(c.duration) + "/" + std::to_string(c.overlap));
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        DiarizerManager manager(config);
        manager.initialize(kit.models);
        std::vector<double> progress;
        const auto audio = testsupport::renderVoice(Voice::low, 12.0);
        auto run = [&] { manager.performCompleteDiarization(audio, 16000, 0.0, [&](double p) { progress.push_back(p); }); };
        if (c.refused) {
            EXPECT_EQ(kindOf(run), DiarizerError::Kind::processingFailed);
        } else {
            run();
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), 1.0);
        }
    }
    // 9.5 s rounds to 10 s and an overlap of 2 s steps by 8 s.
    DiarizerConfig config;
    config.chunkDuration = 9.5f;
    config.chunkOverlap = 2.0f;
    DiarizerManager manager(config);
    manager.initialize(kit.models);
    std::vector<double> progress;
    manager.performCompleteDiarization(std::vector<float>(16000 * 20, 0.0f), 16000, 0.0,
                                       [&](double p) { progress.push_back(p); });
    // Steps of 8 s over 20 s give 8 / 20 = 0.4 and 16 / 20 = 0.8, then 1.0 once the next step
    // passes the end, then a final 1.0.
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));

    // A manager that was never initialized refuses both diarization and enrolment.
    DiarizerManager idle;
    EXPECT_EQ(kindOf([&] { idle.performCompleteDiarization(std::vector<float>(10, 0.0f)); }),
              DiarizerError::Kind::notInitialized);
    EXPECT_EQ(kindOf([&] { idle.extractSpeakerEmbedding(std::vector<float>(10, 0.0f)); }),
              DiarizerError::Kind::notInitialized);
    // cleanup returns the manager to the uninitialized state.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(kindOf([&] { manager.performCompleteDiarization(std::vector<float>(10, 0.0f)); }),
              DiarizerError::Kind::notInitialized);
}

TEST(DiarizerManager, EnrolmentEmbedding) {
    ModelFolder kit;
    DiarizerManager manager;
    manager.initialize(kit.models);
    const auto embedding = manager.extractSpeakerEmbedding(testsupport::renderVoice(Voice::high, 3.0));
    ASSERT_EQ(embedding.size(), 256u);
    // The synthetic embedding puts the high voice's weight at element 200.
    EXPECT_NEAR(embedding[200], 1.0f, 0.05f);
    EXPECT_TRUE(manager.validateEmbedding(embedding));

    testsupport::SyntheticChunkDiarizer undeclared;
    // Without a declared segments output, the frame count cannot be derived, and enrolment fails
    // with the detail checked below.
    undeclared.declareSegmentsOutput = false;
    ModelFolder other(undeclared);
    DiarizerManager blind;
    blind.initialize(other.models);
    try {
        blind.extractSpeakerEmbedding(testsupport::renderVoice(Voice::high, 3.0));
        ADD_FAILURE();
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
        EXPECT_EQ(error.detail(), "Cannot determine segmentation frame count from model output shape");
    }
}

}  // namespace
}  // namespace sonavex
