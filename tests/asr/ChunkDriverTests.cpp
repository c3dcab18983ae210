// The long-audio driver end to end over a scripted recognizer: every 80 ms frame of the recording carries one
// token, written as the frame's sample level, so the truth of any recording is known and every seam can be checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "Platform/system/Cancellation.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/ChunkProcessor.hpp"
#include "Sonavex/asr/ChunkRecognizer.hpp"

using namespace sonavex;

namespace {
// 1280 samples at 16 kHz is 80 ms, matching the 0.08 s per frame used by createTokenTimings below.
constexpr int64_t kFrame = 1280;

// 7919 shares no factor with 1000, so the tokens cycle through all of 1 to 1000 every 1000 frames:
// frame 0 gives 1, frame 1 gives 920 and frame 2 gives 839.
int64_t truthToken(int64_t frame) { return 1 + (frame * 7919) % 1000; }
// Levels from 0.2 to 0.33: loud everywhere and too even for any frame to pass as a quiet seam point.
float levelOf(int64_t token) { return 0.2f + static_cast<float>(token) / 8192.0f; }
// Inverts levelOf; the levels are 1/8192 apart, far more than float error near 0.3, so rounding
// recovers the token exactly: token 920 is stored as about 0.3123 and read back as 920.
int64_t tokenOfLevel(float level) { return std::lround((level - 0.2f) * 8192.0f); }

std::vector<float> encodedRecording(int64_t samples, int64_t silentFrom = -1, int64_t silentTo = -1) {
    std::vector<float> x(static_cast<size_t>(samples));
    for (int64_t i = 0; i < samples; ++i) {
        const int64_t f = i / kFrame;
        // The frames in [silentFrom, silentTo) are zeroed; with the default −1, −1 the range is
        // empty. Samples map to frames by whole kFrame blocks, so a trailing partial frame carries
        // its frame's level.
        x[static_cast<size_t>(i)] = (f >= silentFrom && f < silentTo) ? 0.0f : levelOf(truthToken(f));
    }
    return x;
}

std::vector<int64_t> truthIds(int64_t samples, int64_t silentFrom = -1, int64_t silentTo = -1) {
    std::vector<int64_t> ids;
    // A partial last frame still yields a token: 1000000 samples span 781.25 frames and give 782
    // ids.
    for (int64_t f = 0; f * kFrame < samples; ++f)
        if (!(f >= silentFrom && f < silentTo)) ids.push_back(truthToken(f));
    return ids;
}

// Shared through a shared_ptr by the recognizer and all its worker clones, so counters and
// recorded windows add up across workers.
struct Script {
    AsrModelVersion version = AsrModelVersion::v3;
    ASRConfig config;
    // Frames at the end of a non-last window that the recognizer misses (seam losses).
    int64_t missTailFrames = 0;
    // Chunk windows whose decode is delayed, so that later chunks finish first.
    bool delayEarlyWindows = false;
    std::function<void()> onDecode;
    // Atomics and the mutex are needed because clones decode concurrently.
    std::atomic<int> decodes{0};
    std::atomic<int> clones{0};
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> windows;  // (globalFrameOffset, originalLength)
};

class ScriptedRecognizer final : public ChunkRecognizer {
public:
    explicit ScriptedRecognizer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    ASRConfig config() const override { return s_->config; }
    std::optional<AsrModelVersion> loadedModelVersion() const override { return s_->version; }
    // The clone shares the same Script, so clones are counted and their decodes are recorded in
    // one place.
    std::shared_ptr<ChunkRecognizer> makeWorkerClone() override {
        ++s_->clones;
        return std::make_shared<ScriptedRecognizer>(s_);
    }
    TokenVocabulary vocabulary() const override {
        TokenVocabulary v;
        // Ids 1 to 1000 cover every value truthToken can produce.
        for (int64_t id = 1; id <= 1000; ++id) v[id] = "\u2581w" + std::to_string(id);
        return v;
    }
    ChunkInference executeMLInferenceWithTimings(const std::vector<float>& samples, int64_t originalLength,
                                                 int64_t actualAudioFrames, TdtDecoderState& state,
                                                 int64_t contextFrameAdjustment, bool isLastChunk,
                                                 int64_t globalFrameOffset, std::optional<Language>,
                                                 std::optional<int64_t> emitAfter,
                                                 std::optional<int64_t> initialTimeIndexOverride) override {
        // Every chunk window must be handed over at the same padded size of 240000 samples.
        EXPECT_EQ(samples.size(), 240000u);
        EXPECT_FALSE(state.lastToken.has_value());  // every chunk starts fresh
        ++s_->decodes;
        {
            std::lock_guard l(s_->mutex);
            s_->windows.emplace_back(globalFrameOffset, originalLength);
        }
        if (s_->onDecode) s_->onDecode();
        if (s_->delayEarlyWindows && globalFrameOffset < 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ChunkInference out;
        // 240000 / 1280 = 187.5 frames, rounded up to 188 encoder frames.
        out.encoderSequenceLength = 188;
        const int64_t T = std::min<int64_t>(actualAudioFrames, 188);
        // Frames before the first index are context already covered by the previous chunk, unless
        // an override sets the start.
        const int64_t first = initialTimeIndexOverride.value_or(contextFrameAdjustment);
        // Only non-last windows lose their tail, which produces the seam losses that seam repair
        // has to recover.
        const int64_t lastDecoded = isLastChunk ? T : T - s_->missTailFrames;
        for (int64_t j = first; j < lastDecoded; ++j) {
            // A frame is read from its first sample; a zero level marks a silent frame, which
            // emits no token.
            const float level = samples[static_cast<size_t>(j * kFrame)];
            if (level == 0.0f) continue;
            const int64_t g = globalFrameOffset + j;
            // Frames before the global emitAfter index are reported as suppressed instead of
            // emitted, so the driver can tell them apart from missed frames.
            if (emitAfter && g < *emitAfter) {
                out.hypothesis.suppressedTokens.push_back(tokenOfLevel(level));
                continue;
            }
            out.hypothesis.ySequence.push_back(tokenOfLevel(level));
            // Timestamps are global frame indices, so a merged timing converts back to a frame
            // through the 0.08 s factor.
            out.hypothesis.timestamps.push_back(g);
            out.hypothesis.tokenDurations.push_back(1);
            out.hypothesis.tokenConfidences.push_back(0.9f);
        }
        return out;
    }
    std::string convertTokensToText(const std::vector<int64_t>& ids) const override {
        std::string s;
        for (auto id : ids) s += (s.empty() ? "w" : " w") + std::to_string(id);
        return s;
    }
    std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& ids, const std::vector<int64_t>& ts,
                                               const std::vector<float>& conf,
                                               const std::vector<int64_t>&) const override {
        std::vector<TokenTiming> out;
        for (size_t i = 0; i < ids.size(); ++i)
            out.push_back({"w", ids[i], static_cast<double>(ts[i]) * 0.08, static_cast<double>(ts[i]) * 0.08 + 0.08, conf[i]});
        return out;
    }
    float calculateConfidence(int64_t count, bool isEmpty, const std::vector<float>& conf) const override {
        if (isEmpty) return 0.1f;
        // 0.5 flags a count that disagrees with the confidences; otherwise the mean is used, which
        // is 0.9 when all tokens score 0.9.
        if (conf.empty() || static_cast<int64_t>(conf.size()) != count) return 0.5f;
        float sum = 0;
        for (float c : conf) sum += c;
        return std::clamp(sum / static_cast<float>(conf.size()), 0.1f, 1.0f);
    }

private:
    std::shared_ptr<Script> s_;
};

std::vector<int64_t> resultIds(const ASRResult& r) {
    std::vector<int64_t> ids;
    for (const auto& t : *r.tokenTimings) ids.push_back(t.tokenId);
    return ids;
}

ASRResult run(const std::vector<float>& audio, const std::shared_ptr<Script>& script,
              std::vector<double>* progress = nullptr) {
    // Each run gets a fresh processor over the in-memory samples, and progress fractions are
    // collected only when a vector is passed.
    auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(audio));
    ScriptedRecognizer recognizer(script);
    return processor.process(recognizer, std::chrono::steady_clock::now(),
                             progress ? ChunkProgressHandler([progress](double f) { progress->push_back(f); })
                                      : ChunkProgressHandler(),
                             std::nullopt);
}
}  // namespace

