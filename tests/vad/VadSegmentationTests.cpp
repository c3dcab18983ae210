// Speech ranges from per-chunk probabilities (hysteresis, pauses, forced splits, padding) and streaming events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/vad/VadManager.hpp"
#include "tests/support/vad/VadFixtures.hpp"

namespace sonavex {
namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// One result per probability. It is flagged active at 0.85 or more, the default threshold, with
// zero time and the initial state; segmentation reads only the probabilities and the flags.
std::vector<VadResult> resultsFrom(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    for (float p : probabilities) results.push_back(VadResult{p, p >= 0.85f, 0.0, VadState::initial()});
    return results;
}

// Segment times are turned back into 16 kHz sample indices and rounded, so the expected ranges can
// be written as exact integers.
Ranges sampleRanges(const std::vector<VadSegment>& segments) {
    Ranges ranges;
    for (const auto& s : segments) ranges.emplace_back(std::llround(s.startTime * 16000), std::llround(s.endTime * 16000));
    return ranges;
}

// Settings that isolate the forced split: no padding, pauses never end a segment, a 2 s limit (27904 samples).
VadSegmentationConfig splitConfig() {
    auto config = VadSegmentationConfig::defaults();
    config.speechPadding = 0;
    config.minSilenceDuration = 10;
    config.maxSpeechDuration = 2.0;
    return config;
}

TEST(VadRanges, ProbabilityListsGiveTheExpectedRanges) {
    // 79 chunks of 4096 make 323584 samples, which is more than the default length limit, so the
    // run gets a forced cut.
    const std::vector<float> longRun(79, 0.9f);
    // Two pauses: a single quiet chunk at index 1 (0.2), and two louder chunks at 3 and 4 (0.4).
    const std::vector<float> splitA = {.9f, .2f, .9f, .4f, .4f, .9f, .9f, .9f, .9f};
    const std::vector<float> splitB = {.9f, .4f, .4f, .9f, .5f, .9f, .9f, .9f, .9f};
    // Two one-chunk pauses of equal length; which one is picked decides which split is tested.
    const std::vector<float> tie = {.9f, .1f, .9f, .2f, .9f, .9f, .9f, .9f, .9f};
    auto quietSplit = splitConfig();
    // With a quiet threshold of 0.1, none of splitB's pauses (0.4 and 0.5) counts as quiet, so the
    // longest or the last pause must be used instead.
    quietSplit.silenceThresholdForSplit = 0.1f;
    auto lastSplit = quietSplit;
    lastSplit.useMaxPossibleSilenceAtMaxSpeech = false;
    auto padded = splitConfig();
    padded.speechPadding = 0.1875;  // 3000 samples; the limit becomes 32000 - 4096 - 6000 = 21904
    auto unlimited = VadSegmentationConfig::defaults();
    // An infinite maximum turns the forced split off.
    unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();

    struct Case {
        const char* what;
        std::vector<float> probabilities;
        int64_t totalSamples;
        VadSegmentationConfig config;
        Ranges expected;
    };
    // Worked example for the first case: chunks 0 and 1 speak (0..8192), and the four-chunk pause
    // ends that segment at 8192 + 1600 = 9792. Speech returns at chunk 6, 24576 − 1600 = 22976,
    // and runs to the total of 32768.
    const Case cases[] = {
        {"a long pause ends the first segment", {.9f, .9f, .1f, .1f, .1f, .1f, .9f, .9f}, 32768,
         VadSegmentationConfig::defaults(), {{0, 9792}, {22976, 32768}}},
        {"a short pause keeps one segment", {.9f, .9f, .1f, .1f, .1f, .9f}, 24576, VadSegmentationConfig::defaults(),
         {{0, 24576}}},
        {"speech starting on the last chunk, tail too short", {.1f, .1f, .9f}, 9192,
         VadSegmentationConfig::defaults(), {}},
        {"speech starting on the last chunk, tail long enough", {.1f, .1f, .9f}, 11192,
         VadSegmentationConfig::defaults(), {{6592, 11192}}},
        {"probabilities between the thresholds keep speech going", {.1f, .9f, .75f, .75f, .75f, .75f, .1f}, 28672,
         VadSegmentationConfig::defaults(), {{2496, 28672}}},
        {"a run without pauses is cut after the limit", longRun, 323584, VadSegmentationConfig::defaults(),
         {{0, 218688}, {219584, 323584}}},
        {"no limit, no cut", longRun, 323584, unlimited, {{0, 323584}}},
        {"the quiet pause wins over a longer loud one", splitA, 36864, splitConfig(), {{0, 4096}, {8192, 36864}}},
        {"no quiet pause: the longest", splitB, 36864, quietSplit, {{0, 4096}, {12288, 36864}}},
        {"no quiet pause: the last", splitB, 36864, lastSplit, {{0, 16384}, {20480, 36864}}},
        {"equal pauses: the earliest", tie, 36864, splitConfig(), {{0, 4096}, {8192, 36864}}},
        {"close neighbours share the gap", tie, 36864, padded, {{0, 6144}, {6144, 35768}}},
        {"nothing loud", {.1f, .2f, .3f}, 12288, VadSegmentationConfig::defaults(), {}},
    };
    // The manager has no network; segmenting ready-made results does not need one.
    VadManager manager(VadConfig::defaults(), std::shared_ptr<platform::MLModel>{});
    for (const auto& c : cases) {
        EXPECT_EQ(sampleRanges(manager.segmentSpeech(resultsFrom(c.probabilities), c.totalSamples, c.config)),
                  c.expected)
            << c.what;
    }
}

TEST(VadRanges, EmptyInputAndRefusedConfigurations) {
    VadManager manager(VadConfig::defaults(), std::shared_ptr<platform::MLModel>{});
    // No results, or a total of zero or fewer samples, gives no segments instead of a throw.
    EXPECT_TRUE(manager.segmentSpeech(std::vector<VadResult>{}, 4096).empty());
    EXPECT_TRUE(manager.segmentSpeech(resultsFrom({.9f}), 0).empty());
    EXPECT_TRUE(manager.segmentSpeech(resultsFrom({.9f}), -5).empty());

    // Field setters do not check, so segmentation does.
    auto negative = VadSegmentationConfig::defaults();
    negative.minSpeechDuration = -1;
    auto huge = VadSegmentationConfig::defaults();
    huge.speechPadding = 1e300;
    auto infinite = VadSegmentationConfig::defaults();
    infinite.minSilenceDuration = std::numeric_limits<double>::infinity();
    auto hugeLimit = VadSegmentationConfig::defaults();
    // 1e17 s × 16000 is about 1.6e21 samples, beyond the int64 range of about 9.2e18.
    hugeLimit.maxSpeechDuration = 1e17;  // 1.6e21 samples
    // Each configuration breaks one rule, and segmentation itself must throw invalid_argument for
    // it.
    for (const auto& config : {negative, huge, infinite, hugeLimit}) {
        EXPECT_THROW(manager.segmentSpeech(resultsFrom({.9f}), 4096, config), std::invalid_argument);
    }
    // A network-less detector refuses to run chunks.
    EXPECT_FALSE(manager.isAvailable());
    try {
        // Segmenting raw samples needs the network to score chunks, so the modelless manager
        // throws notInitialized.
        manager.segmentSpeech(std::vector<float>(100, 0.5f));
        FAIL() << "expected a throw";
    } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::notInitialized);
    }
}

