// The FSMN voice-activity detector: the decision machine on probability arrays, chunking of long audio on the
// frame-energy model set, refused model outputs and the download rules against the loopback hub.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/vad/FsmnVad.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/offline/OfflineFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Segments = std::vector<FsmnVadSegment>;

// Speech (probability 0) and silence (1) frames, in runs.
std::vector<float> frames(const std::vector<std::pair<bool, int>>& runs) {
    std::vector<float> out;
    for (const auto& [speech, count] : runs) out.insert(out.end(), static_cast<size_t>(count), speech ? 0.0f : 1.0f);
    return out;
}

TEST(FsmnVadDecision, SegmentsFromProbabilities) {
    const std::vector<std::pair<std::vector<float>, Segments>> cases = {
        {{}, {}},
        {frames({{false, 300}}), {}},
        // 1 s of speech then 2 s of silence: closed 80 frames after the last speech-state frame, minus 700 ms.
        {frames({{true, 100}, {false, 200}}), {{0, 1130}}},
        // 70 s of speech: cut after 6000 frames; the next starts 34 frames before the cut.
        {frames({{true, 7000}}), {{0, 60000}, {59660, 70000}}},
        // Speech running to the end ends at the frame count; the pre-roll reaches 35 frames back.
        {frames({{false, 100}, {true, 50}}), {{790, 1500}}},
        // Fourteen speech frames in the window are not enough to open.
        {frames({{true, 14}, {false, 100}}), {}},
    };
    for (const auto& [silence, segments] : cases) EXPECT_EQ(FsmnVadManager::decide(silence), segments);
    // A probability of exactly 0.2 is speech.
    EXPECT_EQ(FsmnVadManager::decide(std::vector<float>(20, 0.2f)), (Segments{{0, 200}}));
}

TEST(FsmnVadDecision, FifteenFramesKeepSpeechOnlyAfterANonSpeechFrame) {
    // After opening, the window slides to exactly 15 speech frames: the previous frame was in speech state, so 16
    // are needed and the run of non-speech starts; at 80 such frames the segment closes.
    auto silence = frames({{true, 30}});
    // Then a pattern keeping 15 of every 20 frames as speech: after the first drop the state alternates.
    for (int i = 0; i < 400; ++i) silence.push_back(i % 4 == 0 ? 1.0f : 0.0f);
    const auto segments = FsmnVadManager::decide(silence);
    ASSERT_FALSE(segments.empty());
    // With 15 of 20 the frame is speech only after a non-speech frame, so the silent run never reaches 80.
    EXPECT_EQ(segments, (Segments{{0, 4300}}));
}

class FsmnVadModelSet : public ::testing::Test {
protected:
    platform::fs::TemporaryDirectory folder{"fsmn"};
    FsmnVadManager manager() { return FsmnVadManager(FsmnVadModels::load(set.write(folder.path()))); }
    testsupport::SyntheticFsmnSet set;
};

TEST_F(FsmnVadModelSet, DetectsLoudStretches) {
    auto detector = manager();
    auto audio = std::vector<float>(16000, 0.0f);
    const auto tone = testsupport::sine(1.0, 440, 0.5f);
    audio.insert(audio.end(), tone.begin(), tone.end());
    audio.resize(audio.size() + 32000, 0.0f);
    // Speech from frame 100 to 199: opens at 114 (start 79), closes 80 non-speech frames after 203.
    EXPECT_EQ(detector.detect(audio), (Segments{{790, 2130}}));
    testsupport::clearOfflineKernelLog();
    EXPECT_TRUE(detector.detect(std::vector<float>{}).empty());
    EXPECT_TRUE(testsupport::offlineKernelLog().waveformLengths.empty());
    // Unscaled samples would read as silence: the model got them times 32768.
    EXPECT_FALSE(detector.detect(tone).empty());
}

