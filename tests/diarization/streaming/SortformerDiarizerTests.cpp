// The Sortformer model record, the streaming diarizer, whole-recording processing and enrolment, run with the
// synthetic model of tests/support over generated two-voice audio.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <memory>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/streaming/SortformerDiarizer.hpp"
#include "Sonavex/diarization/streaming/SortformerFeatureLoader.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

using sonavex::testing::expectError;
using sonavex::testing::expectErrorDescription;
using testsupport::DialogueTurn;
using testsupport::SortformerTestBundle;
using testsupport::Voice;

// Every test in the suite shares one compiled synthetic bundle, written once into a shared
// temporary folder. models() and diarizer() build new instances from it, so each test starts from
// its own diarizer state and only the files on disk are shared.
class SortformerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The synthetic kernel is registered first, before any bundle in the suite is written or
        // loaded.
        testsupport::registerSortformerKernel();
        // Every bundle, package and WAV file the tests write goes under this folder.
        // TearDownTestSuite resets the pointer, which ends the folder's lifetime after the last
        // test.
        folder_ = std::make_unique<platform::fs::TemporaryDirectory>("sortformer-test");
        bundle_ = SortformerTestBundle{}.writeCompiled(folder_->path(), "Sortformer_v2.1");
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // The default argument lets a test push a bundle written with other settings through the same
    // loading path. Examples are mismatched metadata, unsuffixed output names or float16
    // embeddings.
    static SortformerModels models(const std::filesystem::path& bundle = bundle_) {
        const auto config = SortformerConfig::defaults();
        return SortformerModels(config, platform::MLModel::load(bundle), 0);
    }

    static std::unique_ptr<SortformerDiarizer> diarizer(
        DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault()) {
        // The diarizer is constructed and then initialized with fresh models, so the one returned
        // already reports isAvailable(). Tests that need a non-default SortformerConfig, such as
        // debug mode, build their own.
        auto d = std::make_unique<SortformerDiarizer>(SortformerConfig::defaults(), timelineConfig);
        d->initialize(models());
        return d;
    }

    static std::unique_ptr<platform::fs::TemporaryDirectory> folder_;
    static std::filesystem::path bundle_;
};

std::unique_ptr<platform::fs::TemporaryDirectory> SortformerTest::folder_;
std::filesystem::path SortformerTest::bundle_;

// Converts seconds to a model frame index at 0.08 s per frame, the 12.5 Hz that modelFrameHz()
// reports. For example, 1.0 s gives 12.5, and llround rounds halves away from zero, so the result
// is frame 13.
int64_t frameOf(double seconds) { return static_cast<int64_t>(std::llround(seconds / 0.08)); }

// Streams `audio` in windows of `block` samples, each followed by process(), then finalizes.
void stream(SortformerDiarizer& d, const std::vector<float>& audio, size_t block) {
    for (size_t at = 0; at < audio.size(); at += block) {
        // Only the last window can be shorter. For 20 s at 16 kHz (320000 samples) in 1234-sample
        // blocks, there are 259 full windows and a final one of 394 samples.
        const size_t n = std::min(block, audio.size() - at);
        d.addAudio(std::span<const float>(audio.data() + at, n));
        d.process();
    }
    // Without this call, the last chunk's right-context frames would stay tentative and never
    // reach finalizedSegments().
    d.finalizeSession();
}

std::vector<DiarizerSegment> segmentsOf(const DiarizerTimeline& timeline, int64_t slot) {
    auto speakers = timeline.speakers();
    auto it = speakers.find(slot);
    // A slot that never appeared yields an empty list instead of a failed lookup, so tests can
    // assert that a slot is unused.
    return it == speakers.end() ? std::vector<DiarizerSegment>{} : it->second->finalizedSegments();
}

