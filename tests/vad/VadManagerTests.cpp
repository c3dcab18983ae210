// The voice-activity detector on the synthetic bundle: hub loading, chunking with carried state and context, files
// and buffers of any format, segmentation of real audio, and refusal of malformed network outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/wait.h>

#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/vad/VadManager.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/vad/VadFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;

using OfflineScope = testing::OfflineModeScope;

std::shared_ptr<platform::MLModel> loadBundle(const testsupport::SileroVadTestBundle& bundle, const fs::path& folder) {
    testsupport::registerSileroVadKernel();
    return platform::MLModel::load(bundle.writeCompiled(folder));
}

// The detector is downloaded from a loopback hub into the data directory. It is then loaded again
// in offline mode, which must make no hub request at all.
TEST(VadManagerHub, DownloadsThenLoadsOffline) {
    testsupport::registerSileroVadKernel();
    testing::LoopbackHub hub;
    testing::RegistryScope registry(hub.baseURL());
    const Repo repo(Repo::vad);
    platform::fs::TemporaryDirectory published("vad-hub");
    testsupport::SileroVadTestBundle{}.writeCompiled(published.path());
    // The written bundle is published as the repo's remote tree at the revision the registry maps
    // for it, so the manager's download finds the files at the loopback hub's base URL.
    hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));

    platform::fs::TemporaryDirectory xdg("vad-xdg");
    // With XDG_DATA_HOME pointed at the temporary folder, the default base directory comes out as
    // that folder plus "Sonavex", so the download stays inside the test's folder.
    platform::env::ScopedEnv data("XDG_DATA_HOME", xdg.path().string());
    EXPECT_EQ(VadManager::getDefaultBaseDirectory(), xdg.path() / "Sonavex");

    std::vector<double> fractions;
    // Building the manager with a progress callback and no model starts the download. Each
    // progress report's fractionCompleted is recorded, so the test can check that the last report
    // is exactly 1.0.
    VadManager downloaded(VadConfig::defaults(),
                          [&](const DownloadProgress& progress) { fractions.push_back(progress.fractionCompleted); });
    EXPECT_TRUE(downloaded.isAvailable());
    EXPECT_TRUE(fs::exists(xdg.path() / "Sonavex/Models/silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc/model.json"));
    // The default configuration's compute units reach the loaded model's configuration.
    EXPECT_EQ(downloaded.vadModel()->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // The request log is cleared here, so the check after the offline block counts only requests
    // made by the cached, explicit-base and nested constructions.
    hub.clearRequests();
    {
        OfflineScope offline(true);
        // In offline mode the constructor has to load from the cache. The cpuOnly setting passed
        // here must replace the default compute units.
        VadManager cached(VadConfig(0.5f, false, platform::MLComputeUnits::cpuOnly));
        EXPECT_EQ(cached.vadModel()->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
        // 4096 samples at 0.3 make one full chunk, and the synthetic network scores it at or above
        // the 0.5 threshold.
        EXPECT_EQ(cached.processChunk(std::vector<float>(4096, 0.3f)).isVoiceActive, true);
        // An explicit base folder is looked into below its own "Models", even when it is a "Models" folder itself.
        VadManager explicitBase(VadConfig::defaults(), xdg.path() / "Sonavex");
        EXPECT_TRUE(explicitBase.isAvailable());
        // Given the "Models" folder itself, the manager looks in "Models/Models", finds nothing,
        // and throws a download error of kind modelMissing instead of downloading.
        try {
            VadManager nested(VadConfig::defaults(), xdg.path() / "Sonavex" / "Models");
            FAIL() << "expected a throw";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
        }
    }
    // No request reached the hub while offline, so all three constructions were served from the
    // folder written by the first download.
    EXPECT_TRUE(hub.requests().empty());
}

// 10000 samples make three chunks: 0..4096, 4096..8192 and 8192..10000. Each chunk's context is
// its last 64 samples, and it is passed on to the next chunk.
TEST(VadManager, ChunksCarryStateAndContext) {
    platform::fs::TemporaryDirectory folder("vad-chunks");
    VadManager manager(VadConfig::defaults(), loadBundle({}, folder.path()));
    std::vector<float> samples(10000);
    // A ramp of i × 1e-5 gives every sample a distinct value, so a context can only match the
    // exact 64-sample slice it was cut from.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 1e-5f;

    const auto results = manager.process(samples);
    ASSERT_EQ(results.size(), 3u);
    auto slice = [&](size_t from, size_t to) { return std::vector<float>(samples.begin() + from, samples.begin() + to); };
    // The first chunk's context is samples 4032..4096, the last 64 of that chunk.
    EXPECT_EQ(results[0].outputState.context, slice(4032, 4096));
    EXPECT_EQ(results[1].outputState.context, slice(8128, 8192));
    // The 1808-sample tail is padded with its last sample.
    EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, samples.back()));
    // Each result's output state must feed the next chunk; the checks below prove it through the
    // synthetic network's echoes.
    for (size_t i = 0; i < results.size(); ++i) {
        // hidden[0] counts the chunks the state went through; cell[0..63] echoes the context the network got.
        EXPECT_FLOAT_EQ(results[i].outputState.hiddenState[0], static_cast<float>(i + 1));
        const std::vector<float> seenContext(results[i].outputState.cellState.begin(),
                                             results[i].outputState.cellState.begin() + 64);
        // The first chunk starts from the initial all-zero context. Every later chunk must have
        // received the context produced by the chunk before it.
        EXPECT_EQ(seenContext, i == 0 ? std::vector<float>(64, 0.0f) : results[i - 1].outputState.context);
        EXPECT_GE(results[i].processingTime, 0.0);
    }
    // The louder ramp end gives a higher probability than its quiet start.
    EXPECT_LT(results[0].probability, results[2].probability);
    // An empty input makes no chunk and so no result.
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
}

