/*
 * Builds recordings in which each 1280-sample frame holds one constant level that encodes a token,
 * and a scripted chunk recognizer that reads those levels back as tokens, timestamps and text.
 * frameCodedRecording and FrameCodedSource produce the same samples, either in memory or on
 * demand, and frameCodedTruth lists the tokens a complete decode should yield. Every recognizer
 * clone shares one DecodeScript, so decode and clone counts, the window log and the finish order
 * collect across worker threads. The decoder can drop tail frames or hold early windows back, so
 * tests can exercise stitching and out-of-order completion.
 */
#include "tests/support/longaudio/FrameCodedRecognizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace sonavex::testsupport {

// Tokens fall in 1 to 1000: frame 0 gives 1 and frame 1 gives 1 + 7919 % 1000 = 920, and since
// 7919 % 1000 is not 0, neighbouring frames never share a token.
int64_t codedToken(int64_t frame) { return 1 + (frame * 7919) % 1000; }
// Token 1 gives about 0.20012 and token 1000 about 0.32207, and steps of 1/8192 stay far above
// float rounding here, so tokenOfCodedLevel recovers the token exactly.
float codedLevel(int64_t token) { return 0.2f + static_cast<float>(token) / 8192.0f; }
// A silent level of 0 would give lround(-1638.4) = -1638, so callers skip zero levels before
// converting.
int64_t tokenOfCodedLevel(float level) { return std::lround((level - 0.2f) * 8192.0f); }

// With the default -1, -1 the silent range is empty, so every sample carries its frame's level.
std::vector<float> frameCodedRecording(int64_t samples, int64_t silentFrom, int64_t silentTo) {
    std::vector<float> x(static_cast<size_t>(samples));
    for (int64_t i = 0; i < samples; ++i) {
        const int64_t f = i / kCodedFrame;
        x[static_cast<size_t>(i)] = (f >= silentFrom && f < silentTo) ? 0.0f : codedLevel(codedToken(f));
    }
    return x;
}

// A trailing partial frame counts: 2561 samples give frames 0, 1 and 2, matching the samples
// frameCodedRecording writes for frame 2.
std::vector<int64_t> frameCodedTruth(int64_t samples, int64_t silentFrom, int64_t silentTo) {
    std::vector<int64_t> ids;
    for (int64_t f = 0; f * kCodedFrame < samples; ++f)
        if (!(f >= silentFrom && f < silentTo)) ids.push_back(codedToken(f));
    return ids;
}

// Each value depends only on its absolute index, so any offset matches
// frameCodedRecording(samples) without silence; n comes from audioSampleCopyCount given the
// length, offset and requested count.
void FrameCodedSource::copySamples(float* into, int64_t offset, int64_t count) const {
    const int64_t n = audioSampleCopyCount(samples_, offset, count);
    for (int64_t i = 0; i < n; ++i) into[i] = codedLevel(codedToken((offset + i) / kCodedFrame));
}

// The clone shares s_, so its decodes and records land in the same script and clones counts the
// workers created.
std::shared_ptr<ChunkRecognizer> FrameCodedRecognizer::makeWorkerClone() {
    ++s_->clones;
    return std::make_shared<FrameCodedRecognizer>(s_);
}

TokenVocabulary FrameCodedRecognizer::vocabulary() const {
    TokenVocabulary v;
    for (int64_t id = 1; id <= 1000; ++id) v[id] = "\u2581w" + std::to_string(id);
    return v;
}