// Every turn of the voice is one segment of the slot within two frames at both ends, and nothing else.
void expectTurns(const DiarizerTimeline& timeline, int64_t slot, Voice voice, const std::vector<DialogueTurn>& turns,
                 double offset = 0) {
    // Only the given voice's turns are kept, in dialogue order, so the i-th segment of the slot is
    // compared with the i-th turn of that voice.
    std::vector<DialogueTurn> expected;
    for (const auto& t : turns) {
        if (t.voice == voice) expected.push_back(t);
    }
    const auto segments = segmentsOf(timeline, slot);
    // ASSERT_EQ returns from the helper on a count mismatch, so the loop below never indexes past
    // the end of segments.
    ASSERT_EQ(segments.size(), expected.size()) << "slot " << slot;
    for (size_t i = 0; i < expected.size(); ++i) {
        // A tolerance of 2 frames is 0.16 s. The offset shifts every expected turn by the same
        // number of seconds.
        EXPECT_NEAR(segments[i].startFrame, frameOf(expected[i].start + offset), 2) << "slot " << slot << " #" << i;
        EXPECT_NEAR(segments[i].endFrame, frameOf(expected[i].end + offset), 2) << "slot " << slot << " #" << i;
    }
}

// --- Model record -----------------------------------------------------------------------------------------------

TEST_F(SortformerTest, ModelsLoadFromAPackageAndReportTheirExport) {
    // Loading from a package, rather than a compiled bundle, includes a compile step. Its time is
    // reported in compilationDuration, which must not be negative.
    const auto package = SortformerTestBundle{}.writePackage(folder_->path(), "Package");
    auto loaded = SortformerModels::load(SortformerConfig::defaults(), package, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.mainModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_GE(loaded.compilationDuration, 0.0);
    // The input shapes are: a chunk of 112 feature frames by 128 features, a FIFO of 40 embedding
    // frames, and a speaker cache of 188 frames, each frame 512 wide.
    EXPECT_EQ(loaded.chunkArray->shape(), (std::vector<int64_t>{1, 112, 128}));
    EXPECT_EQ(loaded.fifoArray->shape(), (std::vector<int64_t>{1, 40, 512}));
    EXPECT_EQ(loaded.spkcacheArray->shape(), (std::vector<int64_t>{1, 188, 512}));
    ASSERT_TRUE(loaded.embeddedConfig());
    // The five metadata values are read back in the order chunk_len, chunk_left_context,
    // chunk_right_context, fifo_len, spkcache_len.
    EXPECT_EQ(*loaded.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

    // The diarizer loads a package itself; a model exported with other settings is only reported, not refused.
    SortformerDiarizer fromPath;
    fromPath.initialize(package);
    EXPECT_TRUE(fromPath.isAvailable());
    SortformerTestBundle mismatched;
    // Only fifo_len differs from the defaults, 188 instead of 40. The diarizer still initializes
    // with these models.
    mismatched.metadata = std::map<std::string, std::string>{{"chunk_len", "6"},  {"chunk_left_context", "1"},
                                                             {"chunk_right_context", "7"}, {"fifo_len", "188"},
                                                             {"spkcache_len", "188"}};
    SortformerDiarizer other;
    other.initialize(models(mismatched.writeCompiled(folder_->path(), "Mismatched")));
    EXPECT_TRUE(other.isAvailable());
    EXPECT_THROW(SortformerDiarizer().initialize(folder_->path() / "missing.mlpackage"), std::exception);

    struct Case {
        const char* name;
        std::map<std::string, std::string> metadata;
        bool present;
    };
    // chunk_left_context is written as "+1" here, so a leading plus sign must parse for the
    // baseline case to count as present.
    const std::map<std::string, std::string> good = {{"chunk_len", "6"},  {"chunk_left_context", "+1"},
                                                     {"chunk_right_context", "7"}, {"fifo_len", "40"},
                                                     {"spkcache_len", "188"}};
    // Copies the good map and either replaces one key's value or, given nullopt, removes the key.
    // This way each case differs from the baseline in exactly one entry.
    auto with = [&](const std::string& key, std::optional<std::string> value) {
        auto m = good;
        if (value) {
            m[key] = *value;
        } else {
            m.erase(key);
        }
        return m;
    };
    // Parsing is strict. A missing key, a trailing blank, an empty string, or 2^63 (one past the
    // largest int64) makes embeddedConfig() absent. The most negative int64 is still accepted as a
    // number.
    const std::vector<Case> cases = {
        {"plain decimals and a plus sign", good, true},
        {"missing fifo_len", with("fifo_len", std::nullopt), false},
        {"trailing blank", with("fifo_len", "40 "), false},
        {"empty value", with("chunk_len", ""), false},
        {"beyond 64 bits", with("spkcache_len", "9223372036854775808"), false},
        {"most negative", with("chunk_len", "-9223372036854775808"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerTestBundle bundle;
        bundle.metadata = c.metadata;
        auto m = models(bundle.writeCompiled(folder_->path(), "Meta"));
        EXPECT_EQ(m.embeddedConfig().has_value(), c.present);
    }
}

TEST_F(SortformerTest, ComputeUnitRule) {
    using platform::MLComputeUnits;
    // 8 << 30 is 8589934592 bytes. The highContextV2 rule switches at exactly this amount, so one
    // byte less falls back to cpuOnly.
    const uint64_t eightGiB = 8ull << 30;
    const auto high = SortformerConfig::highContextV2();
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, eightGiB), MLComputeUnits::all);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, eightGiB - 1), MLComputeUnits::cpuOnly);
    // highContextV2_1 with only 1 byte of memory gets cpuOnly. In contrast, palettized precision,
    // fastV2 and a config with no variant all get every compute unit even at 1 byte.
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2_1(), 1), MLComputeUnits::cpuOnly);
    auto palettized = high;
    palettized.precision = SortformerConfig::ModelPrecision::palettized;
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(palettized, 1), MLComputeUnits::all);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::fastV2(), 1), MLComputeUnits::all);
    const SortformerConfig noVariant(std::nullopt, SortformerConfig::ModelPrecision::fp16, 340, 1, 40, 40, 188, 340,
                                     0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(noVariant, 1), MLComputeUnits::all);

    {
        // CI set to an empty string still counts as set and selects cpuAndNeuralEngine with
        // low-precision GPU accumulation allowed. With CI unset, all units are used. The inner
        // block limits the empty value to these two checks.
        platform::env::ScopedEnv ci("CI", "");
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }
    platform::env::ScopedEnv noCi("CI", std::nullopt);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
}

