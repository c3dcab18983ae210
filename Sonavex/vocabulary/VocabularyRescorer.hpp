/*
 * Declares the rescorer as a class with public fields, together with the value types its passes
 * hand between them. These are word timings grouped from token timings, match candidates and their
 * CTC comparison results, pending replacements, and evidence records gathered only when a
 * collector pointer is passed. The term-centric and word-centric passes share one signature, and
 * useBKTree picks between them. Config carries the boost tuning, through which adaptiveCbw scales
 * a base boost by a term's CTC token count.
 */
#pragma once
// Replaces spans of a transcript with custom-vocabulary terms where the CTC model explains the term (plus an
// adaptive boost) better than the words the recogniser wrote. A plain value: every rescoring call works on locals
// and never throws.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/vocabulary/BKTree.hpp"
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "Sonavex/vocabulary/CtcTokenizer.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

namespace sonavex {

// True when a token piece starts a word: it begins with U+2581 or with a blank.
bool isWordBoundary(std::string_view piece);
// The piece without its word-boundary character, or unchanged.
std::string stripWordBoundaryPrefix(std::string_view piece);

// Fields and most helpers are public: the boosting session reads useBKTree and calls
// buildWordTimings and both passes directly.
class VocabularyRescorer {
public:
    // A half-open range of indices or byte offsets.
    struct Range {
        // Inclusive start.
        int64_t lowerBound = 0;
        // Exclusive end: a word made of tokens 3 to 5 has {3, 6}.
        int64_t upperBound = 0;
        // Also true when the bounds are reversed, e.g. {5, 2}.
        bool empty() const { return lowerBound >= upperBound; }
        bool operator==(const Range&) const = default;
    };

    struct Config {
        // When false, adaptiveCbw returns the base boost unchanged.
        bool useAdaptiveThresholds;
        // Counts above this grow the boost by 1 + 0.3*log2(count / reference).
        int64_t referenceTokenCount;
        // Tapering needs a pivot of at least 2; itnDefaultConfig defaults it to 1, which turns
        // tapering off.
        int64_t shortTermCbwTaperPivot;
        // Power applied to count / pivot, with counts below 1 treated as 1.
        float shortTermCbwTaperExponent;
        float spotterRescueMinSimilarity;
        float spotterRescueMultiWordMinSimilarity;
        bool spotterRescueEnabled;

        // Built once, on first use: the tuning variables of the environment are read at that moment only.
        static const Config& defaults();
        // The boost for a term of `tokenCount` CTC tokens: tapered below the pivot, grown above the reference count.
        float adaptiveCbw(float baseCbw, int64_t tokenCount) const;
        // Float fields compare exactly, so configs differing only by rounding are unequal.
        bool operator==(const Config&) const = default;
    };

    // One evaluated replacement. The boosting session lists those with shouldReplace as original
    // and replacement word, printing an absent replacement as empty.
    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        bool operator==(const RescoringResult&) const = default;
    };

