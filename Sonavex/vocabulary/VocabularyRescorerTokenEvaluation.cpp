// One candidate's constrained-CTC comparison, the textual admission rules with the two stopword lists, and the
// common back end of the passes: evidence records, arbitration of overlapping winners and the rebuilt text.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale.h>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/vocabulary/CharacterText.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

namespace sonavex {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
// Lowest similarity a span of two or more words may be held to; requiredSimilarity raises any
// lower or equal base to this value.
constexpr float kMultiWordFloor = 0.55f;

bool finite(float x) { return std::isfinite(x); }
std::optional<float> ifFinite(float x) { return finite(x) ? std::optional<float>(x) : std::nullopt; }

// "%.2f" in the C locale, whatever locale the process runs under.
std::string fixed2(double value) {
    // The C locale is created once and shared. uselocale changes only the calling thread, and the
    // previous locale is restored right after formatting. If newlocale fails, the current locale
    // is used.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = cLocale ? uselocale(cLocale) : static_cast<locale_t>(nullptr);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    if (cLocale) uselocale(previous);
    return buffer;
}

// Seconds to a frame number, truncated toward zero; absent when the quotient is not a finite 64-bit value.
std::optional<int64_t> toFrames(double seconds, double frameDuration) {
    // With 1.27 s and 0.04 s frames the quotient is 31.75, giving frame 31, and -0.5 s gives frame
    // -12. A zero frameDuration makes the quotient infinite or NaN, so no frame is returned.
    const double q = seconds / frameDuration;
    if (!std::isfinite(q)) return std::nullopt;
    const double t = std::trunc(q);
    if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(t);
}

// On overflow the sign of b shows which way the sum went: a positive b pins the result to the
// maximum, otherwise to the minimum.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return out;
}

// Subtracting a negative b can only overflow upward, so that case gives the maximum and every
// other overflow gives the minimum.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return out;
}


}  // namespace

// A single-word span whose word is in this set is never replaced (see checkStopwordRules). The set
// includes common verbs, adverbs and adjectives as well as function words.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went",
        "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know",
        "knew", "think", "thought", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them",
        "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who", "what", "which",
        "where", "when", "how", "why", "just", "also", "only", "even", "still", "now", "here", "there", "very",
        "well", "back", "way", "own", "new", "old", "good", "great", "first", "last"};
    return words;
}

// Same entries as stopwords() without the common verbs, adverbs and adjectives such as "go",
// "just" or "new". A multi-word span containing one of these words only gets a higher threshold
// and is not skipped.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "i", "you", "he", "she",
        "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "this",
        "that", "these", "those", "who", "what", "which", "where", "when", "how", "why"};
    return words;
}

// CTC token ids take precedence over plain token ids. A term with neither yields an empty
// sequence.
std::vector<int64_t> VocabularyRescorer::termTokens(const CustomVocabularyTerm& term) {
    if (term.ctcTokenIds()) return *term.ctcTokenIds();
    if (term.tokenIds()) return *term.tokenIds();
    return {};
}