TEST_F(SortformerTest, RunMainModelPadsCutsAndReadsEitherOutputNames) {
    auto m = models();
    const auto config = SortformerConfig::defaults();
    std::vector<float> tooLong(112 * 128 + 50, -16.0f);
    // The input is 50 values longer than the 112 × 128 chunk array, so it is cut to fit. With 104
    // valid feature frames the output chunkLength is 13 (104 / 8). Predictions hold (188 cache +
    // 40 FIFO + 14 chunk) rows × 4 speakers, and embeddings hold 14 × 512 values, since 112 / 8 =
    // 14.
    auto out = m.runMainModel(tooLong, 104, {}, 0, {}, 0, config);
    EXPECT_EQ(out.chunkLength, 13);
    EXPECT_EQ(out.predictions.size(), (188u + 40u + 14u) * 4u);
    EXPECT_EQ(out.chunkEmbeddings.size(), 14u * 512u);
    // With an empty cache and FIFO, the cache array reads zero, fifoLength is 0, and the
    // chunk-length input carries the 104 given.
    EXPECT_FLOAT_EQ(m.spkcacheArray->get(int64_t{0}), 0.0f);
    EXPECT_EQ(m.fifoLengthArray->get(int64_t{0}), 0.0);
    EXPECT_EQ(m.chunkLengthArray->get(int64_t{0}), 104.0);
    // A short list is zero-padded: the previous call's values do not linger.
    m.runMainModel(std::vector<float>(10, 3.0f), 8, {}, 0, {}, 0, config);
    // Index 9 is the last supplied value. Index 10 had been -16 from the previous call and must
    // now read 0.
    EXPECT_FLOAT_EQ(m.chunkArray->get(int64_t{9}), 3.0f);
    EXPECT_FLOAT_EQ(m.chunkArray->get(int64_t{10}), 0.0f);
    // A chunk length of 2^40 is refused with SortformerError.
    EXPECT_THROW(m.runMainModel({}, int64_t{1} << 40, {}, 0, {}, 0, config), SortformerError);

    SortformerTestBundle plain;
    plain.outputSuffix = false;
    auto unsuffixed = models(plain.writeCompiled(folder_->path(), "Plain"));
    // Output names without a suffix must give the same chunk length and embeddings as the suffixed
    // bundle.
    auto same = unsuffixed.runMainModel(tooLong, 104, {}, 0, {}, 0, config);
    EXPECT_EQ(same.chunkLength, out.chunkLength);
    EXPECT_EQ(same.chunkEmbeddings, out.chunkEmbeddings);

    SortformerTestBundle halfSuffixed;
    halfSuffixed.embeddingType = platform::MLMultiArrayDataType::float16;
    auto half = models(halfSuffixed.writeCompiled(folder_->path(), "Half"));
    // float16 embeddings under suffixed names still come back as 14 × 512 floats.
    EXPECT_EQ(half.runMainModel(tooLong, 104, {}, 0, {}, 0, config).chunkEmbeddings.size(), 14u * 512u);

    // plain still has outputSuffix false, so this bundle combines unsuffixed names with float16
    // embeddings. That combination fails with the exact description below.
    plain.embeddingType = platform::MLMultiArrayDataType::float16;
    auto halfPlain = models(plain.writeCompiled(folder_->path(), "HalfPlain"));
    expectErrorDescription<SortformerError>([&] { halfPlain.runMainModel(tooLong, 104, {}, 0, {}, 0, config); },
                                            "Inference failed: Missing chunk_pre_encoder_embs_out");
}

