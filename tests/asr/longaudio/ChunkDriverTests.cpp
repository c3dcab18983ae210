// The long-audio driver end to end over a scripted recognizer: every 80 ms frame of the recording carries one
// token, written as the frame's sample level, so the truth of any recording is known and every seam can be checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "Platform/system/Cancellation.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
#include "Sonavex/asr/longaudio/ChunkRecognizer.hpp"
#include "tests/support/longaudio/FrameCodedRecognizer.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::expectErrorDescription;

namespace {
using namespace sonavex::testsupport;
// Frame length in samples, shared with the scripted recognizer; the speech-seconds checks below
// count 0.08 s per kFrame.
constexpr int64_t kFrame = kCodedFrame;

// Reports both sizes and the index of the first unequal element, or the shorter size when one list
// is a prefix of the other: got {1,2,3} against want {1,2,4,5} yields "sizes 3/4, first difference
// at 2".
std::string firstDifference(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}

// Token ids in the order the result lists its timings. It dereferences tokenTimings without a
// check, so every result passed here must carry a timings vector, even an empty one.
std::vector<int64_t> resultIds(const ASRResult& r) {
    std::vector<int64_t> ids;
    for (const auto& t : *r.tokenTimings) ids.push_back(t.tokenId);
    return ids;
}

// Builds a fresh processor over the samples for each call and decodes with one scripted
// recognizer. The script is shared, so a test can read its counters, windows and finish order
// after the call. When progress is given, each reported fraction is appended in call order;
// otherwise an empty handler is passed.
ASRResult run(const std::vector<float>& audio, const std::shared_ptr<DecodeScript>& script,
              std::vector<double>* progress = nullptr) {
    auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(audio));
    FrameCodedRecognizer recognizer(script);
    return processor.process(recognizer, std::chrono::steady_clock::now(),
                             progress ? ChunkProgressHandler([progress](double f) { progress->push_back(f); })
                                      : ChunkProgressHandler(),
                             std::nullopt);
}
}  // namespace

// Sixty-four runs: four lengths, four model versions, and both settings of dual-decode arbitration
// and seam-gap repair. Each run must reproduce the recording's truth token for token.
TEST(ChunkDriver, MergedTokensEqualTheTruthAcrossVersionsAndModes) {
    const int64_t lengths[] = {960000, 1600000, 400000, 1000000};
    const AsrModelVersion versions[] = {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                        AsrModelVersion::tdtJa};
    for (int64_t length : lengths) {
        const auto audio = frameCodedRecording(length);
        const auto truth = frameCodedTruth(length);
        for (auto version : versions) {
            for (bool dual : {false, true}) {
                for (bool repair : {false, true}) {
                    // A fresh script per run keeps the decode counters and configuration of one
                    // combination out of the next.
                    auto script = std::make_shared<DecodeScript>();
                    script->version = version;
                    script->config.dualDecodeArbitration = dual;
                    script->config.seamGapRepair = repair;
                    auto result = run(audio, script);
                    EXPECT_EQ(resultIds(result), truth) << firstDifference(resultIds(result), truth) << " length " << length << " version "
                                                        << static_cast<int>(version) << " dual " << dual
                                                        << " repair " << repair;
                    // Duration is samples over 16 kHz; for example, 960000 samples give 60 s.
                    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(length) / 16000.0);
                    EXPECT_NEAR(result.confidence, 0.9f, 1e-4);
                }
            }
        }
    }
}

TEST(ChunkDriver, ProgressAndChunkGeometryForMelContextModels) {
    auto script = std::make_shared<DecodeScript>();
    script->version = AsrModelVersion::v2;
    std::vector<double> progress;
    run(frameCodedRecording(1000000), script, &progress);
    ASSERT_EQ(progress.size(), 4u);
    // Each report is the read end so far over the 1000000-sample length. The first chunk ends at
    // 238080 (0.23808), and each later one adds the 206080-sample stride, so 444160 gives 0.44416.
    const double expected[] = {0.23808, 0.44416, 0.65024, 0.85632};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(progress[i], expected[i], 1e-12);
    // Five decodes against four progress reports, so not every decode reports progress.
    EXPECT_EQ(script->decodes.load(), 5);
    EXPECT_EQ(script->clones.load(), 3);  // four workers: the recognizer and three clones
}