// A single chunk is fitted to 4096 samples: a short one is padded with its last sample and a long
// one is cut. A probability equal to the threshold counts as voice.
TEST(VadManager, SingleChunksArePaddedOrCutAndThresholdIsInclusive) {
    platform::fs::TemporaryDirectory folder("vad-single");
    auto model = loadBundle({}, folder.path());
    VadManager manager(VadConfig::defaults(), model);

    std::vector<float> shortChunk(100, 0.0f);
    shortChunk.back() = 0.25f;
    auto result = manager.processChunk(shortChunk);
    // The context is the padded chunk's last 64 samples, which are all copies of the final 0.25.
    EXPECT_EQ(result.outputState.context, std::vector<float>(64, 0.25f));
    // 3996 copies of 0.25 plus 99 zeros: loud, so voice-active.
    EXPECT_TRUE(result.isVoiceActive);

    std::vector<float> longChunk(5000);
    for (size_t i = 0; i < longChunk.size(); ++i) longChunk[i] = i < 4096 ? 0.0f : 1.0f;
    // Only the first 4096 samples, all zeros, reach the network. The context therefore holds the
    // zeros at 4032..4096, not the ones that come after.
    result = manager.processChunk(longChunk);
    EXPECT_EQ(result.outputState.context, std::vector<float>(64, 0.0f));
    EXPECT_FALSE(result.isVoiceActive);  // the loud part past 4096 is not seen

    // An empty chunk has no last sample to repeat, and its context comes out as all zeros.
    result = manager.processChunk({});
    EXPECT_EQ(result.outputState.context, std::vector<float>(64, 0.0f));

    // A given state reaches the network.
    VadState state = VadState::initial();
    state.hiddenState.assign(128, 4.0f);
    state.context.assign(64, 0.5f);
    // The synthetic network adds one to the hidden state (4 becomes 5 at index 127) and copies the
    // given context into cell state 0..63. That shows the caller's state, not the initial one, was
    // used.
    result = manager.processChunk(std::vector<float>(4096, 0.0f), state);
    EXPECT_FLOAT_EQ(result.outputState.hiddenState[127], 5.0f);
    EXPECT_FLOAT_EQ(result.outputState.cellState[63], 0.5f);

    // The probability for a 0.06 chunk is measured first, so the next two managers can put their
    // threshold exactly on it and one float step above it.
    const float p = manager.processChunk(std::vector<float>(4096, 0.06f)).probability;
    // The same loaded model is shared by several managers; only the threshold in each
    // configuration differs.
    VadManager atThreshold(VadConfig(p, false, platform::MLComputeUnits::cpuOnly), model);
    EXPECT_TRUE(atThreshold.processChunk(std::vector<float>(4096, 0.06f)).isVoiceActive);
    VadManager aboveThreshold(VadConfig(std::nextafter(p, 1.0f), false, platform::MLComputeUnits::cpuOnly), model);
    // Threshold p is voice-active, but the next float above p is not. So the comparison is
    // probability >= threshold.
    EXPECT_FALSE(aboveThreshold.processChunk(std::vector<float>(4096, 0.06f)).isVoiceActive);
}