// --- Features ---------------------------------------------------------------------------------------------------

TEST(SortformerFeatureLoader, CutsChunksWithContext) {
    const auto config = SortformerConfig::defaults();
    // One second of audio, 16000 samples, yields zero chunks, and next() reports nothing.
    SortformerFeatureLoader shortLoader(config, std::vector<float>(16000, 0.1f));
    EXPECT_EQ(shortLoader.numChunks, 0);
    EXPECT_FALSE(shortLoader.next());

    SortformerFeatureLoader loader(config, testsupport::renderVoice(Voice::low, 5.0));
    // Five seconds is 80000 samples, giving featLength = 80112 / 160 + 1 = 501 in integer
    // division, and numChunks = (501 - 56) / 48 = 9. Here 48 is 6 core frames × 8 and 56 is 7
    // right-context frames × 8.
    EXPECT_EQ(loader.featLength, (80000 + 112) / 160 + 1);
    EXPECT_EQ(loader.numChunks, (loader.featLength - 56) / 48);
    auto first = loader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->leftOffset, 0);
    // The first chunk has no left context: 48 core + 56 right = 104 feature frames.
    EXPECT_EQ(first->chunkLength, 104);
    EXPECT_EQ(first->rightOffset, 56);
    EXPECT_EQ(first->chunkFeatures.size(), 104u * 128u);
    int64_t count = 1;
    while (auto chunk = loader.next()) {
        EXPECT_EQ(chunk->leftOffset, 8);
        // Later chunks add 8 feature frames (one embedding frame) of left context, making 8 + 48 +
        // 56 = 112.
        EXPECT_EQ(chunk->chunkLength, 112);
        EXPECT_EQ(chunk->rightOffset, 56);
        ++count;
    }
    // count starts at 1 for the first chunk taken above, so this checks that next() yields exactly
    // numChunks chunks in all.
    EXPECT_EQ(count, loader.numChunks);
}

// --- Streaming --------------------------------------------------------------------------------------------------

TEST_F(SortformerTest, TwoVoiceDialogueDiarizesWithinTwoFrames) {
    const auto turns = testsupport::standardDialogue();
    const auto audio = testsupport::renderDialogue(turns, 30.0);
    auto d = diarizer();
    // The 30-second dialogue is streamed in 8000-sample (0.5 s) blocks.
    stream(*d, audio, 8000);
    const auto timeline = d->timeline();
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    // The low voice speaks first and takes slot 0.
    expectTurns(*timeline, 0, Voice::low, turns);
    expectTurns(*timeline, 1, Voice::high, turns);
    // Only two voices speak, so slot 2 must stay empty.
    EXPECT_TRUE(segmentsOf(*timeline, 2).empty());
    // After finalizing, every processed frame is finalized and the tentative count is zero, so the
    // two frame counts agree.
    EXPECT_EQ(d->numFramesProcessed(), timeline->numFinalizedFrames());
}