TEST(ChunkDriver, FinalChunkReachesBackToAFullWindowEndingAtTheSpeechEnd) {
    // v3, 400000 samples whose speech ends at sample 300160: the plan is [0, 207360]; chunk 1 reads
    // [61440, 300800) and emits only after frame 162.
    auto audio = frameCodedRecording(400000, 234, 100000);
    auto script = std::make_shared<DecodeScript>();
    script->config.seamGapRepair = false;
    std::vector<double> progress;
    auto result = run(audio, script, &progress);
    EXPECT_EQ(resultIds(result), frameCodedTruth(400000, 234, 100000));
    ASSERT_EQ(script->windows.size(), 2u);
    // Chunks decode on several workers and can be recorded in any order, so the windows are sorted
    // before they are compared.
    std::sort(script->windows.begin(), script->windows.end());
    EXPECT_EQ(script->windows[0], (DecodeScript::Window{0, 239360, false}));
    // The recording's final chunk flushes the decoder although it stops short of the recording's end.
    EXPECT_EQ(script->windows[1], (DecodeScript::Window{48, 239360, true}));
    // 0.5984 is 239360/400000, the end of the first window, and 0.752 is 300800/400000, the end
    // the final chunk reads; the planned start 207360 never appears as a report.
    EXPECT_EQ(progress, (std::vector<double>{0.5984, 0.752}));
}

TEST(ChunkDriver, FinalChunkEndingExactlyAtTheSpeechEndKeepsItsLastToken) {
    // 20 s whose speech ends at frame 245: the final chunk reads frames 58..244, and the token of frame 244 comes out
    // only in the decoder's last-chunk flush.
    for (bool dual : {false, true}) {
        // Run with and without dual decoding, since either path must keep the flushed final token.
        auto script = std::make_shared<DecodeScript>();
        script->config.seamGapRepair = false;
        script->config.dualDecodeArbitration = dual;
        auto result = run(frameCodedRecording(320000, 245, 1000), script);
        EXPECT_EQ(resultIds(result), frameCodedTruth(320000, 245, 1000)) << "dual " << dual;
    }
}

TEST(ChunkDriver, OutOfOrderCompletionStillMergesInOrder) {
    auto script = std::make_shared<DecodeScript>();
    // With early windows held, the merged ids must still equal the truth. The finishOrder check
    // below confirms that a later window did finish first; without it, the test could pass without
    // exercising out-of-order completion.
    script->holdEarlyWindows = true;
    const auto audio = frameCodedRecording(1600000);
    EXPECT_EQ(resultIds(run(audio, script)), frameCodedTruth(1600000));
    ASSERT_FALSE(script->finishOrder.empty());
    EXPECT_GE(script->finishOrder.front(), 200) << "a later window finished first";
}

TEST(ChunkDriver, SeamGapRepairRecoversWordsLostAtSeams) {
    // The recognizer misses the last 45 frames of every window but the last (44 and the final frame the decoder
    // leaves to the flush), so each seam loses 20 frames.
    const auto audio = frameCodedRecording(1600000);
    const auto truth = frameCodedTruth(1600000);
    // Converts each token's start time back to a frame index at 0.08 s per frame, rounding so that
    // floating error cannot drop a frame to the one below.
    auto frames = [](const ASRResult& r) {
        std::vector<int64_t> f;
        for (const auto& t : *r.tokenTimings) f.push_back(std::lround(t.startTime / 0.08));
        return f;
    };
    auto lost = std::make_shared<DecodeScript>();
    lost->missTailFrames = 44;
    lost->config.seamGapRepair = false;
    const auto without = frames(run(audio, lost));
    std::vector<std::pair<int64_t, int64_t>> gaps;  // (gap start frame, gap end frame)
    // A jump of more than one frame between neighbouring tokens is a gap: tokens at frames 100 and
    // 121 record (101, 121), twenty frames missing.
    for (size_t i = 1; i < without.size(); ++i)
        if (without[i] - without[i - 1] > 1) gaps.emplace_back(without[i - 1] + 1, without[i]);
    ASSERT_GE(gaps.size(), 5u);
    for (auto [gs, ge] : gaps) EXPECT_EQ(ge - gs, 20);

    // Same losses with seam-gap repair left on; this run differs from the one above only in that
    // setting.
    auto repaired = std::make_shared<DecodeScript>();
    repaired->missTailFrames = 44;
    const auto with = frames(run(audio, repaired));
    // Each gap is refilled strictly inside its bounds: only its first and last frame stay missing.
    std::vector<int64_t> expected;
    // For gap (101, 121), frames 101 and 120 remain missing and 102 to 119 are expected back;
    // every other frame of the truth is expected as is.
    for (int64_t f = 0; f < static_cast<int64_t>(truth.size()); ++f) {
        bool boundary = false;
        for (auto [gs, ge] : gaps) boundary = boundary || f == gs || f == ge - 1;
        if (!boundary) expected.push_back(f);
    }
    EXPECT_EQ(with, expected);
}

