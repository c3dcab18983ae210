/*
 * Carries speaker identity from chunk to chunk. streamingUpdate splits one model run's predictions
 * into confirmed core rows and tentative right-context rows and appends the chunk's core
 * embeddings to the FIFO. When the FIFO outgrows fifoLen, its oldest frames move into the speaker
 * cache, and their silent frames are first folded into a running mean silence embedding. When the
 * cache then exceeds spkcacheLen, compressSpkcache scores each cached frame per speaker, boosts
 * every speaker's best frames, reserves silence slots and keeps the top capacity frames, grouped
 * by speaker and in frame order within each speaker.
 */
#include "Sonavex/diarization/streaming/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavex {

namespace {

// A speaker probability above this counts as speech when cache frames are filtered.
constexpr float kSpeechCut = 0.5f;
// ln 2 and ln 4 serve as the weak and strong boosts, and ln 2 also offsets every log score.
constexpr float kLn2 = 0.6931472f;
constexpr float kLn4 = 1.3862944f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Frame-count arithmetic: an overflow is a state the update cannot represent, reported instead of wrapping.
int64_t mul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) throw SortformerError::invalidState("frame count overflow");
    return r;
}
int64_t add(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw SortformerError::invalidState("frame count overflow");
    return r;
}

// A float quota truncated toward zero; non-finite or out-of-range values count as no quota.
int64_t truncatedQuota(float value) {
    // The bound stays just under the int64 maximum (about 9.22e18), so the cast below can never
    // overflow.
    if (!std::isfinite(value) || value >= 9.2e18f || value <= -9.2e18f) return 0;
    return static_cast<int64_t>(value);
}

std::string count(int64_t value) { return std::to_string(value); }

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(std::move(config)) {}