TEST_F(SortformerTest, BlockSizeDoesNotChangeTheResult) {
    const auto audio = testsupport::renderDialogue(testsupport::standardDialogue(), 12.0);
    auto whole = diarizer();
    stream(*whole, audio, audio.size());
    auto small = diarizer();
    // 160-sample blocks are 10 ms each. Identical predictions, segments and frame counts show that
    // chunking depends only on the buffered audio, not on where the blocks split it.
    stream(*small, audio, 160);
    EXPECT_EQ(whole->timeline()->finalizedPredictions(), small->timeline()->finalizedPredictions());
    for (int64_t slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(segmentsOf(*whole->timeline(), slot), segmentsOf(*small->timeline(), slot));
    }
    EXPECT_EQ(whole->numFramesProcessed(), small->numFramesProcessed());
}

TEST_F(SortformerTest, ChunkResultsTileTheTimeline) {
    auto d = diarizer();
    const auto audio = testsupport::renderVoice(Voice::high, 4.0);
    int64_t expectedStart = 0;
    for (size_t at = 0; at < audio.size(); at += 3000) {
        // process() with audio returns an update only when a chunk actually ran. Blocks that leave
        // too little audio for the next chunk are skipped.
        auto update = d->process(std::span<const float>(audio.data() + at, std::min<size_t>(3000, audio.size() - at)),
                                 std::nullopt);
        if (!update) continue;
        EXPECT_EQ(update->chunkResult.startFrame, expectedStart);
        // Each chunk must start where the finalized frames of earlier chunks end, so chunks
        // neither overlap nor leave gaps. Each chunk also holds 7 tentative right-context frames.
        expectedStart += update->chunkResult.finalizedFrameCount;
        EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    }
    // No finalizeSession runs here, so numFramesProcessed counts only finalized frames.
    EXPECT_EQ(d->numFramesProcessed(), expectedStart);
}

TEST_F(SortformerTest, ChunkThresholdsAndTheFinalizedSession) {
    // Fewer than 16368 samples never make a chunk; finalizing then only finalizes the timeline.
    auto tooShort = diarizer();
    // By the loader formula checked above, 16368 samples give (16368 + 112) / 160 + 1 = 104
    // feature frames, which is exactly the first chunk's 104. One sample fewer gives 103.
    tooShort->addAudio(testsupport::renderVoice(Voice::low, 16367.0 / 16000.0));
    EXPECT_FALSE(tooShort->process());
    EXPECT_FALSE(tooShort->finalizeSession());
    EXPECT_EQ(tooShort->numFramesProcessed(), 0);

    // 16680 samples run the first chunk without the flush: 6 final frames, 7 tentative.
    auto first = diarizer();
    first->addAudio(testsupport::renderVoice(Voice::low, 16680.0 / 16000.0));
    auto update = first->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->timeline()->numTentativeFrames(), 7);
    // Finalizing without a further chunk promotes those 7 frames.
    auto last = first->finalizeSession();
    ASSERT_TRUE(last);
    // 6 finalized plus 7 promoted frames make 13.
    EXPECT_EQ(first->timeline()->numFinalizedFrames(), 13);
    EXPECT_EQ(first->numFramesProcessed(), 13);
    EXPECT_EQ(first->timeline()->numTentativeFrames(), 0);

    // Late audio is dropped; nothing more happens.
    EXPECT_FALSE(first->process(testsupport::renderVoice(Voice::high, 2.0), std::nullopt));
    EXPECT_FALSE(first->finalizeSession());
    EXPECT_EQ(first->timeline()->numFinalizedFrames(), 13);
}