TEST(ChunkDriver, EmptyRecordingAndMisalignedDecodes) {
    auto script = std::make_shared<DecodeScript>();
    // An empty source must give an empty result without calling the recognizer at all, and it
    // reports confidence 0.1 rather than the 0.9 the script gives tokens.
    auto empty = run({}, script);
    EXPECT_EQ(empty.text, "");
    EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
    EXPECT_EQ(empty.duration, 0.0);
    EXPECT_TRUE(empty.tokenTimings->empty());
    EXPECT_EQ(script->decodes.load(), 0);

    // Forwards every call to a scripted recognizer, but returns no worker clone and alters the
    // decode output of every window after the first.
    class Misaligned final : public ChunkRecognizer {
    public:
        explicit Misaligned(std::shared_ptr<DecodeScript> s) : inner_(std::move(s)) {}
        ASRConfig config() const override { return inner_.config(); }
        std::optional<AsrModelVersion> loadedModelVersion() const override { return inner_.loadedModelVersion(); }
        std::shared_ptr<ChunkRecognizer> makeWorkerClone() override { return nullptr; }
        TokenVocabulary vocabulary() const override { return inner_.vocabulary(); }
        ChunkInference executeMLInferenceWithTimings(const std::vector<float>& samples, TdtDecoderState& state,
                                                     const InferenceRequest& request) override {
            auto r = inner_.executeMLInferenceWithTimings(samples, state, request);
            // Dropping one confidence for windows with a positive global frame offset leaves the
            // confidence list one shorter than the token list, which the processor must reject
            // with the error below.
            if (request.globalFrameOffset > 0) r.hypothesis.tokenConfidences.pop_back();
            return r;
        }
        std::string convertTokensToText(const std::vector<int64_t>& ids) const override { return inner_.convertTokensToText(ids); }
        std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                                                   const std::vector<float>& c, const std::vector<int64_t>& d) const override {
            return inner_.createTokenTimings(a, b, c, d);
        }
        float calculateConfidence(int64_t a, bool b, const std::vector<float>& c) const override {
            return inner_.calculateConfidence(a, b, c);
        }

    private:
        FrameCodedRecognizer inner_;
    };
    auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(frameCodedRecording(1000000)));
    Misaligned misaligned(std::make_shared<DecodeScript>());
    expectErrorDescription<ASRError>(
        [&] { processor.process(misaligned, std::chrono::steady_clock::now(), {}, std::nullopt); },
        "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
}

TEST(ChunkDriver, CancellationEndsTheCall) {
    platform::CancellationToken token;
    auto script = std::make_shared<DecodeScript>();
    // The first decode cancels the token, and the call runs inside a scope on that token, so
    // process must throw CancellationError.
    script->onDecode = [token] { token.cancel(); };
    auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(frameCodedRecording(1600000)));
    FrameCodedRecognizer recognizer(script);
    platform::CancellationScope scope(token);
    EXPECT_THROW(processor.process(recognizer, std::chrono::steady_clock::now(), {}, std::nullopt),
                 platform::CancellationError);
    // Fewer than eight decodes shows that cancellation cut the run short instead of letting it
    // decode on.
    EXPECT_LT(script->decodes.load(), 8);
}

TEST(DualDecodeArbitration, SingleChunkRecordingReportsOnce) {
    auto script = std::make_shared<DecodeScript>();
    script->config.dualDecodeArbitration = true;
    std::vector<double> progress;
    // 200000 samples is shorter than one 239360-sample window, so the whole recording is one
    // chunk, and dual arbitration must report progress exactly once, at 1.0.
    auto audio = frameCodedRecording(200000);
    auto result = run(audio, script, &progress);
    EXPECT_EQ(resultIds(result), frameCodedTruth(200000));
    EXPECT_EQ(progress, std::vector<double>{1.0});
}

TEST(SeamGapRepair, ThresholdsAndSpeechTest) {
    struct Case { float rms; float threshold; };
    const Case cases[] = {{0.0f, 0.008f}, {0.01f, 0.003f}, {0.1f, 0.008f}, {0.001f, 0.0005f}};
    for (const auto& c : cases) {
        std::vector<float> x(12800, c.rms);  // a constant level has that RMS
        auto p = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(x));
        EXPECT_NEAR(p.adaptiveSpeechRmsThreshold(), c.threshold, 1e-6) << c.rms;
    }
    std::vector<float> speech(20 * kFrame, 0.0f);
    for (int64_t i = 0; i < 7 * kFrame; ++i) speech[static_cast<size_t>(i)] = 0.1f;
    auto p = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(speech));
    // Seven loud frames from sample 0 give 7 × 0.08 = 0.56 s; starting one frame later leaves six,
    // 0.48 s.
    EXPECT_NEAR(p.speechLikeSeconds(0, 20 * kFrame, 0.01f), 0.56, 1e-12);
    EXPECT_NEAR(p.speechLikeSeconds(kFrame, 20 * kFrame, 0.01f), 0.48, 1e-12);
    EXPECT_NEAR(p.speechLikeSeconds(0, 7 * kFrame - 1, 0.01f), 0.48, 1e-12);  // a partial frame is not examined
}