ChunkInference FrameCodedRecognizer::executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                                   TdtDecoderState& state,
                                                                   const InferenceRequest& request) {
    // Wiring faults must fail loudly: the window is always padded to the model length, its lengths are given and
    // every decode is fresh.
    if (samples.size() != 240000) throw std::logic_error("window not padded to the model length");
    if (!request.originalLength || !request.actualAudioFrames) throw std::logic_error("window lengths not given");
    const int64_t originalLength = *request.originalLength, actualAudioFrames = *request.actualAudioFrames;
    const int64_t contextFrameAdjustment = request.contextFrameAdjustment,
                  globalFrameOffset = request.globalFrameOffset;
    const bool isLastChunk = request.isLastChunk;
    const std::optional<int64_t> emitAfter = request.emitTokensAfterGlobalFrame;
    const std::optional<int64_t> initialTimeIndexOverride = request.initialTimeIndexOverride;
    if (state.lastToken.has_value()) throw std::logic_error("decoder state not fresh");
    ++s_->decodes;
    {
        std::lock_guard l(s_->mutex);
        s_->windows.push_back({globalFrameOffset, originalLength, isLastChunk});
    }
    if (s_->onDecode) s_->onDecode();
    // Windows starting before frame 200 block until finishOrder holds an offset of at least 200,
    // or 20 s pass; wait_for releases the mutex while blocked, so the later window can record
    // itself and notify.
    if (s_->holdEarlyWindows && globalFrameOffset < 200) {
        std::unique_lock l(s_->mutex);
        s_->laterWindowDecoded.wait_for(l, std::chrono::seconds(20), [this] {
            return std::any_of(s_->finishOrder.begin(), s_->finishOrder.end(), [](int64_t f) { return f >= 200; });
        });
    }
    ChunkInference out;
    out.encoderSequenceLength = 188;
    const int64_t T = std::min<int64_t>(actualAudioFrames, 188);
    const int64_t first = initialTimeIndexOverride.value_or(contextFrameAdjustment);
    // The main loop stops before T - 1, so the final usable frame is never emitted there. With T =
    // 188 and missTailFrames 2 on a non-last window, frames up to 184 are emitted.
    const int64_t lastDecoded = isLastChunk ? T - 1 : T - 1 - s_->missTailFrames;
    auto emit = [&](float level, int64_t g) {
        if (emitAfter && g < *emitAfter) {
            out.hypothesis.suppressedTokens.push_back(tokenOfCodedLevel(level));
            out.hypothesis.suppressedTimestamps.push_back(g);
            return;
        }
        out.hypothesis.ySequence.push_back(tokenOfCodedLevel(level));
        out.hypothesis.timestamps.push_back(g);
        out.hypothesis.tokenDurations.push_back(1);
        out.hypothesis.tokenConfidences.push_back(0.9f);
    };
    for (int64_t j = first; j < lastDecoded; ++j) {
        // One sample per frame is enough because each frame's level is constant; a zero level,
        // whether silence or window padding, yields no token.
        const float level = samples[static_cast<size_t>(j * kCodedFrame)];
        if (level != 0.0f) emit(level, globalFrameOffset + j);
    }
    // The last-chunk flush looks at the final usable frame and the one past it, and reports both at the last
    // usable frame.
    if (isLastChunk && T >= 1) {
        // With T = 50, frames 49 and 50 are read and both stamped at offset + 49; frame 50 is zero
        // padding when the audio ends there, and the j >= 188 test keeps reads inside the 240000
        // samples.
        for (int64_t j : {T - 1, T}) {
            if (j < first || j >= 188) continue;
            const float level = samples[static_cast<size_t>(j * kCodedFrame)];
            if (level != 0.0f) emit(level, globalFrameOffset + T - 1);
        }
    }
    {
        std::lock_guard l(s_->mutex);
        // Recorded after decoding, so a held early window appears after the later window it waited
        // for.
        s_->finishOrder.push_back(globalFrameOffset);
    }
    s_->laterWindowDecoded.notify_all();
    return out;
}

std::string FrameCodedRecognizer::convertTokensToText(const std::vector<int64_t>& ids) const {
    std::string s;
    for (auto id : ids) s += (s.empty() ? "w" : " w") + std::to_string(id);
    return s;
}

std::vector<TokenTiming> FrameCodedRecognizer::createTokenTimings(const std::vector<int64_t>& ids,
                                                                 const std::vector<int64_t>& ts,
                                                                 const std::vector<float>& conf,
                                                                 const std::vector<int64_t>&) const {
    std::vector<TokenTiming> out;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Each frame spans 0.08 s, so timestamp 3 gives 0.24 to 0.32; durations are ignored, and
        // ts and conf must be at least as long as ids.
        const double start = static_cast<double>(ts[i]) * 0.08;
        out.push_back({"w", ids[i], start, start + 0.08, conf[i]});
    }
    return out;
}

float FrameCodedRecognizer::calculateConfidence(int64_t count, bool isEmpty, const std::vector<float>& conf) const {
    // For the 0.9 confidences this recognizer emits, the clamped mean is 0.9; a missing or
    // mismatched list gives 0.5.
    if (isEmpty) return 0.1f;
    if (conf.empty() || static_cast<int64_t>(conf.size()) != count) return 0.5f;
    float sum = 0;
    for (float c : conf) sum += c;
    return std::clamp(sum / static_cast<float>(conf.size()), 0.1f, 1.0f);
}

}  // namespace sonavex::testsupport