std::vector<float> SortformerStateUpdater::applySigmoid(const std::vector<float>& values) {
    std::vector<float> out(values.size());
    // Logistic function per value; very negative inputs make exp overflow to infinity, giving 0
    // rather than NaN.
    for (size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              const std::vector<float>& chunk,
                                                              const std::vector<float>& preds, int64_t leftContext,
                                                              int64_t rightContext) const {
    const int64_t n = config_.numSpeakers;
    const int64_t dims = config_.preEncoderDims;
    // Lengths are captured before any mutation; every later offset into preds uses these
    // pre-update counts.
    const int64_t cacheFrames = state.spkcacheLength;
    const int64_t fifoFrames = state.fifoLength;

    // What would otherwise be undefined behaviour is refused up front, with the state untouched.
    if (n < 1 || dims < 1) {
        throw SortformerError::configurationError("numSpeakers and preEncoderDims must be positive");
    }
    if (leftContext < 0 || rightContext < 0) throw SortformerError::invalidState("negative chunk context");
    // Buffer sizes must equal frame count times row width, otherwise the slicing below would read
    // past the vectors.
    if (cacheFrames < 0 || fifoFrames < 0 ||
        state.spkcache.size() != static_cast<size_t>(mul(cacheFrames, dims)) ||
        state.fifo.size() != static_cast<size_t>(mul(fifoFrames, dims)) ||
        (state.spkcachePreds && state.spkcachePreds->size() != static_cast<size_t>(mul(cacheFrames, n)))) {
        throw SortformerError::invalidState("speaker cache or FIFO does not match its frame count");
    }
    if (state.meanSilenceEmbedding.size() < static_cast<size_t>(dims)) {
        throw SortformerError::invalidState("the silence profile was cleaned up; reset the state first");
    }

    const int64_t chunkCount = static_cast<int64_t>(chunk.size());
    const int64_t predCount = static_cast<int64_t>(preds.size());
    const int64_t contextFrames = add(leftContext, rightContext);
    // Frames are whole rows of dims values: 700 values with dims 100 are 7 frames, enough for a
    // left context of 1 plus a right context of 2.
    if (chunkCount / dims < contextFrames) {
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       count(mul(contextFrames, dims)) + " > " + count(chunkCount));
    }

    // 1. This chunk's view of the FIFO frames replaces the earlier one.
    if (fifoFrames > 0) {
        // Predictions are laid out row by row as cache frames, then FIFO frames, then chunk
        // frames, with n values per row; the FIFO rows follow the cache rows.
        const int64_t need = mul(n, add(cacheFrames, fifoFrames));
        if (predCount < need) {
            throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                           count(need) + " > " + count(predCount));
        }
        // The FIFO's earlier predictions are replaced wholesale by this run's view of the same
        // frames.
        state.fifoPreds = std::vector<float>(preds.begin() + n * cacheFrames, preds.begin() + need);
    }

    // 2. Core embeddings.
    const int64_t core = chunkCount / dims - leftContext - rightContext;
    const int64_t coreEmbEnd = mul(add(leftContext, core), dims);
    if (chunkCount < coreEmbEnd) {
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       count(coreEmbEnd) + " > " + count(chunkCount));
    }

    // 3. Chunk probabilities.
    const int64_t coreStart = add(add(cacheFrames, fifoFrames), leftContext);
    const int64_t coreEnd = add(coreStart, core);
    const int64_t tentativeEnd = add(coreEnd, rightContext);
    if (predCount < mul(n, tentativeEnd)) {
        // The message tells whether the core rows themselves were short or only the tentative
        // right-context rows.
        if (predCount >= mul(n, coreEnd)) {
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " +
                count(mul(n, tentativeEnd)) + " > " + count(predCount));
        }
        throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                       count(mul(n, coreEnd)) + " > " + count(predCount));
    }
    std::vector<float> confirmed(preds.begin() + n * coreStart, preds.begin() + n * coreEnd);
    std::vector<float> tentative(preds.begin() + n * coreEnd, preds.begin() + n * tentativeEnd);

    // 4. FIFO append.
    state.fifo.insert(state.fifo.end(), chunk.begin() + leftContext * dims, chunk.begin() + coreEmbEnd);
    state.fifoLength = add(fifoFrames, core);
    if (state.fifoPreds) {
        // Appending the confirmed rows keeps fifoPreds aligned row for row with the FIFO's
        // embeddings.
        state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    } else {
        state.fifoPreds = confirmed;
    }

    // 5. FIFO overflow: the oldest frames move to the speaker cache.
    if (state.fifoLength > config_.fifoLen) {
        // Pops at least spkcacheUpdatePeriod frames and at least the overflow, but never more than
        // the FIFO holds: a FIFO of 46 with fifoLen 40 and period 20 pops 20.
        const int64_t pop = std::min(state.fifoLength,
                                     std::max(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod));
        const size_t popEmb = static_cast<size_t>(mul(pop, dims));
        const size_t popPred = std::min(static_cast<size_t>(mul(pop, n)), state.fifoPreds->size());
        std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + popPred);
        // The silence mean is updated from the popped frames while they still sit at the front of
        // the FIFO, before they are moved and erased.
        updateSilenceProfile(state, state.fifo.data(), popEmb, poppedPreds.data(), poppedPreds.size(), pop);

        state.spkcache.insert(state.spkcache.end(), state.fifo.begin(), state.fifo.begin() + popEmb);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popEmb);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popPred);
        state.fifoLength -= pop;
        state.spkcacheLength = add(state.spkcacheLength, pop);
        // Cache predictions exist only after the first overflow; until then only embeddings are
        // appended.
        if (state.spkcachePreds) {
            state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        }
        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // On the first overflow, cache predictions are rebuilt from this run's cache rows
                // plus the popped FIFO rows, so compression has one row per cache frame.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + n * cacheFrames);
                cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), n);
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, const float* embs,
                                                  size_t embCount, const float* preds, size_t predCount,
                                                  int64_t frameCount) const {
    const int64_t n = config_.numSpeakers;
    const int64_t dims = config_.preEncoderDims;
    // The running mean indexes every dimension, so a shorter profile must be refused here as well.
    if (state.meanSilenceEmbedding.size() < static_cast<size_t>(std::max<int64_t>(dims, 0))) {
        throw SortformerError::invalidState("the silence profile was cleaned up; reset the state first");
    }
    for (int64_t i = 0; i < frameCount; ++i) {
        float sum = 0;
        for (int64_t s = 0; s < n; ++s) {
            const size_t at = static_cast<size_t>(i * n + s);
            if (at < predCount) sum += preds[at];
        }
        // Silent means the speaker probabilities sum below silenceThreshold; a NaN sum fails the
        // comparison and is skipped as non-silent.
        if (!(sum < config_.silenceThreshold)) continue;
        const float c = static_cast<float>(state.silenceFrameCount);
        for (int64_t d = 0; d < dims; ++d) {
            const size_t at = static_cast<size_t>(i * dims + d);
            if (at >= embCount) continue;
            float& mean = state.meanSilenceEmbedding[static_cast<size_t>(d)];
            // Incremental mean: with 3 earlier silent frames, mean 0.2 and a new value 0.6 give
            // (0.6 + 0.6) / 4 = 0.3.
            mean = (mean * c + embs[at]) / (c + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const int64_t n = config_.numSpeakers;
    const int64_t dims = config_.preEncoderDims;
    const int64_t length = state.spkcacheLength;
    const int64_t silence = config_.spkcacheSilFramesPerSpk;
    const int64_t capacity = config_.spkcacheLen;
    if (n < 1 || dims < 1 || silence < 0 || capacity < 0 || length < 0) {
        throw SortformerError::configurationError("speaker cache settings cannot be compressed");
    }
    if (state.spkcachePreds->size() != static_cast<size_t>(mul(length, n)) ||
        state.spkcache.size() != static_cast<size_t>(mul(length, dims))) {
        throw SortformerError::invalidState("speaker cache does not match its frame count");
    }
    if (state.meanSilenceEmbedding.size() < static_cast<size_t>(dims)) {
        throw SortformerError::invalidState("the silence profile was cleaned up; reset the state first");
    }
    // Above 1, the clip at 1 − threshold used in the scores would go negative.
    if (config_.predScoreThreshold > 1.0f) {
        throw SortformerError::configurationError("predScoreThreshold must not exceed 1");
    }
    const int64_t scoredFrames = add(length, silence);
    // maxIndex is the sentinel for empty or disabled picks and must sort after every real flat
    // index, the largest being n·scoredFrames − 1.
    if (mul(n, scoredFrames) - 1 >= config_.maxIndex) {
        throw SortformerError::configurationError("maxIndex must exceed every cache index");
    }

    // 1. Quotas.
    const float quota = static_cast<float>(capacity / n - silence);
    const int64_t strongCount = truncatedQuota(config_.strongBoostRate * quota);
    const int64_t weakCount = truncatedQuota(config_.weakBoostRate * quota);
    const int64_t minPositive = truncatedQuota(config_.minPosScoresRate * quota);

    // 2. Scores with weak frames dropped.
    std::vector<float> scores = getLogPredScores(*state.spkcachePreds, length);
    // Non-speech entries always become −∞, so they can neither be boosted nor selected as real
    // frames.
    disableLowScores(*state.spkcachePreds, scores, length, minPositive);

    // 3. The frames beyond capacity are the newest: they get a small bonus.
    for (int64_t i = std::max<int64_t>(capacity, 0); i < length; ++i) {
        for (int64_t s = 0; s < n; ++s) scores[static_cast<size_t>(i * n + s)] += config_.scoresBoostLatest;
    }

    // 4. Strong then weak boosts secure each speaker a share of the cache.
    if (length >= 1) {
        // Weak boosts are chosen from the already strong-boosted scores, so a frame can receive
        // both ln 4 and ln 2.
        if (strongCount >= 1) boostTopKScores(scores, length, std::min(length, strongCount), kLn4);
        if (weakCount >= 1) boostTopKScores(scores, length, std::min(length, weakCount), kLn2);
    }

    // 5. Silence slots always win a place.
    scores.insert(scores.end(), static_cast<size_t>(mul(silence, n)), kPosInf);

    // 6-8. Selection and the new cache.
    const TopK top = getTopKIndices(scores, scoredFrames, capacity);
    // The new cache is built in the state's spare buffer, which then swaps places with the old cache: a long session
    // allocates no cache per compression, and the cache keeps room for the frames the FIFO moves in next. Every
    // row is written below (one per selected index), so the buffer needs no clearing.
    std::vector<float>& cache = state.spareSpkcache;
    // Disabled rows are overwritten too, so after the loop every one of the capacity rows has been
    // written.
    cache.resize(static_cast<size_t>(mul(capacity, dims)));
    std::vector<float> cachePreds(static_cast<size_t>(mul(capacity, n)), 0.0f);
    const auto& oldPreds = *state.spkcachePreds;
    for (size_t j = 0; j < top.indices.size(); ++j) {
        float* target = cache.data() + j * static_cast<size_t>(dims);
        // Silence slots get the mean embedding and keep all-zero predictions.
        if (top.isDisabled[j]) {
            std::copy_n(state.meanSilenceEmbedding.begin(), dims, target);
            continue;
        }
        const auto frame = static_cast<size_t>(top.indices[j]);
        std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(frame * static_cast<size_t>(dims)), dims,
                    target);
        std::copy_n(oldPreds.begin() + static_cast<std::ptrdiff_t>(frame * static_cast<size_t>(n)), n,
                    cachePreds.begin() + static_cast<std::ptrdiff_t>(j * static_cast<size_t>(n)));
    }
    // After the swap the old cache storage becomes the spare buffer for the next compression.
    state.spkcache.swap(cache);
    state.spkcachePreds = std::move(cachePreds);
    // The cache is exactly full afterwards; the FIFO's next pop pushes it over capacity and
    // triggers another compression.
    state.spkcacheLength = capacity;
}

// Each score is log p + Σ over the other speakers of log(1 − p) + ln 2, positive when p·Π(1 −
// others) > 0.5: p 0.9 with three others at 0.1 gives 4·ln 0.9 + ln 2 ≈ 0.27.
std::vector<float> SortformerStateUpdater::getLogPredScores(const std::vector<float>& preds,
                                                            int64_t frameCount) const {
    const int64_t n = config_.numSpeakers;
    const float threshold = config_.predScoreThreshold;
    const size_t total = static_cast<size_t>(mul(std::max<int64_t>(frameCount, 0), std::max<int64_t>(n, 0)));
    if (preds.size() < total) throw SortformerError::invalidState("fewer probabilities than cache frames");
    std::vector<float> logP(total);
    std::vector<float> log1mP(total);
    for (size_t i = 0; i < total; ++i) {
        const float p = preds[i];
        // The floor at threshold avoids log(0), and the cap at 1 − threshold keeps log1p away from
        // −1.
        logP[i] = std::log(p > threshold ? p : threshold);
        const float clipped = std::min(p > 0.0f ? p : 0.0f, 1.0f - threshold);
        log1mP[i] = std::log1p(-clipped);
    }
    std::vector<float> scores(total);
    for (int64_t f = 0; f < frameCount; ++f) {
        const size_t row = static_cast<size_t>(f * n);
        float rowSum = 0;
        for (int64_t s = 0; s < n; ++s) rowSum += log1mP[row + static_cast<size_t>(s)];
        for (int64_t s = 0; s < n; ++s) {
            const size_t at = row + static_cast<size_t>(s);
            scores[at] = logP[at] - log1mP[at] + kLn2 + rowSum;
        }
    }
    return scores;
}

// A speaker who already has at least minPosScores positive speech frames loses its non-positive
// ones; otherwise those frames stay as candidates so that a rarely heard speaker keeps some.
void SortformerStateUpdater::disableLowScores(const std::vector<float>& preds, std::vector<float>& scores,
                                              int64_t frameCount, int64_t minPosScores) const {
    const int64_t n = config_.numSpeakers;
    std::vector<int64_t> positives(static_cast<size_t>(std::max<int64_t>(n, 0)), 0);
    for (int64_t f = 0; f < frameCount; ++f) {
        for (int64_t s = 0; s < n; ++s) {
            const size_t at = static_cast<size_t>(f * n + s);
            if (preds[at] > kSpeechCut && scores[at] > 0) positives[static_cast<size_t>(s)] += 1;
        }
    }
    for (int64_t f = 0; f < frameCount; ++f) {
        for (int64_t s = 0; s < n; ++s) {
            const size_t at = static_cast<size_t>(f * n + s);
            if (!(preds[at] > kSpeechCut)) {
                scores[at] = kNegInf;
            } else if (scores[at] <= 0 && positives[static_cast<size_t>(s)] >= minPosScores) {
                scores[at] = kNegInf;
            }
        }
    }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k,
                                             float scaleFactor) const {
    const int64_t n = config_.numSpeakers;
    if (k < 1) return;
    // Kept frames, best first; among equal scores the earlier frame stands first and is displaced last.
    std::vector<int64_t> kept;
    kept.reserve(static_cast<size_t>(k));
    for (int64_t s = 0; s < n; ++s) {
        kept.clear();
        auto score = [&](int64_t f) { return scores[static_cast<size_t>(f * n + s)]; };
        for (int64_t f = 0; f < frameCount; ++f) {
            const float value = score(f);
            // Disabled entries are never boosted, which keeps them at −∞.
            if (value == kNegInf) continue;
            if (static_cast<int64_t>(kept.size()) == k) {
                if (!(value > score(kept.back()))) continue;
                kept.pop_back();
            }
            auto at = kept.end();
            while (at != kept.begin() && value > score(*(at - 1))) --at;
            kept.insert(at, f);
        }
        for (int64_t f : kept) scores[static_cast<size_t>(f * n + s)] += scaleFactor;
    }
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(const std::vector<float>& scores,
                                                                    int64_t frameCount, int64_t k) const {
    const int64_t n = config_.numSpeakers;
    TopK result;
    if (k < 1) return result;
    if (n < 1 || frameCount < 0 || scores.size() < static_cast<size_t>(mul(frameCount, n))) {
        throw SortformerError::invalidState("top-k selection over too few scores");
    }
    const int64_t candidates = mul(frameCount, n);
    // Flat indices are speaker-major: with frameCount 10, flat 23 is speaker 2, frame 3.
    const int64_t selected = std::min(k, candidates);
    // Best first; on equal values the lower flat index (lower speaker, then earlier frame) wins.
    std::vector<int64_t> best;
    best.reserve(static_cast<size_t>(selected));
    auto value = [&](int64_t flat) {
        return scores[static_cast<size_t>((flat % frameCount) * n + flat / frameCount)];
    };
    for (int64_t flat = 0; flat < candidates; ++flat) {
        const float v = value(flat);
        if (static_cast<int64_t>(best.size()) == selected) {
            if (!(v > value(best.back()))) continue;
            best.pop_back();
        }
        auto at = best.end();
        while (at != best.begin() && v > value(*(at - 1))) --at;
        best.insert(at, flat);
    }

    // Unfilled slots and picks scoring −∞ become maxIndex; sorting then orders the picks by
    // speaker and by frame, with sentinels last.
    std::vector<int64_t> entries(static_cast<size_t>(k), config_.maxIndex);
    for (size_t j = 0; j < best.size(); ++j) entries[j] = value(best[j]) == kNegInf ? config_.maxIndex : best[j];
    std::sort(entries.begin(), entries.end());

    result.indices.resize(entries.size(), 0);
    result.isDisabled.resize(entries.size(), false);
    // The last spkcacheSilFramesPerSpk rows are the appended silence slots, so a pick landing
    // there is disabled.
    const int64_t silenceStart = frameCount - config_.spkcacheSilFramesPerSpk;
    for (size_t j = 0; j < entries.size(); ++j) {
        bool disabled = entries[j] == config_.maxIndex;
        int64_t frame = 0;
        if (!disabled) {
            frame = entries[j] % frameCount;
            disabled = frame >= silenceStart;
        }
        result.isDisabled[j] = disabled;
        // Disabled entries point at frame 0, but the caller reads the mean silence embedding for
        // them instead.
        result.indices[j] = disabled ? 0 : frame;
    }
    return result;
}

}  // namespace sonavex