// 4 lengths × 4 versions × 2 × 2 settings make 64 runs; each merge must equal the truth exactly,
// with no token lost or duplicated at a seam.
TEST(ChunkDriver, MergedTokensEqualTheTruthAcrossVersionsAndModes) {
    const int64_t lengths[] = {960000, 1600000, 400000, 1000000};
    const AsrModelVersion versions[] = {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                        AsrModelVersion::tdtJa};
    for (int64_t length : lengths) {
        const auto audio = encodedRecording(length);
        const auto truth = truthIds(length);
        for (auto version : versions) {
            for (bool dual : {false, true}) {
                for (bool repair : {false, true}) {
                    auto script = std::make_shared<Script>();
                    script->version = version;
                    script->config.dualDecodeArbitration = dual;
                    script->config.seamGapRepair = repair;
                    auto result = run(audio, script);
                    EXPECT_EQ(resultIds(result), truth) << "length " << length << " version "
                                                        << static_cast<int>(version) << " dual " << dual
                                                        << " repair " << repair;
                    // The duration comes from the sample count, e.g. 960000 samples at 16 kHz is
                    // 60 s.
                    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(length) / 16000.0);
                    EXPECT_FLOAT_EQ(result.confidence, 0.9f);
                }
            }
        }
    }
}

TEST(ChunkDriver, ProgressAndChunkGeometryForMelContextModels) {
    auto script = std::make_shared<Script>();
    script->version = AsrModelVersion::v2;
    std::vector<double> progress;
    run(encodedRecording(1000000), script, &progress);
    ASSERT_EQ(progress.size(), 4u);
    const double expected[] = {0.23808, 0.44416, 0.65024, 0.85632};
    // The four reports rise by the same 0.20608 each.
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(progress[i], expected[i], 1e-12);
    EXPECT_EQ(script->decodes.load(), 5);
    EXPECT_EQ(script->clones.load(), 3);  // four workers: the recognizer and three clones
}