// The vocabulary term's tokens are scored inside a frame window around the span and compared with
// the original phrase's tokens in the same window. The vocabulary score is lifted by an adaptive
// boost, and the original phrase is replaced only if the boosted score is strictly higher.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<std::vector<float>>& logProbs, double frameDuration,
    float cbw, double marginSeconds) const {
    // Timings come from a model: a window that cannot be formed scores -infinity for every sequence.
    std::optional<std::pair<int64_t, int64_t>> window;
    if (frameDuration > 0 && std::isfinite(frameDuration)) {
        const auto m = toFrames(marginSeconds, frameDuration);
        const auto s = toFrames(candidate.spanStartTime, frameDuration);
        const auto e = toFrames(candidate.spanEndTime, frameDuration);
        if (m && s && e) {
            const int64_t rows = static_cast<int64_t>(logProbs.size());
            // The window is [start - margin, end + margin] in frames, clamped to 0 and to the
            // number of logProbs rows. With 0.04 s frames and a 0.2 s margin, a span from 1.0 s to
            // 1.5 s gives frames 25 to 37 and window 20 to 42, or less if there are fewer rows.
            window = std::make_pair(std::max<int64_t>(0, saturatingSub(*s, *m)), std::min(saturatingAdd(*e, *m), rows));
        }
    }
    auto score = [&](const std::vector<int64_t>& tokens) {
        if (!window) return kMinusInfinity;
        return spotter.ctcWordSpotConstrained(logProbs, tokens, window->first, window->second).score;
    };

    const bool multi = candidate.spanLength > 1;
    if (debugMode) {
        logger.debug((multi ? "[MULTI] '" : "'") + candidate.originalPhrase + "' -> '" + candidate.vocabTerm +
                     "' sim=" + fixed2(candidate.similarity) + " span=" + std::to_string(candidate.spanLength));
        logger.debug("  span " + fixed2(candidate.spanStartTime) + "s - " + fixed2(candidate.spanEndTime) + "s");
    }

    // The boundary-marked tokens are scored first. A no-boundary encoding replaces them only if it
    // scores strictly higher, and the winning sequence's length later drives the adaptive boost.
    float v = score(candidate.vocabTokens);
    std::vector<int64_t> used = candidate.vocabTokens;
    // Without a tokenizer the original phrase cannot be encoded, so this returns early: the
    // original score is -infinity and comparisonWasPerformed is never set here.
    if (!ctcTokenizer) {
        if (debugMode) {
            logger.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        }
        CTCMatchResult r;
        r.originalScore = kMinusInfinity;
        r.boostedVocabScore = v;
        r.rawVocabularyCTCScore = ifFinite(v);
        r.replacement = candidate.vocabTerm;
        r.reason = "No tokenizer available";
        return r;
    }
    bool continuationWon = false;
    const auto continuation = ctcTokenizer->encodeWithoutBoundary(candidate.vocabTerm);
    if (!continuation.empty() && continuation != candidate.vocabTokens) {
        const float c = score(continuation);
        if (c > v) {
            v = c;
            used = continuation;
            continuationWon = true;
        }
    }
    // The original phrase is encoded with boundary handling. The vocabulary side may have used
    // either encoding.
    const auto original = ctcTokenizer->encode(candidate.originalPhrase);
    if (original.empty()) {
        if (debugMode) logger.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        CTCMatchResult r;
        r.originalScore = kMinusInfinity;
        r.boostedVocabScore = v;
        r.rawVocabularyCTCScore = ifFinite(v);
        r.replacement = candidate.vocabTerm;
        r.reason = "Empty tokens for original phrase";
        return r;
    }
    const float r = score(original);
    const auto tokenCount = static_cast<int64_t>(used.size());
    // Suppose the vocabulary score is -12.0 and the boost is 3.0, so the boosted score is -9.0. An
    // original score of -10.5 is replaced, while -9.0 is kept because ties keep the original. If
    // no window could be formed, -infinity plus the boost is still -infinity, so the original is
    // kept.
    const float b = config.adaptiveCbw(cbw, tokenCount);
    const float boosted = v + b;
    const bool replace = r < boosted;

    const auto pieces = platform::text::splitDroppingEmpty(candidate.originalPhrase, ' ');
    // Capitalization is copied from the first word of the original phrase only, even for
    // multi-word spans.
    const std::string firstWord = pieces.empty() ? candidate.originalPhrase : pieces.front();
    std::string replacement = preserveCapitalization(firstWord, candidate.vocabTerm);

    std::string reason = multi ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC";
    // Evidence recording later looks for the " > " and " <= " markers in this text (see
    // nonNumericComparisonReason).
    reason += ": '" + candidate.vocabTerm + "'=" + fixed2(boosted) + (replace ? " > '" : " <= '") +
              candidate.originalPhrase + "'=" + fixed2(r);

    if (debugMode) {
        logger.debug("  original=" + fixed2(r));
        const std::string boostText = config.useAdaptiveThresholds
                                          ? "adaptive=" + fixed2(b) + " (base " + fixed2(cbw) + ", " +
                                                std::to_string(tokenCount) + " tokens)"
                                          : fixed2(cbw);
        logger.debug(std::string("  vocab (") + (continuationWon ? "no-boundary" : "boundary") + ")=" + fixed2(v) +
                     " + " + boostText + " = " + fixed2(boosted));
        logger.debug(std::string("  ") + (replace ? "REPLACE " : "KEEP ") + fixed2(boosted) +
                     (replace ? " > " : " <= ") + fixed2(r));
    }

    CTCMatchResult result;
    result.shouldReplace = replace;
    result.comparisonWasPerformed = true;
    result.originalScore = r;
    result.boostedVocabScore = boosted;
    result.rawVocabularyCTCScore = ifFinite(v);
    result.rawOriginalCTCScore = ifFinite(r);
    result.effectiveBoost = ifFinite(b);
    result.replacement = std::move(replacement);
    result.reason = std::move(reason);
    return result;
}