// Each synthetic bundle breaks one output: its name, a state shape shorter than 128, or an empty
// probability. Every one must raise modelProcessingFailed on the first chunk.
TEST(VadManager, MalformedOutputsAreRefusedBeforeTheyAreRead) {
    struct Case {
        const char* what;
        testsupport::SileroVadTestBundle bundle;
        std::string message;  // empty: only the kind is checked
    };
    std::vector<Case> cases;
    {
        testsupport::SileroVadTestBundle b;
        // Renaming an output means the manager cannot find it under the name it looks up, so the
        // output counts as missing.
        b.probabilityName = "speech_score";
        cases.push_back({"no probability output", b, "No VAD output"});
    }
    {
        testsupport::SileroVadTestBundle b;
        b.hiddenName = "hidden_next";
        cases.push_back({"no hidden state output", b, "No new hidden state output"});
    }
    {
        testsupport::SileroVadTestBundle b;
        b.cellName = "cell_next";
        cases.push_back({"no cell state output", b, "No new cell state output"});
    }
    {
        testsupport::SileroVadTestBundle b;
        // State outputs of 64 values instead of the 128 that VadState holds.
        b.stateShape = {1, 64};
        cases.push_back({"short state outputs", b, ""});
    }
    {
        testsupport::SileroVadTestBundle b;
        b.probabilityShape = {1, 0};
        cases.push_back({"empty probability output", b, ""});
    }
    // Each case gets its own folder and its own model, so one case's broken bundle cannot affect
    // the next.
    for (const auto& c : cases) {
        platform::fs::TemporaryDirectory folder("vad-bad");
        VadManager manager(VadConfig::defaults(), loadBundle(c.bundle, folder.path()));
        try {
            manager.processChunk(std::vector<float>(4096, 0.1f));
            // ADD_FAILURE is used instead of FAIL, so the loop still checks the remaining cases
            // after one of them fails to throw.
            ADD_FAILURE() << c.what << ": expected a throw";
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed) << c.what;
            if (!c.message.empty()) {
                // The description is the fixed "Model processing failed: " prefix followed by the
                // case's message.
                EXPECT_EQ(error.description(), "Model processing failed: " + c.message) << c.what;
            }
        }
    }
    // A batch stops at the first failing chunk; no partial list comes back.
    platform::fs::TemporaryDirectory folder("vad-bad-batch");
    testsupport::SileroVadTestBundle shortState;
    // The state outputs are one value short of 128. This is enough to refuse the very first chunk.
    shortState.stateShape = {1, 127};
    VadManager manager(VadConfig::defaults(), loadBundle(shortState, folder.path()));
    // 9000 samples make three chunks; the failure on the first one is raised, and no list of
    // results is returned.
    EXPECT_THROW(manager.process(std::vector<float>(9000, 0.1f)), VadError);
}

// Runs sox; false when it is missing or fails.
bool runSox(const std::string& arguments) { return std::system(("sox " + arguments + " 2>/dev/null").c_str()) == 0; }