TEST(ChunkDriver, FinalChunkReachesBackToAFullWindowEndingAtTheSpeechEnd) {
    // v3, 400000 samples whose speech ends at sample 300160: the plan is [0, 207360]; chunk 1 reads
    // [61440, 300800) and emits only after frame 162.
    auto audio = encodedRecording(400000, 234, 100000);
    auto script = std::make_shared<Script>();
    script->config.seamGapRepair = false;
    std::vector<double> progress;
    auto result = run(audio, script, &progress);
    EXPECT_EQ(resultIds(result), truthIds(400000, 234, 100000));
    ASSERT_EQ(script->windows.size(), 2u);
    // Workers may record their windows in any order, so they are sorted by offset before
    // comparing.
    std::sort(script->windows.begin(), script->windows.end());
    EXPECT_EQ(script->windows[0], (std::pair<int64_t, int64_t>{0, 239360}));
    // The second window starts at 61440 / 1280 = 48 frames, and 300800 − 61440 = 239360 gives it
    // the same original length as the first window.
    EXPECT_EQ(script->windows[1], (std::pair<int64_t, int64_t>{48, 239360}));
    EXPECT_EQ(progress, (std::vector<double>{0.5984, 0.752}));
}

TEST(ChunkDriver, OutOfOrderCompletionStillMergesInOrder) {
    auto script = std::make_shared<Script>();
    script->delayEarlyWindows = true;
    const auto audio = encodedRecording(1600000);
    // Windows before frame 200 sleep 30 ms, so later chunks finish first; the merge must still
    // follow position, not completion.
    EXPECT_EQ(resultIds(run(audio, script)), truthIds(1600000));
}

TEST(ChunkDriver, SeamGapRepairRecoversWordsLostAtSeams) {
    // The recognizer misses the last 45 frames of every window but the last, so each seam loses 20 frames.
    const auto audio = encodedRecording(1600000);
    const auto truth = truthIds(1600000);
    auto frames = [](const ASRResult& r) {
        std::vector<int64_t> f;
        for (const auto& t : *r.tokenTimings) f.push_back(std::lround(t.startTime / 0.08));
        return f;
    };
    auto lost = std::make_shared<Script>();
    lost->missTailFrames = 45;
    lost->config.seamGapRepair = false;
    const auto without = frames(run(audio, lost));
    std::vector<std::pair<int64_t, int64_t>> gaps;  // (gap start frame, gap end frame)
    // A gap is a run of missing frames, recorded as [first missing frame, next reported frame).
    for (size_t i = 1; i < without.size(); ++i)
        if (without[i] - without[i - 1] > 1) gaps.emplace_back(without[i - 1] + 1, without[i]);
    ASSERT_GE(gaps.size(), 5u);
    // Every seam loses exactly 20 frames when repair is off.
    for (auto [gs, ge] : gaps) EXPECT_EQ(ge - gs, 20);

    auto repaired = std::make_shared<Script>();
    repaired->missTailFrames = 45;
    const auto with = frames(run(audio, repaired));
    // Each gap is refilled strictly inside its bounds: only its first and last frame stay missing.
    std::vector<int64_t> expected;
    // Frame index and truth position coincide here because the recording has no silence.
    for (int64_t f = 0; f < static_cast<int64_t>(truth.size()); ++f) {
        bool boundary = false;
        // Each gap's first frame and its last frame (ge − 1) stay missing after repair.
        for (auto [gs, ge] : gaps) boundary = boundary || f == gs || f == ge - 1;
        if (!boundary) expected.push_back(f);
    }
    EXPECT_EQ(with, expected);
}

