/*
 * Implements the spotter's search side: turning audio or ready-made log-probabilities into keyword
 * detections, one constrained alignment search, and a static log-softmax helper.
 * spotKeywordsWithLogProbs runs inference first, choosing the single-window or chunked path by
 * sample count, then passes the rows to searchTerms. spotKeywordsFromLogProbs skips inference and
 * searches the caller's rows as they are. searchTerms runs the dynamic-programming multi-match
 * search once per eligible term and converts each hit's frame indices to seconds with the frame
 * duration.
 */
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"
#include "Sonavex/vocabulary/CtcDPAlgorithm.hpp"

namespace sonavex {

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Strictly greater: audio of exactly maxModelSamples_ (240000 samples by default, 15 s at 16
    // kHz) still takes the single-window path.
    CtcLogProbResult computed = static_cast<int64_t>(audioSamples.size()) > maxModelSamples_
                                    ? computeLogProbsChunked(audioSamples)
                                    : computeWithStagedModels(audioSamples);
    // An empty table (for instance when the chunked merge produced nothing) ends here with no
    // detections rather than searching zero frames.
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.detections = searchTerms(computed.logProbs, computed.frameDuration, computed.totalFrames,
                                    customVocabulary, minScore);
    // The rows are moved only after searchTerms has read them by reference; moving them earlier
    // would leave it searching an empty table.
    result.logProbs = std::move(computed.logProbs);
    result.frameDuration = computed.frameDuration;
    result.totalFrames = computed.totalFrames;
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const std::vector<std::vector<float>>& logProbs, double frameDuration,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    const int64_t totalFrames = static_cast<int64_t>(logProbs.size());
    SpotKeywordsResult result;
    result.detections = searchTerms(logProbs, frameDuration, totalFrames, customVocabulary, minScore);
    // The caller's rows arrive by const reference, so this is a copy.
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = totalFrames;
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const std::vector<std::vector<float>>& logProbs, double frameDuration, int64_t totalFrames,
    const CustomVocabularyContext& vocabulary, std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        // Terms shorter than minTermLength, counted with platform::text::characterCount, are
        // skipped.
        if (static_cast<int64_t>(platform::text::characterCount(term.text())) < vocabulary.minTermLength) continue;
        // CTC-specific token ids are preferred; the general tokenIds are the fallback when a term
        // has none, and a term with neither or an empty list is skipped.
        const auto& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!ids || ids->empty()) continue;
        // Without minScore, the fixed default threshold applies whatever the term's length.
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            // Longer terms get a lower threshold. Each token beyond the baseline count lowers it
            // by thresholdRelaxationPerToken. With a baseline B and a term of B+3 tokens,
            // threshold = minScore - 3 * relaxation. Terms of B tokens or fewer use minScore
            // unchanged.
            const int64_t extra =
                std::max<int64_t>(0, static_cast<int64_t>(ids->size()) -
                                         ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
        }
        // Each returned hit becomes its own detection, so one term can produce several entries.
        for (const auto& hit : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *ids, threshold, true, blankId_)) {
            // Times are the frame index multiplied by frameDuration. Because endFrame is
            // exclusive, endTime marks the end of the last matched frame.
            detections.push_back(KeywordDetection{term, hit.score, totalFrames, hit.startFrame, hit.endFrame,
                                                  static_cast<double>(hit.startFrame) * frameDuration,
                                                  static_cast<double>(hit.endFrame) * frameDuration});
        }
    }
    return detections;
}

CtcKeywordSpotter::ConstrainedMatch CtcKeywordSpotter::ctcWordSpotConstrained(
    const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& keywordTokens,
    int64_t searchStartFrame, int64_t searchEndFrame) const {
    const int64_t frames = static_cast<int64_t>(logProbs.size());
    const int64_t k = static_cast<int64_t>(keywordTokens.size());
    // The window is clamped to [0, frames). If it is empty or shorter than the keyword, the result
    // is -infinity with zero length at the clamped start.
    const int64_t s = std::max<int64_t>(0, searchStartFrame);
    const int64_t e = std::min(searchEndFrame, frames);
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    if (k == 0 || e <= s || e - s < k) return {minusInfinity, s, s};

    // The DP runs on a copy of just the window, so its row indices are window-relative and s is
    // added back to the start and end.
    const std::vector<std::vector<float>> window(logProbs.begin() + s, logProbs.begin() + e);
    const auto tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
    float best = std::numeric_limits<float>::lowest();
    int64_t bestRow = 0;
    // The scan reads the keyword's last column for rows k through the window length and keeps the
    // first row holding the highest score, because the comparison is strict.
    for (int64_t r = k; r <= static_cast<int64_t>(window.size()); ++r) {
        if (tables.score(r, k) > best) {
            best = tables.score(r, k);
            bestRow = r;
        }
    }
    const int64_t realTokens = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    // Dividing by the non-wildcard count puts terms of different lengths on one scale. A keyword
    // made only of wildcards keeps the raw total.
    const float score = realTokens > 0 ? best / static_cast<float>(realTokens) : best;
    return {score, s + tables.start(bestRow, k), s + tables.end(bestRow, k)};
}

// This is the same per-row normalization that makeLogProbs performs, but for rows already in
// memory and with an explicit blank id. The bias is subtracted after the softmax, so a positive
// blankBias makes blank less likely and the row no longer sums to one in probability.
std::vector<std::vector<float>> CtcKeywordSpotter::applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                                   int64_t blankId, float temperature,
                                                                   float blankBias) {
    std::vector<std::vector<float>> rows;
    rows.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        std::vector<float> row = logSoftmax(raw, temperature);
        if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<int64_t>(row.size())) {
            row[static_cast<size_t>(blankId)] -= blankBias;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace sonavex