    // A pass's result. The boosting session fills detectedTerms afterwards and, when only terms
    // were heard, returns the text unchanged with wasModified false.
    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
        std::vector<std::string> detectedTerms;
        bool operator==(const RescoreOutput&) const = default;
    };

    // Each enumerator's raw name is its own spelling, e.g. spotterRescue gives 'spotterRescue'.
    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
    static std::string_view rawValue(CandidateOrigin origin);
    static std::string_view rawValue(LegacyApplicationOutcome outcome);
    // nullopt for any text that is not an exact raw name.
    static std::optional<CandidateOrigin> candidateOriginFromRawValue(std::string_view raw);
    static std::optional<LegacyApplicationOutcome> legacyOutcomeFromRawValue(std::string_view raw);

    // By default a record reads as a single-word term-centric candidate whose evidence was
    // unavailable and whose comparison did not pass.
    struct CandidateEvidence {
        int64_t candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        Range wordRange;
        std::optional<Range> tokenRange;
        std::optional<Range> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    // What ctcTokenEvaluateCandidates returns: baseText is the transcript as given, and baseWords
    // are the words buildWordTimings found in the token timings.
    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    // Built by buildWordTimings: the word is trimmed of spaces and tabs and is never empty, and
    // its times run from the first token's start to the last token's end.
    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        // Half-open token indices, absent when a skipped empty, blank or padding token fell inside
        // the word.
        std::optional<Range> tokenRange;
        bool operator==(const WordTiming&) const = default;
    };

    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<int64_t> vocabTokens;
        float similarity = 0;
        int64_t spanLength = 0;
        std::vector<int64_t> spanIndices;
        std::optional<Range> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        std::optional<int64_t> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    // Null for plain rescoring. ctcTokenEvaluateCandidates fills the first three fields before
    // running a pass and returns candidates.
    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        // One entry per base word from alignBaseWordsToUTF8Ranges; an entry may be absent.
        std::vector<std::optional<Range>> baseWordUTF8Ranges;
        std::vector<CandidateEvidence> candidates;
    };

    struct NormalizedForm {
        std::string normalized;
        int64_t wordCount = 0;
        std::optional<std::string> matchedAlias;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int64_t spanLength = 1;
    };

    // One transcript word as the passes edit it.
    struct ModifiedWord {
        std::string text;
        double startTime = 0;
        double endTime = 0;
    };

    AppLogger logger{"VocabularyRescorer"};
    // The boosting session passes its spotter here by value before moving the original into
    // itself, so the two are separate objects.
    CtcKeywordSpotter spotter;
    // The vocabulary the passes match against; the session passes the one whose CTC ids are filled
    // in.
    CustomVocabularyContext vocabulary;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer;  // null: no comparison can be made
    bool debugMode = false;
    // Set from ContextBiasingConstants::useBkTree in the constructor; true selects the
    // word-centric pass, false the term-centric one.
    bool useBKTree = false;
    // Left empty by the constructor.
    std::optional<BKTree> bkTree;
    // The initialiser 3 is replaced in the constructor by
    // ContextBiasingConstants::bkTreeMaxDistance.
    int64_t bkTreeMaxDistance = 3;
    // The session passes its explicit config here, else Config::defaults().
    Config config;

    // Loads nothing; the tokenizer may be shared with other owners or be null.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer);

    // Loads the CTC tokenizer from `ctcModelDirectory` (default: the CTC model folder); its errors are thrown.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // Static, so it needs no rescorer; pieces that are empty, '<blank>' or '<pad>' are skipped.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

    // Groups the token timings into words, then runs the pass useBKTree selects with no evidence
    // collector.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    // Runs the same pass as ctcTokenRescore with a collector and keeps only the candidates.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity) const;

    // Both passes take already grouped word timings and a collector that may be null. The session
    // calls them directly with a 0.5 s margin and the stricter of two similarity floors.
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                          const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                          float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    static std::vector<int64_t> wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                            double fallbackRadius);
    static std::optional<std::pair<int64_t, double>> nearestWord(const std::vector<WordTiming>& words, double center);

    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const std::vector<std::vector<float>>& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    // Whether to skip the candidate, and the required similarity to use.
    std::pair<bool, float> checkStopwordRules(const std::string& normalizedWord, int64_t spanLength,
                                              const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                              float currentSimilarity) const;
    static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                  bool comparisonPassed);
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    std::optional<int64_t> recordCandidateEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                                   CandidateEvidenceCollector* candidateEvidence) const;
    static std::optional<Range> tokenRange(const std::vector<int64_t>& spanIndices,
                                           const std::vector<WordTiming>& words);
    static std::vector<PendingReplacement> arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                                        const std::set<int64_t>& occupiedIndices);
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<int64_t>& appliedCandidateIDs);
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords, std::set<int64_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;

    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity,
                                                          std::optional<float> searchFloor) const;

    static std::string normalizeForSimilarity(std::string_view text);
    static float stringSimilarity(std::string_view a, std::string_view b);
    static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    std::string preserveCapitalization(const std::string& original, const std::string& replacement) const;
    // ctcTokenEvaluateCandidates calls it with the transcript and the words built from the token
    // timings, getting one optional byte range per word.
    static std::vector<std::optional<Range>> alignBaseWordsToUTF8Ranges(const std::string& baseText,
                                                                       const std::vector<std::string>& baseWords);
    static std::optional<std::string_view> substring(std::string_view text, Range utf8Range);
    // The byte range of a placed word without its wrapping quotes and trailing sentence punctuation; absent when
    // what remains would start or end on an unsafe character.
    static std::optional<Range> lexicalUTF8Range(Range range, std::string_view text);
    static bool isSafeLexicalBoundary(std::string_view character);

    static const std::unordered_set<std::string>& leadingQuotationWrappers();
    static const std::unordered_set<std::string>& trailingQuotationWrappers();
    static const std::unordered_set<std::string>& trailingSentencePunctuation();
    static const std::unordered_set<std::string>& technicalPunctuation();

private:
    // The term's CTC tokens (`ctcTokenIds`, else `tokenIds`), empty when it has none.
    static std::vector<int64_t> termTokens(const CustomVocabularyTerm& term);
    // Required similarity of a span by the threshold and stopword rules; nullopt when the span is vetoed.
    std::optional<float> requiredSimilarity(float base, int64_t spanLength, const std::vector<std::string>& spanWords,
                                            const std::string& vocabTerm, bool applyShortAndStopwordRules) const;
    void evaluateAndCollect(const CTCMatchCandidate& candidate, const std::vector<std::vector<float>>& logProbs,
                            double frameDuration, float cbw, double marginSeconds,
                            std::vector<PendingReplacement>& pending,
                            CandidateEvidenceCollector* candidateEvidence) const;
};

}  // namespace sonavex