TEST(ChunkDriver, EmptyRecordingAndMisalignedDecodes) {
    auto script = std::make_shared<Script>();
    auto empty = run({}, script);
    EXPECT_EQ(empty.text, "");
    // An empty recording reaches the isEmpty branch of calculateConfidence, which gives 0.1, and
    // no window is decoded.
    EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
    EXPECT_EQ(empty.duration, 0.0);
    EXPECT_TRUE(empty.tokenTimings->empty());
    EXPECT_EQ(script->decodes.load(), 0);

    class Misaligned final : public ChunkRecognizer {
    public:
        explicit Misaligned(std::shared_ptr<Script> s) : inner_(std::move(s)) {}
        ASRConfig config() const override { return inner_.config(); }
        std::optional<AsrModelVersion> loadedModelVersion() const override { return inner_.loadedModelVersion(); }
        std::shared_ptr<ChunkRecognizer> makeWorkerClone() override { return nullptr; }
        TokenVocabulary vocabulary() const override { return inner_.vocabulary(); }
        ChunkInference executeMLInferenceWithTimings(const std::vector<float>& a, int64_t b, int64_t c,
                                                     TdtDecoderState& d, int64_t e, bool f, int64_t g,
                                                     std::optional<Language> h, std::optional<int64_t> i,
                                                     std::optional<int64_t> j) override {
            auto r = inner_.executeMLInferenceWithTimings(a, b, c, d, e, f, g, h, i, j);
            // Every window past the first, at a global offset above 0, drops one confidence, so
            // tokens and confidences no longer line up and the driver must reject the result with
            // an ASRError.
            if (g > 0) r.hypothesis.tokenConfidences.pop_back();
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
        ScriptedRecognizer inner_;
    };
    auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(encodedRecording(1000000)));
    Misaligned misaligned(std::make_shared<Script>());
    try {
        processor.process(misaligned, std::chrono::steady_clock::now(), {}, std::nullopt);
        FAIL() << "misaligned decode accepted";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.description(), "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
    }
}

TEST(ChunkDriver, CancellationEndsTheCall) {
    platform::CancellationToken token;
    auto script = std::make_shared<Script>();
    // The first decode cancels the token, and the scope below applies it to the process call.
    script->onDecode = [token] { token.cancel(); };
    auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(encodedRecording(1600000)));
    ScriptedRecognizer recognizer(script);
    platform::CancellationScope scope(token);
    EXPECT_THROW(processor.process(recognizer, std::chrono::steady_clock::now(), {}, std::nullopt),
                 platform::CancellationError);
    // Fewer than 8 decodes shows that decoding stopped early after the cancellation.
    EXPECT_LT(script->decodes.load(), 8);
}

TEST(DualDecodeArbitration, SingleChunkRecordingReportsOnce) {
    auto script = std::make_shared<Script>();
    script->config.dualDecodeArbitration = true;
    std::vector<double> progress;
    // 200000 samples (12.5 s) fit within one 240000-sample window, so dual decoding must still
    // report progress only once, at 1.0.
    auto audio = encodedRecording(200000);
    auto result = run(audio, script, &progress);
    EXPECT_EQ(resultIds(result), truthIds(200000));
    EXPECT_EQ(progress, std::vector<double>{1.0});
}

TEST(SeamGapRepair, ThresholdsAndSpeechTest) {
    struct Case { float rms; float threshold; };
    const Case cases[] = {{0.0f, 0.008f}, {0.01f, 0.003f}, {0.1f, 0.008f}, {0.001f, 0.0005f}};
    for (const auto& c : cases) {
        // 12800 samples are 10 frames. The expected thresholds do not grow with the level: silence
        // gets 0.008, as does the loud 0.1.
        std::vector<float> x(12800, c.rms);  // a constant level has that RMS
        auto p = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(x));
        EXPECT_NEAR(p.adaptiveSpeechRmsThreshold(), c.threshold, 1e-6) << c.rms;
    }
    std::vector<float> speech(20 * kFrame, 0.0f);
    for (int64_t i = 0; i < 7 * kFrame; ++i) speech[static_cast<size_t>(i)] = 0.1f;
    auto p = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(speech));
    // Seven loud frames of 80 ms give 0.56 s; starting one frame later leaves six frames, 0.48 s.
    EXPECT_NEAR(p.speechLikeSeconds(0, 20 * kFrame, 0.01f), 0.56, 1e-12);
    EXPECT_NEAR(p.speechLikeSeconds(kFrame, 20 * kFrame, 0.01f), 0.48, 1e-12);
    EXPECT_NEAR(p.speechLikeSeconds(0, 7 * kFrame - 1, 0.01f), 0.48, 1e-12);  // a partial frame is not examined
}