// Each test gets its own folder, bundle and manager. The kernel is registered before the model is
// loaded.
class VadStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::registerSileroVadKernel();
        const auto path = bundle.writeCompiled(folder.path());
        manager = std::make_unique<VadManager>(VadConfig::defaults(), platform::MLModel::load(path));
    }
    std::vector<float> chunk(float probability, size_t length = 4096) const {
        // The bundle maps a wanted probability to the chunk amplitude that produces it; zero or
        // less gives silence.
        return std::vector<float>(length, probability <= 0 ? 0.0f : bundle.amplitudeFor(probability));
    }

    testsupport::SileroVadTestBundle bundle;
    platform::fs::TemporaryDirectory folder{"vad-stream"};
    std::unique_ptr<VadManager> manager;
};

TEST_F(VadStreaming, EventsFollowTheStateTable) {
    auto state = manager->makeStreamState();
    std::vector<std::optional<VadStreamEvent>> events;
    // The caller owns the stream state and must pass back the state from each result. The flag
    // decides whether events carry a time, and the last argument sets the number of decimals used
    // for rounding.
    auto feed = [&](float probability, bool seconds = true) {
        const auto result = manager->processStreamingChunk(chunk(probability), state,
                                                           VadSegmentationConfig::defaults(), seconds, 1);
        state = result.state;
        events.push_back(result.event);
        return result;
    };
    feed(0);
    feed(0);
    const auto start = feed(0.99f);
    ASSERT_TRUE(start.event.has_value());
    EXPECT_TRUE(start.event->isStart());
    EXPECT_EQ(start.event->sampleIndex, 6592);  // 12288 - 1600 - 4096
    EXPECT_EQ(start.event->time, 0.4);          // 0.412 rounded to one decimal
    // Only the start event is raised, and it comes on the first chunk at or above 0.99.
    EXPECT_TRUE(state.triggered);

    // 0.8 lies between the end-of-speech threshold (0.7) and the speech threshold (0.85).
    feed(0.8f);  // between the thresholds: nothing changes
    EXPECT_FALSE(state.tempEndSample.has_value());
    feed(0);  // a pause opens at 20480
    // processedSamples is 20480 after this fifth chunk, and that value is where the pause is
    // marked to begin.
    EXPECT_EQ(state.tempEndSample, 20480);
    feed(0.8f);  // still pausing
    EXPECT_EQ(state.tempEndSample, 20480);
    feed(0.99f);  // speech again clears the pause, no second start
    EXPECT_FALSE(state.tempEndSample.has_value());
    // A pause that ends before the minimum silence leaves the segment open, so no event is raised.
    EXPECT_FALSE(events.back().has_value());

    feed(0);                 // pause from 32768
    feed(0);                 // 4096 old
    feed(0);                 // 8192 old
    const auto end = feed(0, false);  // 12288 >= 12000: the end, 32768 + 1600 - 4096
    ASSERT_TRUE(end.event.has_value());
    EXPECT_TRUE(end.event->isEnd());
    // 32768 + 1600 − 4096 = 30272.
    EXPECT_EQ(end.event->sampleIndex, 30272);
    EXPECT_FALSE(end.event->time.has_value());
    EXPECT_FALSE(state.triggered);
    EXPECT_FALSE(state.tempEndSample.has_value());
    // Eleven chunks of 4096 samples were fed in total.
    EXPECT_EQ(state.processedSamples, 11 * 4096);
    // The network state flowed from chunk to chunk.
    EXPECT_FLOAT_EQ(state.modelState.hiddenState[0], 11.0f);
}