// Returns {skip, similarity}. A single-word span that is a stopword is skipped outright. For a
// longer span, the first word found in the multi-word list raises the similarity to at least
// stopwordSpanSimilarity. Any other case returns the similarity unchanged.
std::pair<bool, float> VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord, int64_t spanLength,
                                                              const std::vector<std::string>& spanWords,
                                                              const std::string& vocabTerm,
                                                              float currentSimilarity) const {
    // For span length 1 the check uses normalizedWord, not spanWords.
    if (spanLength == 1 && stopwords().count(normalizedWord)) {
        if (debugMode) {
            logger.debug("[STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + vocabTerm +
                         "'");
        }
        return {true, currentSimilarity};
    }
    if (spanLength >= 2) {
        for (const auto& w : spanWords) {
            if (multiWordStopwords().count(w)) {
                const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
                if (debugMode) {
                    std::string joined;
                    for (const auto& x : spanWords) joined += (joined.empty() ? "" : " ") + x;
                    logger.debug("    [STOPWORD] span '" + joined + "' contains stopword, raising threshold to " +
                                 fixed2(raised));
                }
                return {false, raised};
            }
        }
    }
    return {false, currentSimilarity};
}

// Returns no value when the candidate must be skipped, otherwise the similarity the candidate has
// to reach.
std::optional<float> VocabularyRescorer::requiredSimilarity(float base, int64_t spanLength,
                                                            const std::vector<std::string>& spanWords,
                                                            const std::string& vocabTerm,
                                                            bool applyShortAndStopwordRules) const {
    float required = base;
    // The multi-word floor applies even when the short-word and stopword rules are off: a base of
    // 0.5 becomes 0.55, while 0.7 stays 0.7.
    if (spanLength >= 2 && base <= kMultiWordFloor) required = kMultiWordFloor;
    if (!applyShortAndStopwordRules) return required;
    // An empty spanWords gives an empty word, a ratio of 0, and no stopword match.
    const std::string word = spanWords.empty() ? std::string() : spanWords.front();
    if (spanLength == 1) {
        const int64_t wordChars = charactertext::characterCount(word);
        const int64_t termChars = charactertext::characterCount(vocabTerm);
        // A term with no characters skips the length rule, which avoids dividing by zero.
        if (termChars > 0) {
            // A 3-character word against a 10-character term gives a ratio of 0.3. Both the ratio
            // limit and the word-length limit must hold before the threshold is raised.
            const float ratio = static_cast<float>(wordChars) / static_cast<float>(termChars);
            if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
                wordChars <= ContextBiasingConstants::shortWordMaxLength) {
                required = std::max(required, ContextBiasingConstants::shortWordSimilarity);
                if (debugMode) {
                    logger.debug("[LENGTH] '" + word + "' too short (ratio=" + fixed2(ratio) +
                                 "), raising threshold to " + fixed2(required));
                }
            }
        }
    }
    const auto [skip, raised] = checkStopwordRules(word, spanLength, spanWords, vocabTerm, required);
    if (skip) return std::nullopt;
    return raised;
}

// The legacy reason embeds formatted scores around " > " or " <= ". When any score behind it was
// not finite, that text is replaced by a plain verdict; a reason without those markers is returned
// as it is.
std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason,
                                                           bool comparisonWasPerformed, bool comparisonPassed) {
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos) {
        return legacyReason;
    }
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