TEST_F(SortformerTest, ModelsAreRequiredAndLifecycleResets) {
    SortformerDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    // A diarizer without models still reports its fixed properties: a 16 kHz input rate, 12.5 Hz
    // frames and 4 speaker slots.
    EXPECT_EQ(bare.targetSampleRate(), 16000);
    EXPECT_NEAR(*bare.modelFrameHz(), 12.5, 1e-6);
    EXPECT_EQ(bare.numSpeakers(), 4);
    bare.addAudio(testsupport::renderVoice(Voice::low, 2.0));
    // Buffering audio with addAudio works without models, but process, finalizeSession and
    // processComplete all throw notInitialized.
    expectError<SortformerError>([&] { bare.process(); }, SortformerError::Kind::notInitialized,
                                 "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_THROW(bare.finalizeSession(), SortformerError);
    EXPECT_THROW(bare.processComplete(testsupport::renderVoice(Voice::low, 2.0), std::nullopt, std::nullopt, true,
                                      nullptr),
                 SortformerError);

    auto d = diarizer();
    const auto timeline = d->timeline();
    stream(*d, testsupport::renderVoice(Voice::low, 3.0), 4000);
    EXPECT_FALSE(timeline->speakers().empty());
    // reset() keeps the models and the same timeline object, whose pointer compares equal. It
    // clears the speakers, the frame count and the FIFO.
    d->reset();
    EXPECT_TRUE(d->isAvailable());
    EXPECT_EQ(d->timeline(), timeline);
    EXPECT_TRUE(timeline->speakers().empty());
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_EQ(d->state().fifoLength, 0);
    // cleanup() drops the models, so process throws again, as it does on a bare diarizer.
    d->cleanup();
    EXPECT_FALSE(d->isAvailable());
    EXPECT_THROW(d->process(), SortformerError);
}

TEST_F(SortformerTest, ResampledInputMatchesNativeRate) {
    // Audio given at 32 kHz is converted before use.
    auto native = testsupport::renderVoice(Voice::low, 3.0);
    std::vector<float> doubled;
    // Each sample is written twice, turning the 16 kHz voice into a 32 kHz version of the same
    // audio.
    for (float s : native) doubled.insert(doubled.end(), {s, s});
    auto d = diarizer();
    d->addAudio(doubled, 32000.0);
    // No process() call is made. finalizeSession alone processes the buffered audio, and the
    // result matches the native-rate reference within one frame.
    d->finalizeSession();
    auto reference = diarizer();
    stream(*reference, native, native.size());
    EXPECT_NEAR(d->numFramesProcessed(), reference->numFramesProcessed(), 1);
    EXPECT_EQ(segmentsOf(*d->timeline(), 0).size(), 1u);
}

TEST_F(SortformerTest, SpeakersCanBeReadAndRenamedWhileStreaming) {
    // Lock order diarizer -> timeline -> speaker: readers and renamers on other threads neither deadlock nor see torn
    // names (run under ThreadSanitizer locally for the data-race side).
    auto d = diarizer();
    const auto timeline = d->timeline();
    const auto audio = testsupport::renderDialogue(testsupport::standardDialogue(), 12.0);
    // done is atomic because both worker threads poll it while the main thread sets it after
    // streaming.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto& [slot, speaker] : timeline->speakers()) {
                EXPECT_EQ(speaker->index(), slot);
                const auto name = speaker->name();
                // Only "Ada", "Bo" or no name can ever appear. Any other value would be a torn or
                // mixed-up read.
                EXPECT_TRUE(!name || *name == "Ada" || *name == "Bo");
                speaker->finalizedSegments();
                speaker->description();
            }
        }
    });
    std::thread renamer([&] {
        // Odd i writes "Ada" to slot 1 and even i writes "Bo" to slot 0, alternating until the
        // stream ends.
        for (int i = 0; !done.load(); ++i) timeline->upsertSpeaker(std::string(i % 2 ? "Ada" : "Bo"), i % 2);
    });
    stream(*d, audio, 4000);
    done = true;
    reader.join();
    renamer.join();
    EXPECT_EQ(d->numFramesProcessed(), timeline->numFinalizedFrames());
}

// --- Whole recordings -------------------------------------------------------------------------------------------