TEST_F(VadStreaming, ChunkLengthsTimeRoundingAndRefusals) {
    VadStreamState state;
    // processedSamples is set as if 8192 samples had already been streamed.
    state.processedSamples = 8192;
    // A 5000-sample chunk advances by 5000 though the network sees 4096; the start moves back by the real length.
    auto result = manager->processStreamingChunk(chunk(0.99f, 5000), state, VadSegmentationConfig::defaults(), true, 2);
    EXPECT_EQ(result.state.processedSamples, 13192);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_EQ(result.event->sampleIndex, 13192 - 1600 - 5000);
    EXPECT_EQ(result.event->time, 0.41);  // 6592 / 16000 = 0.412

    // Padding never moves an event before the stream's start.
    result = manager->processStreamingChunk(chunk(0.99f), VadStreamState::initial(), VadSegmentationConfig::defaults(),
                                            true, 0);
    EXPECT_EQ(result.event->sampleIndex, 0);
    EXPECT_EQ(result.event->time, 0.0);

    // With no silence required the end comes at once.
    auto instant = VadSegmentationConfig::defaults();
    instant.minSilenceDuration = 0;
    // The state from the last call is already triggered, so one silent chunk with no required
    // silence ends speech at once.
    result = manager->processStreamingChunk(chunk(0), result.state, instant);
    ASSERT_TRUE(result.event.has_value());
    EXPECT_TRUE(result.event->isEnd());

    auto bad = VadSegmentationConfig::defaults();
    bad.minSilenceAtMaxSpeech = std::numeric_limits<double>::quiet_NaN();
    // A NaN setting is refused on every streaming call, just as segmentation refuses it.
    EXPECT_THROW(manager->processStreamingChunk(chunk(0), state, bad), std::invalid_argument);
    VadStreamState full;
    full.processedSamples = std::numeric_limits<int64_t>::max() - 10;
    // Adding a chunk to a count this close to the int64 maximum would overflow, so the call is
    // refused.
    EXPECT_THROW(manager->processStreamingChunk(chunk(0), full), std::invalid_argument);
}

}  // namespace
}  // namespace sonavex