std::optional<int64_t> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                   const CTCMatchResult& result,
                                                                   CandidateEvidenceCollector* collector) const {
    if (!collector) return std::nullopt;
    // Ids are the candidate's position in the collector's list, so they run from 0 in the order of
    // recording.
    const auto id = static_cast<int64_t>(collector->candidates.size());

    Range wordRange;
    const auto& idx = candidate.spanIndices;
    // The word range is half-open and set only for strictly consecutive indices: {4, 5, 6} gives
    // [4, 7), while {4, 6} leaves the range default-constructed.
    if (!idx.empty()) {
        bool consecutive = true;
        for (size_t i = 1; i < idx.size(); ++i) consecutive = consecutive && idx[i] == idx[i - 1] + 1;
        if (consecutive) wordRange = Range{idx.front(), idx.back() + 1};
    }

    // The byte range runs from the first word's start to the last word's end, so it includes the
    // text between words. It is kept only if every word in the range has a byte range and the
    // slice of base text normalizes to the same text as the original phrase.
    std::optional<Range> byteRange;
    if (!wordRange.empty() && wordRange.lowerBound >= 0 &&
        wordRange.upperBound <= static_cast<int64_t>(collector->baseWordUTF8Ranges.size())) {
        bool all = true;
        for (int64_t w = wordRange.lowerBound; w < wordRange.upperBound; ++w) {
            all = all && collector->baseWordUTF8Ranges[static_cast<size_t>(w)].has_value();
        }
        if (all) {
            const Range r{collector->baseWordUTF8Ranges[static_cast<size_t>(wordRange.lowerBound)]->lowerBound,
                          collector->baseWordUTF8Ranges[static_cast<size_t>(wordRange.upperBound - 1)]->upperBound};
            const auto slice = substring(collector->baseText, r);
            if (slice && normalizeForSimilarity(*slice) == normalizeForSimilarity(candidate.originalPhrase)) {
                byteRange = r;
            }
        }
    }

    CandidateEvidence e;
    e.candidateID = id;
    e.origin = candidate.origin;
    e.basePhrase = candidate.originalPhrase;
    e.canonicalTerm = candidate.vocabTerm;
    e.matchedAlias = candidate.matchedAlias;
    e.similarity = candidate.similarity;
    // The scores are checked for finiteness again here, so the evidence never stores infinity or
    // NaN even if a result carried one.
    e.rawVocabularyCTCScore = result.rawVocabularyCTCScore && finite(*result.rawVocabularyCTCScore)
                                  ? result.rawVocabularyCTCScore
                                  : std::nullopt;
    e.rawOriginalCTCScore =
        result.rawOriginalCTCScore && finite(*result.rawOriginalCTCScore) ? result.rawOriginalCTCScore : std::nullopt;
    e.effectiveBoost = result.effectiveBoost && finite(*result.effectiveBoost) ? result.effectiveBoost : std::nullopt;
    e.wordRange = wordRange;
    e.tokenRange = candidate.tokenRange;
    e.baseTextUTF8Range = byteRange;
    if (std::isfinite(candidate.spanStartTime)) e.startTime = candidate.spanStartTime;
    if (std::isfinite(candidate.spanEndTime)) e.endTime = candidate.spanEndTime;
    // A passed comparison is marked applied for now; reconcileLegacyOutcomes later downgrades it
    // if arbitration drops it.
    if (result.comparisonWasPerformed) {
        e.comparisonPassed = result.shouldReplace;
        e.legacyOutcome = result.shouldReplace ? LegacyApplicationOutcome::applied
                                               : LegacyApplicationOutcome::rejectedByComparison;
    } else {
        e.comparisonPassed = false;
        e.legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    }
    // Missing any of the three scores makes the numeric reason text misleading, so it is
    // rewritten.
    const bool scoreMissing = !e.rawVocabularyCTCScore || !e.rawOriginalCTCScore || !e.effectiveBoost;
    e.reason = scoreMissing
                   ? nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, e.comparisonPassed)
                   : result.reason;
    collector->candidates.push_back(std::move(e));
    return id;
}