TEST_F(SortformerTest, ProcessCompleteEqualsStreamingAndFinalize) {
    const auto audio = testsupport::renderDialogue(testsupport::standardDialogue(), 20.0);
    auto streamed = diarizer();
    // The 1234-sample blocks do not divide the audio evenly, so the streamed reference ends on a
    // partial block.
    stream(*streamed, audio, 1234);

    auto whole = diarizer();
    std::vector<std::array<int64_t, 3>> progress;
    // The callback receives three values: samples done, total samples and the running chunk count.
    auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true,
                                           [&](int64_t done, int64_t total, int64_t chunks) {
                                               progress.push_back({done, total, chunks});
                                           });
    EXPECT_EQ(timeline, whole->timeline());
    EXPECT_EQ(timeline->finalizedPredictions(), streamed->timeline()->finalizedPredictions());
    EXPECT_EQ(whole->numFramesProcessed(), streamed->numFramesProcessed());
    for (int64_t slot = 0; slot < 2; ++slot) EXPECT_EQ(segmentsOf(*timeline, slot), segmentsOf(*streamed->timeline(), slot));

    ASSERT_FALSE(progress.empty());
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_LE(progress[i][0], static_cast<int64_t>(audio.size()));
        EXPECT_EQ(progress[i][1], static_cast<int64_t>(audio.size()));
        // Reports arrive once per chunk with counts 1, 2, 3…, the total is always the full sample
        // count, and samples done never exceeds it.
        EXPECT_EQ(progress[i][2], static_cast<int64_t>(i + 1));
    }

    // The callback runs without the diarizer's lock and may ask the diarizer: its question waits for the run, and
    // every report is delivered before processComplete returns.
    std::vector<int64_t> asked;
    // A second run on the same diarizer. Every query from inside the callback sees the final frame
    // count of a completed run, and there is one query per report.
    whole->processComplete(audio, std::nullopt, std::nullopt, true, [&](int64_t, int64_t, int64_t) {
        asked.push_back(whole->numFramesProcessed());
    });
    EXPECT_EQ(asked.size(), progress.size());
    for (int64_t frames : asked) EXPECT_EQ(frames, streamed->numFramesProcessed());

    // Without finalizing, the last chunk's right context stays tentative.
    auto open = whole->processComplete(audio, std::nullopt, false, false, nullptr);
    // 7 is the last chunk's right-context frame count, the same 7 tentative frames seen per chunk
    // in ChunkResultsTileTheTimeline.
    EXPECT_EQ(open->numTentativeFrames(), 7);

    // A recording shorter than one chunk runs nothing and leaves the timeline empty.
    auto empty = whole->processComplete(std::vector<float>(16000, 0.0f), std::nullopt, false, true, nullptr);
    EXPECT_EQ(empty->numFrames(), 0);
    EXPECT_TRUE(empty->speakers().empty());
}

TEST_F(SortformerTest, ProcessCompleteReadsAudioFiles) {
    const auto audio = testsupport::renderDialogue(testsupport::standardDialogue(), 8.0);
    const auto path = folder_->path() / "dialogue.wav";
    {
        // The file is mono 16 kHz, the diarizer's target rate. The inner block ends the file
        // object's lifetime before processComplete reads it back.
        auto format = *platform::audio::AudioFormat::standard(16000, 1);
        auto file = platform::audio::AudioFile::createForWriting(path, platform::audio::AudioFileType::wav, format);
        auto buffer = platform::audio::AudioPcmBuffer::make(format, static_cast<uint32_t>(audio.size()));
        std::copy(audio.begin(), audio.end(), buffer->floatChannelData()[0]);
        buffer->setFrameLength(static_cast<uint32_t>(audio.size()));
        file->write(*buffer);
    }
    auto fromFile = diarizer();
    auto fromSamples = diarizer();
    auto fileTimeline = fromFile->processComplete(path, std::nullopt, true, nullptr);
    auto sampleTimeline = fromSamples->processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
    // Reading from the file must give exactly the predictions of the same samples passed directly.
    EXPECT_EQ(fileTimeline->finalizedPredictions(), sampleTimeline->finalizedPredictions());
    EXPECT_FALSE(segmentsOf(*fileTimeline, 0).empty());
    // A missing path throws, with no particular exception type required.
    EXPECT_ANY_THROW(fromFile->processComplete(folder_->path() / "missing.wav", std::nullopt, true, nullptr));
}

TEST_F(SortformerTest, DebugSummaryGoesToStandardErrorOnly) {
    auto config = SortformerConfig::defaults();
    config.debugMode = true;
    // This diarizer is built directly rather than through diarizer(), because the helper always
    // uses the default config.
    SortformerDiarizer d(config);
    d.initialize(models());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    d.processComplete(testsupport::renderVoice(Voice::high, 2.0), std::nullopt, std::nullopt, true, nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Debug output goes to standard error only, and it includes the phase summary with its chunk,
    // probability and frame counts.
    EXPECT_TRUE(out.empty());
    EXPECT_NE(err.find("[DEBUG] Phase 2 complete: diarizerChunks="), std::string::npos);
    EXPECT_NE(err.find(", totalProbs="), std::string::npos);
    EXPECT_NE(err.find(", totalFrames="), std::string::npos);

    auto quiet = diarizer();
    ::testing::internal::CaptureStderr();
    quiet->processComplete(testsupport::renderVoice(Voice::high, 2.0), std::nullopt, std::nullopt, true, nullptr);
    // With the default config, a full run writes nothing to standard error.
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty());
}