TEST_F(FsmnVadModelSet, ChunksLongAudioWithTwoFramesOfContext) {
    auto detector = manager();
    struct Case {
        int64_t samples;
        std::vector<int64_t> chunks;
        std::vector<int64_t> scorerFrames;
        size_t probabilities;
    };
    const std::vector<Case> cases = {
        {488320, {488320}, {3072}, 3052},
        // One sample more: a second chunk from 488000 whose two frames are both context.
        {488321, {488320, 321}, {3072, 512}, 3052},
        {488320 + 960, {488320, 1280}, {3072, 512}, 3058},
        {1000000, {488320, 488320, 24000}, {3072, 3072, 512}, 6250},
    };
    for (const auto& c : cases) {
        testsupport::clearOfflineKernelLog();
        const auto silence = detector.silenceProbabilities(std::vector<float>(static_cast<size_t>(c.samples), 0.0f));
        const auto log = testsupport::offlineKernelLog();
        EXPECT_EQ(log.waveformLengths, c.chunks) << c.samples;
        EXPECT_EQ(log.scorerFrames, c.scorerFrames) << c.samples;
        EXPECT_EQ(silence.size(), c.probabilities) << c.samples;
    }
}

TEST_F(FsmnVadModelSet, ContinuousToneAcrossChunksIsOneTimeline) {
    auto detector = manager();
    // 70 s of tone: chunk seams must not break the frame count (0, 60000) + (59660, 70000).
    EXPECT_EQ(detector.detect(testsupport::sine(70.0, 440, 0.5f)), (Segments{{0, 60000}, {59660, 70000}}));
}

TEST_F(FsmnVadModelSet, MoreFramesThanTheScorerTakesAreRefused) {
    set.hop = 80;
    auto detector = manager();
    testing::expectError<ASRError>([&] { detector.detect(std::vector<float>(3073 * 80, 0.0f)); },
                                   ASRError::Kind::processingFailed,
                                   "ASR processing failed: FSMN-VAD preprocessor produced 3073 frames, more than the "
                                   "scorer's 3072");
    // A first chunk of one frame cannot move the next start forward: detection ends instead of looping.
    set.hop = 488320;
    auto coarse = manager();
    EXPECT_EQ(coarse.silenceProbabilities(std::vector<float>(488321 * 2, 0.0f)).size(), 1u);
}

TEST_F(FsmnVadModelSet, HalfScoresAndMissingModels) {
    set.halfScores = true;
    auto detector = manager();
    EXPECT_EQ(detector.detect(testsupport::sine(2.0, 440, 0.5f)), (Segments{{0, 2000}}));
    platform::fs::removeAll(folder.path() / "FsmnVad.mlmodelc");
    testing::expectError<ASRError>([&] { FsmnVadModels::load(folder.path()); }, ASRError::Kind::processingFailed,
                                   "ASR processing failed: FSMN-VAD model not found: FsmnVad");
}

TEST(FsmnVadDownload, PresentBundlesCostNoRequestPackagesDoNot) {
    testing::LoopbackHub hub;
    testing::RegistryScope registry(hub.baseURL());
    const Repo repo(Repo::fsmnVad);
    platform::fs::TemporaryDirectory published("fsmn-published");
    testsupport::SyntheticFsmnSet{}.write(published.path());
    hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    platform::fs::TemporaryDirectory xdg("fsmn-xdg");
    platform::env::ScopedEnv data("XDG_DATA_HOME", xdg.path().string());
    const fs::path folder = xdg.path() / "Sonavex/Models/fsmn-vad";

    // Packages alone: load accepts them, but the set counts as absent and is downloaded.
    testsupport::SyntheticFsmnSet packages;
    packages.packagesOnly = true;
    packages.write(folder);
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder));
    FsmnVadManager fromPackages(FsmnVadModels::load(folder));
    EXPECT_EQ(fromPackages.detect(testsupport::sine(2.0, 440, 0.5f)), (Segments{{0, 2000}}));
    EXPECT_EQ(FsmnVadModels::download(), folder);
    EXPECT_GT(hub.requests().size(), 0u);
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));

    hub.clearRequests();
    auto manager = FsmnVadManager::load();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(manager->models().scorer->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);

    FsmnVadModels::download(true);
    EXPECT_GT(hub.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(folder / "FsmnVad.mlpackage"));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
}

}  // namespace
}  // namespace sonavex