// Token ranges chain only for consecutive words whose ranges abut: [3,5) then [5,8) gives [3,8). A
// gap such as [3,5) then [6,8), a missing range or an out-of-bounds index gives no value.
std::optional<VocabularyRescorer::Range> VocabularyRescorer::tokenRange(const std::vector<int64_t>& spanIndices,
                                                                        const std::vector<WordTiming>& words) {
    if (spanIndices.empty()) return std::nullopt;
    const auto inside = [&](int64_t i) { return i >= 0 && i < static_cast<int64_t>(words.size()); };
    for (int64_t i : spanIndices) {
        if (!inside(i)) return std::nullopt;
    }
    const auto& first = words[static_cast<size_t>(spanIndices.front())].tokenRange;
    if (!first) return std::nullopt;
    Range accumulated = *first;
    for (size_t k = 1; k < spanIndices.size(); ++k) {
        if (spanIndices[k] != spanIndices[k - 1] + 1) return std::nullopt;
        const auto& next = words[static_cast<size_t>(spanIndices[k])].tokenRange;
        if (!next || next->lowerBound != accumulated.upperBound) return std::nullopt;
        accumulated.upperBound = next->upperBound;
    }
    return accumulated;
}

std::vector<VocabularyRescorer::PendingReplacement> VocabularyRescorer::arbitratePendingReplacements(
    std::vector<PendingReplacement> pending, const std::set<int64_t>& occupiedIndices) {
    // Similarities within about 0.05 share a bucket; std::round takes halves away from zero.
    const auto bucket = [](float similarity) { return std::round(similarity / 0.05f); };
    // Higher bucket first, then the shorter span, then the higher exact similarity. For example,
    // 0.91 (18.2 rounds to 18) and 0.89 (17.8 rounds to 18) share a bucket, so the shorter span
    // wins even if it has the lower score.
    std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
        const float ba = bucket(a.similarity), bb = bucket(b.similarity);
        if (ba != bb) return ba > bb;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    // Selection is greedy in sorted order. A candidate touching any index that is already
    // replaced, or taken by an earlier winner, is dropped whole.
    std::set<int64_t> occupied = occupiedIndices;
    std::vector<PendingReplacement> accepted;
    for (auto& p : pending) {
        bool clash = false;
        for (int64_t i : p.candidate.spanIndices) clash = clash || occupied.count(i) > 0;
        if (clash) continue;
        occupied.insert(p.candidate.spanIndices.begin(), p.candidate.spanIndices.end());
        accepted.push_back(std::move(p));
    }
    return accepted;
}

void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int64_t>& appliedCandidateIDs) {
    // Only candidates that passed the comparison are revisited. Those that passed but were not
    // applied become supersededByOverlap.
    for (auto& c : candidates) {
        if (!c.comparisonPassed) continue;
        c.legacyOutcome = appliedCandidateIDs.count(c.candidateID) ? LegacyApplicationOutcome::applied
                                                                   : LegacyApplicationOutcome::supersededByOverlap;
    }
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<int64_t>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    std::set<int64_t> applied;
    // replacedIndices starts as the arbitration's occupied set and grows here, so later passes
    // sharing it cannot touch these words again.
    for (const auto& p : arbitratePendingReplacements(pendingReplacements, replacedIndices)) {
        if (p.candidateID) applied.insert(*p.candidateID);
        const auto& span = p.candidate.spanIndices;
        if (span.empty()) continue;
        bool first = true;
        for (int64_t i : span) {
            if (i >= 0 && i < static_cast<int64_t>(modifiedWords.size())) {
                // The first index of the span gets the replacement and the rest are emptied, so
                // the join below drops them. Out-of-range indices change no word but are still
                // recorded as replaced.
                modifiedWords[static_cast<size_t>(i)].text = first ? p.result.replacement : std::string();
            }
            first = false;
            replacedIndices.insert(i);
        }
        replacements.push_back(RescoringResult{p.candidate.originalPhrase, p.result.originalScore,
                                               p.result.replacement, p.result.boostedVocabScore, true,
                                               p.result.reason});
    }
    if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);
    // Words are joined with single spaces, skipping empty ones, so merged spans leave no gaps.
    std::string text;
    for (const auto& w : modifiedWords) {
        if (w.text.empty()) continue;
        if (!text.empty()) text += ' ';
        text += w.text;
    }
    if (debugMode) {
        logger.debug("Final: " + text);
        logger.debug("Replacements: " + std::to_string(replacements.size()));
    }
    // The replacements vector belongs to the caller and may hold entries from earlier passes, so
    // this flag reflects all of them, not just this call.
    const bool modified = !replacements.empty();
    return RescoreOutput{std::move(text), replacements, modified, {}};
}

}  // namespace sonavex