// A tone file made with sox is segmented. Its two tone stretches must come back as two segments
// whose edges lie on the chunk grid, widened by the padding.
TEST(VadManager, SegmentsAToneFileIntoTwoPaddedSegments) {
    platform::fs::TemporaryDirectory folder("vad-sox");
    const auto a = (folder.path() / "a.wav").string(), b = (folder.path() / "b.wav").string();
    const auto file = folder.path() / "tones.wav";
    // 1 s silence, 2 s tone, 2 s silence, 1 s tone, 1 s silence, at 22.05 kHz stereo.
    if (!runSox("-n -r 22050 -c 2 " + a + " synth 2 sine 440 vol 0.5 pad 1 0") ||
        !runSox("-n -r 22050 -c 2 " + b + " synth 1 sine 660 vol 0.5 pad 2 1") ||
        !runSox(a + " " + b + " " + file.string())) {
        // Without sox the audio cannot be made, so the test is skipped rather than failed.
        GTEST_SKIP() << "sox is not available";
    }
    VadManager manager(VadConfig::defaults(), loadBundle({}, folder.path()));
    const auto results = manager.process(file);
    // The file is converted the same way here to get the 16 kHz sample count and the samples that
    // the cuts are compared with.
    const auto samples = AudioConverter().resampleAudioFile(file);
    // 7 s of audio at 16 kHz is 112000 samples; a difference of up to two samples from resampling
    // is allowed.
    ASSERT_NEAR(static_cast<double>(samples.size()), 7 * 16000.0, 2.0);
    // One result per started 4096-sample chunk: 112000 / 4096 = 27.3, so 28 results.
    ASSERT_EQ(results.size(), (samples.size() + 4095) / 4096);

    // The total sample count lets the last segment end at the real end of the audio, not at the
    // end of the padded last chunk.
    const auto segments = manager.segmentSpeech(results, static_cast<int64_t>(samples.size()));
    ASSERT_EQ(segments.size(), 2u);
    const double expected[2][2] = {{1.0, 3.0}, {5.0, 6.0}};
    for (size_t k = 0; k < 2; ++k) {
        // Each edge lies on the chunk grid moved out by the 1600-sample padding.
        const auto start = std::llround(segments[k].startTime * 16000);
        const auto end = std::llround(segments[k].endTime * 16000);
        // Starts are chunk boundaries minus 1600 samples and ends are boundaries plus 1600. For
        // example, a start at 14784 gives 14784 + 1600 = 16384 = 4 × 4096.
        EXPECT_EQ((start + 1600) % 4096, 0) << k;
        EXPECT_EQ((end - 1600) % 4096, 0) << k;
        // The expected edges are the tone boundaries widened by 0.1 s of padding. A tolerance of
        // 0.3 s covers the rounding of the edges to the 0.256 s chunk grid.
        EXPECT_NEAR(segments[k].startTime, expected[k][0] - 0.1, 0.3) << k;
        EXPECT_NEAR(segments[k].endTime, expected[k][1] + 0.1, 0.3) << k;
    }

    // The same stretches, cut from the samples.
    EXPECT_EQ(manager.segmentSpeech(std::span<const float>(samples)), segments);
    const auto cuts = manager.segmentSpeechAudio(samples);
    ASSERT_EQ(cuts.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        // Each cut must be exactly the samples between the segment's truncated start and end
        // indices.
        const auto first = static_cast<size_t>(segments[k].startSample(16000));
        const auto last = static_cast<size_t>(segments[k].endSample(16000));
        EXPECT_EQ(cuts[k], std::vector<float>(samples.begin() + first, samples.begin() + last)) << k;
    }
}

// 72000 frames at 48 kHz is 1.5 s. After conversion to 16 kHz that is 24000 samples, which makes 6
// chunks. The first 0.5 s (8000 samples) is silence.
TEST(VadManager, ProcessesA48kStereoBuffer) {
    platform::fs::TemporaryDirectory folder("vad-buffer");
    VadManager manager(VadConfig::defaults(), loadBundle({}, folder.path()));
    const auto format = platform::audio::AudioFormat::standard(48000, 2);
    // The standard format factory returns an optional, so a rate or channel count it cannot build
    // would leave it empty.
    ASSERT_TRUE(format.has_value());
    auto buffer = platform::audio::AudioPcmBuffer::make(*format, 72000);
    // The buffer is made with a capacity of 72000 frames. Setting the frame length is what makes
    // those frames count as content.
    buffer->setFrameLength(72000);
    // 0.5 s silence, then a tone on both channels.
    for (uint32_t ch = 0; ch < 2; ++ch) {
        float* data = buffer->floatChannelData()[ch];
        for (uint32_t i = 0; i < 72000; ++i) {
            data[i] = i < 24000 ? 0.0f : 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
        }
    }
    const auto results = manager.process(*buffer);
    ASSERT_EQ(results.size(), 6u);  // 24000 samples at 16 kHz
    // Chunk 0 covers samples 0..4096, which lies wholly inside the 8000 silent samples.
    EXPECT_FALSE(results[0].isVoiceActive);
    // Chunk 3 starts at 12288, past the silence, and so covers only tone; chunk 5 is the partial
    // tail, which is also tone.
    EXPECT_TRUE(results[3].isVoiceActive);
    EXPECT_TRUE(results[5].isVoiceActive);
}

}  // namespace
}  // namespace sonavex