// --- Enrolment --------------------------------------------------------------------------------------------------

TEST_F(SortformerTest, EnrolmentNamesTheSlotTheVoiceSettlesIn) {
    // Empty audio returns nullptr before the missing model matters.
    EXPECT_EQ(SortformerDiarizer().enrollSpeaker({}, std::nullopt, "Nobody", false), nullptr);  // no model needed

    auto d = diarizer();
    // Real audio without models throws instead.
    EXPECT_THROW(SortformerDiarizer().enrollSpeaker(testsupport::renderVoice(Voice::high, 2.0), std::nullopt, "X",
                                                    false),
                 SortformerError);
    EXPECT_EQ(d->enrollSpeaker(testsupport::renderVoice(Voice::high, 0.5), std::nullopt, "Short", false), nullptr);
    // Half a second of voice, and two seconds of silence (32000 zeros), both enrol nobody.
    EXPECT_EQ(d->enrollSpeaker(std::vector<float>(32000, 0.0f), std::nullopt, "Silent", false), nullptr);

    // The high voice enrols first, so the model puts it in slot 0.
    auto bea = d->enrollSpeaker(testsupport::renderVoice(Voice::high, 2.0), std::nullopt, "Bea", false);
    ASSERT_TRUE(bea);
    EXPECT_EQ(bea->index(), 0);
    EXPECT_EQ(bea->name(), "Bea");
    EXPECT_FALSE(bea->hasSegments());
    // Enrolment fills the FIFO but finalizes no frames and adds no segments to the speaker.
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_GT(d->state().fifoLength, 0);

    // The same voice again under another name is refused without overwrite permission.
    EXPECT_EQ(d->enrollSpeaker(testsupport::renderVoice(Voice::high, 2.0), std::nullopt, "Other", false), nullptr);
    EXPECT_EQ(bea->name(), "Bea");

    // A second voice takes the next slot.
    auto al = d->enrollSpeaker(testsupport::renderVoice(Voice::low, 2.0), std::nullopt, "Al", false);
    ASSERT_TRUE(al);
    EXPECT_EQ(al->index(), 1);
    EXPECT_EQ(d->timeline()->speakers().size(), 2u);

    // A whole recording right after enrolment keeps the enrolled voices: the dialogue opens with the low voice, yet
    // it lands in Al's slot.
    const auto turns = testsupport::standardDialogue();
    // The first dialogue turn is the low voice, yet it is reported in slot 1, because enrolment
    // placed the high voice in slot 0.
    auto timeline = d->processComplete(testsupport::renderDialogue(turns, 30.0), std::nullopt, std::nullopt, true,
                                       nullptr);
    auto speakers = timeline->speakers();
    EXPECT_EQ(speakers.at(0)->name(), "Bea");
    EXPECT_EQ(speakers.at(1)->name(), "Al");
    expectTurns(*timeline, 0, Voice::high, turns);
    expectTurns(*timeline, 1, Voice::low, turns);

    // After streaming, an absent choice discards the enrolled state and speakers.
    d->addAudio(testsupport::renderVoice(Voice::low, 1.0));
    auto fresh = d->processComplete(testsupport::renderDialogue(turns, 30.0), std::nullopt, std::nullopt, true,
                                    nullptr);
    EXPECT_FALSE(fresh->speakers().at(0)->name().has_value());
    expectTurns(*fresh, 0, Voice::low, turns);

    // With overwrite permission the slot is renamed.
    auto renamed = diarizer();
    renamed->enrollSpeaker(testsupport::renderVoice(Voice::low, 2.0), std::nullopt, "First", false);
    // The second enrolment of the same voice passes true for overwrite, so slot 0 is renamed
    // instead of being refused.
    auto again = renamed->enrollSpeaker(testsupport::renderVoice(Voice::low, 2.0), std::nullopt, "Second", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name(), "Second");
}

}  // namespace
}  // namespace sonavex
