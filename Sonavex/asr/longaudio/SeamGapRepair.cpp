/*
 * Finds long silences in the merged token list that still hold speech-like audio, decodes one
 * model window over each with a fresh decoder state, and splices the new tokens into the gap.
 * adaptiveSpeechRmsThreshold sets the loudness bar from the recording's own frame levels, and
 * speechLikeSeconds measures how much of a gap clears it. chunkTokensFromHypothesis turns each
 * decode into tokens. repairSeamGaps runs at most three passes and makes at most 32 repairs in
 * all, and it decodes each gap start only once.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
#include "Sonavex/asr/longaudio/ChunkRecognizer.hpp"

namespace sonavex {

namespace {
namespace text = platform::text;
constexpr int64_t kRepairFrame = ChunkProcessor::frameSamples;
// Samples held back from the model length when sizing a repair window.
constexpr int64_t kRepairMelReserve = 160;
// The largest frame distance at which a decoded token that repeats a gap's neighbour counts as a
// duplicate of it.
constexpr int64_t kAnchorFrames = 6;
constexpr int kMaxPasses = 3;
constexpr int kMaxRepairs = 32;

// Divides by kRepairFrame rather than the frame's size; readSamples zero-fills to the requested
// count, so for its buffers the two match.
float frameRms(const std::vector<float>& frame) {
    float sum = 0;
    for (float v : frame) sum += v * v;
    return std::sqrt(sum / static_cast<float>(kRepairFrame));
}

std::optional<std::string> pieceOf(const TokenVocabulary& vocabulary, int64_t id) {
    auto it = vocabulary.find(id);
    if (it == vocabulary.end()) return std::nullopt;
    return it->second;
}

// False for ids missing from the vocabulary and for empty pieces, so neither of these is ever
// skipped as punctuation.
bool isPunctuationOnly(const TokenVocabulary& vocabulary, int64_t id) {
    auto piece = pieceOf(vocabulary, id);
    if (!piece || piece->empty()) return false;
    for (char32_t c : text::scalars(*piece))
        if (!text::isPunctuation(c) && !text::isSymbol(c)) return false;
    return true;
}

// Same id, or pieces that are equal once lowercased; an id missing from the vocabulary matches
// only itself.
bool repeats(const TokenVocabulary& vocabulary, int64_t a, int64_t b) {
    if (a == b) return true;
    auto pa = pieceOf(vocabulary, a), pb = pieceOf(vocabulary, b);
    return pa && pb && text::lowercased(*pa) == text::lowercased(*pb);
}
}  // namespace

std::optional<std::vector<ChunkToken>> chunkTokensFromHypothesis(const ChunkInference& inference) {
    const auto& h = inference.hypothesis;
    std::vector<ChunkToken> out;
    if (h.ySequence.empty() || inference.encoderSequenceLength == 0) return out;
    const size_t n = h.ySequence.size();
    if (h.timestamps.size() != n || h.tokenConfidences.size() != n) return std::nullopt;
    const bool durations = h.tokenDurations.size() == n;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durations ? h.tokenDurations[i] : 0});
    return out;
}

// 0.3 times the 75th-percentile RMS of frames, clamped to [0.0005, 0.008]. For example, 100
// non-silent frames gives index 75, and an RMS of 0.02 there gives 0.006. A recording with no
// non-zero whole frame gets 0.008.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> rms;
    // Only whole frames are read, and all-zero frames are left out so that digital silence does
    // not drag the percentile down.
    for (int64_t f = 0; (f + 1) * kRepairFrame <= totalSamples; ++f) {
        auto frame = readSamples(f * kRepairFrame, kRepairFrame);
        float sum = 0;
        for (float v : frame) sum += v * v;
        if (sum > 0) rms.push_back(std::sqrt(sum / static_cast<float>(kRepairFrame)));
    }
    if (rms.empty()) return 0.008f;
    std::sort(rms.begin(), rms.end());
    const size_t n = rms.size();
    const size_t index = std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * 0.75));
    return std::min(std::max(rms[index] * 0.3f, 0.0005f), 0.008f);
}

double ChunkProcessor::speechLikeSeconds(int64_t from, int64_t to, float threshold) const {
    int64_t count = 0;
    // A trailing part-frame before `to` is not counted; each frame above the threshold adds 0.08
    // s.
    for (int64_t a = from; a + kRepairFrame <= to; a += kRepairFrame) {
        if (frameRms(readSamples(a, kRepairFrame)) > threshold) ++count;
    }
    return static_cast<double>(count) * 0.08;
}

std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(const std::vector<ChunkToken>& tokens,
                                                       ChunkRecognizer& recognizer, int64_t decoderLayers,
                                                       int64_t maxModelSamples, double minGapSeconds,
                                                       float speechRmsThreshold,
                                                       const std::optional<SpliceSafeTokenIds>& safe,
                                                       const TokenVocabulary& vocabulary,
                                                       std::optional<Language> language) const {
    std::vector<ChunkToken> list = tokens;
    if (list.size() < 2) return list;
    // A minimum no gap can reach when the setting is not a usable number.
    const double quotient = minGapSeconds / 0.08;
    const int64_t minGap = std::isfinite(quotient) && quotient < 9.0e18
                               ? std::max<int64_t>(2, static_cast<int64_t>(quotient))
                               : std::numeric_limits<int64_t>::max();
    // The largest multiple of a frame that fits in the model length minus the reserve, and at
    // least one frame. For example, 240000 gives 239840 / 1280 = 187 frames, which is 239360
    // samples.
    const int64_t window = std::max(kRepairFrame, (maxModelSamples - kRepairMelReserve) / kRepairFrame * kRepairFrame);
    std::set<int64_t> tried;
    int repairs = 0;

    // k indexes the token left of the gap; gs and ge are the gap in frames, s and e the gap in
    // samples. The window is tried twice, first starting at the gap and then centred on it, and
    // the first non-empty trimmed result is returned.
    auto repairGap = [&](size_t k, int64_t gs, int64_t ge, int64_t s, int64_t e, size_t n) {
        std::vector<ChunkToken> none;
        const int64_t candidates[2] = {s, (s + e) / 2 - window / 2};
        const int64_t lastStart = totalSamples - window;
        for (int64_t c : candidates) {
            // Clamped to [0, totalSamples - window] and floored to a frame boundary, so
            // globalFrameOffset below is exact. A recording shorter than the window starts at 0.
            const int64_t start = std::max<int64_t>(0, std::min(lastStart, c)) / kRepairFrame * kRepairFrame;
            const int64_t end = std::min(totalSamples, start + window);
            if (end <= start) continue;
            TdtDecoderState state = TdtDecoderState::make(decoderLayers);
            state.reset();
            const int64_t count = end - start;
            auto samples = readSamples(start, count);
            // Zero padding up to the model length; originalLength tells the recognizer how much of
            // the buffer is audio.
            if (count < maxModelSamples) samples.resize(static_cast<size_t>(maxModelSamples), 0.0f);
            const auto frames = static_cast<int64_t>(std::ceil(static_cast<double>(count) / static_cast<double>(kRepairFrame)));
            InferenceRequest request;
            request.originalLength = count;
            request.actualAudioFrames = frames;
            request.isLastChunk = start + window >= totalSamples;
            request.globalFrameOffset = start / kRepairFrame;
            request.language = language;
            auto inference = recognizer.executeMLInferenceWithTimings(samples, state, request);
            auto decoded = chunkTokensFromHypothesis(inference).value_or(none);

            // The anchors are the nearest non-punctuation tokens on each side, stepping outward
            // but stopping at the list's first and last tokens.
            size_t a = k;
            while (a > 0 && isPunctuationOnly(vocabulary, list[a].token)) --a;
            size_t b = k + 1;
            while (b < n - 1 && isPunctuationOnly(vocabulary, list[b].token)) ++b;
            const ChunkToken leftAnchor = list[a], rightAnchor = list[b];

            std::vector<ChunkToken> kept;
            // Only tokens strictly inside the gap are kept, and the frame just before ge is
            // excluded.
            for (const auto& t : decoded)
                if (gs < t.timestamp && t.timestamp < ge - 1) kept.push_back(t);
            size_t front = 0, back = kept.size();
            // With a splice-safe set, leading tokens outside it are dropped so the splice begins
            // on an allowed token.
            if (safe) {
                while (front < back && !safe->count(kept[front].token)) ++front;
            }
            // Decoded copies of the anchors within kAnchorFrames of them are trimmed from both
            // ends, so the seam words are not doubled.
            while (front < back && repeats(vocabulary, kept[front].token, leftAnchor.token) &&
                   std::llabs(kept[front].timestamp - leftAnchor.timestamp) <= kAnchorFrames)
                ++front;
            while (back > front && repeats(vocabulary, kept[back - 1].token, rightAnchor.token) &&
                   std::llabs(rightAnchor.timestamp - kept[back - 1].timestamp) <= kAnchorFrames)
                --back;
            // After the anchor trim, the front is trimmed again until it is a splice-safe token
            // that is not punctuation-only.
            if (safe) {
                while (front < back &&
                       (!safe->count(kept[front].token) || isPunctuationOnly(vocabulary, kept[front].token)))
                    ++front;
            }
            if (front < back) {
                logger.debug("Seam gap " + std::to_string(static_cast<double>(gs) * 0.08) + "s-" +
                             std::to_string(static_cast<double>(ge) * 0.08) + "s gave " +
                             std::to_string(back - front) + " tokens");
                return std::vector<ChunkToken>(kept.begin() + static_cast<long>(front),
                                               kept.begin() + static_cast<long>(back));
            }
        }
        return none;
    };

    for (int pass = 0; pass < kMaxPasses; ++pass) {
        std::vector<ChunkToken> additions;
        const size_t n = list.size();
        for (size_t k = 0; k + 1 < n; ++k) {
            if (repairs > kMaxRepairs - 1) break;
            // The gap starts where the left token ends; a duration of zero still counts as one
            // frame.
            const int64_t gs = list[k].timestamp + std::max<int64_t>(1, list[k].duration);
            const int64_t ge = list[k + 1].timestamp;
            if (ge - gs < minGap) continue;
            // Keyed by gap start, so a gap that already yielded nothing is not decoded again in a
            // later pass.
            if (tried.count(gs)) continue;
            const int64_t s = gs * kRepairFrame;
            const int64_t e = std::min(totalSamples, ge * kRepairFrame);
            if (s >= e) continue;
            // Needs at least 0.5 s of speech-like frames, which means seven frames, because six
            // frames give only 0.48 s.
            if (speechLikeSeconds(s, e, speechRmsThreshold) < 0.5) continue;
            tried.insert(gs);
            // Additions are collected and merged only after the pass, so k keeps indexing an
            // unchanged list.
            auto gained = repairGap(k, gs, ge, s, e, n);
            additions.insert(additions.end(), gained.begin(), gained.end());
            ++repairs;
        }
        if (additions.empty()) return list;
        list.insert(list.end(), additions.begin(), additions.end());
        // The sort is stable, so at equal timestamps existing tokens stay ahead of the tokens
        // added in this pass.
        std::stable_sort(list.begin(), list.end(),
                         [](const ChunkToken& x, const ChunkToken& y) { return x.timestamp < y.timestamp; });
    }
    return list;
}

}  // namespace sonavex
