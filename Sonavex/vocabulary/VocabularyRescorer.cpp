/*
 * Holds the rescorer's settings and plumbing: the shared default Config and the adaptive boost,
 * the string names of the two enums, construction with or without a preloaded tokenizer, and the
 * grouping of sub-word token timings into words. ctcTokenRescore and ctcTokenEvaluateCandidates
 * both group the timings and dispatch to the word-centric or term-centric pass by useBKTree. The
 * first returns the rewritten transcript; the second attaches an evidence collector and returns
 * the candidates it gathered.
 */
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

#include <cmath>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"

namespace sonavex {

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaults() {
    static const Config config{
        ContextBiasingConstants::defaultUseAdaptiveThresholds,
        ContextBiasingConstants::defaultReferenceTokenCount,
        ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueEnabled(),
    };
    return config;
}

// Tapering is checked before growth. With pivot 4 and exponent 2, a 2-token term gets (2/4)^2 =
// 0.25 of the base, and a 0-token term counts as 1, giving (1/4)^2. With reference 3, a 12-token
// term gets 1 + 0.3*log2(4) = 1.6 times the base. Counts from the pivot up to the reference return
// the base unchanged.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    const int64_t pivot = shortTermCbwTaperPivot;
    if (pivot >= 2 && tokenCount < pivot) {
        const float ratio = static_cast<float>(std::max<int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    if (tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

// Names equal the enumerator spellings; the empty view after the switch is reached only by a value
// outside the enumeration.
std::string_view VocabularyRescorer::rawValue(CandidateOrigin origin) {
    switch (origin) {
        case CandidateOrigin::wordCentric: return "wordCentric";
        case CandidateOrigin::termCentricSingleWord: return "termCentricSingleWord";
        case CandidateOrigin::termCentricMultiWord: return "termCentricMultiWord";
        case CandidateOrigin::spotterRescue: return "spotterRescue";
    }
    return {};
}

std::string_view VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) {
    switch (outcome) {
        case LegacyApplicationOutcome::applied: return "applied";
        case LegacyApplicationOutcome::rejectedByComparison: return "rejectedByComparison";
        case LegacyApplicationOutcome::unavailableEvidence: return "unavailableEvidence";
        case LegacyApplicationOutcome::supersededByOverlap: return "supersededByOverlap";
    }
    return {};
}

// A linear search over the four origins through rawValue, so names round-trip; any other text,
// including a different letter case, gives nullopt.
std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::candidateOriginFromRawValue(
    std::string_view raw) {
    for (auto c : {CandidateOrigin::wordCentric, CandidateOrigin::termCentricSingleWord,
                   CandidateOrigin::termCentricMultiWord, CandidateOrigin::spotterRescue}) {
        if (rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::legacyOutcomeFromRawValue(
    std::string_view raw) {
    for (auto c : {LegacyApplicationOutcome::applied, LegacyApplicationOutcome::rejectedByComparison,
                   LegacyApplicationOutcome::unavailableEvidence, LegacyApplicationOutcome::supersededByOverlap}) {
        if (rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

// Loads nothing, so the tokenizer may be shared or null. useBKTree and bkTreeMaxDistance come from
// ContextBiasingConstants rather than Config, and bkTree stays empty.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer)
    : spotter(std::move(spotter)),
      vocabulary(std::move(vocabulary)),
      ctcTokenizer(std::move(ctcTokenizer)),
      useBKTree(ContextBiasingConstants::useBkTree),
      bkTreeMaxDistance(ContextBiasingConstants::bkTreeMaxDistance),
      config(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const std::filesystem::path folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    auto tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config, std::move(tokenizer));
}

// A word-boundary piece opens a word, other pieces extend the open one, and each word runs from
// its first token's start to its last token's end.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    struct Open {
        std::string text;
        double startTime = 0;
        double endTime = 0;
        int64_t firstIndex = 0;
        int64_t lastIndex = 0;
        bool contiguous = true;
    };
    std::optional<Open> open;
    // Set by each skipped marker token and cleared by each token taken, so a gap inside a word is
    // noticed.
    bool skippedSinceLastTaken = false;

    // Words that trim to nothing are dropped. The token range is half-open: tokens 4 and 5 give
    // {4, 6}.
    auto close = [&] {
        if (!open) return;
        std::string trimmed = platform::text::trimmedSpacesAndTabs(open->text);
        if (!trimmed.empty()) {
            WordTiming word{std::move(trimmed), open->startTime, open->endTime, std::nullopt};
            if (open->contiguous) word.tokenRange = Range{open->firstIndex, open->lastIndex + 1};
            words.push_back(std::move(word));
        }
        open.reset();
    };
    auto start = [&](std::string text, const TokenTiming& token, int64_t index) {
        close();
        open = Open{std::move(text), token.startTime, token.endTime, index, index, true};
    };

    for (size_t i = 0; i < tokens.size(); ++i) {
        const TokenTiming& token = tokens[i];
        const auto index = static_cast<int64_t>(i);
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") {
            skippedSinceLastTaken = true;
            continue;
        }
        if (isWordBoundary(token.token)) {
            // A piece that is only the boundary character opens a word with empty text. The next
            // piece then restarts the word at itself, so that piece, 'ka', 'fka' yields one word
            // 'kafka' timed from 'ka'.
            start(stripWordBoundaryPrefix(token.token), token, index);
        } else if (open && !open->text.empty()) {
            open->text += token.token;
            open->endTime = token.endTime;
            open->lastIndex = index;
            // A blank between pieces of one word clears contiguous: ['▁Ka', '<blank>', 'fka']
            // gives 'Kafka' with no token range, while without the blank the range is {0, 2}.
            if (skippedSinceLastTaken) open->contiguous = false;
        } else {
            // A non-boundary piece with no open word, such as the first piece, starts one anyway.
            start(token.token, token, index);
        }
        skippedSinceLastTaken = false;
    }
    // Closes the last word, which no later boundary would close.
    close();
    return words;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const std::vector<std::vector<float>>& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds,
                                                                      float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    // Both passes get a null collector here, so no evidence is recorded.
    if (useBKTree) {
        return rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                    minSimilarity, nullptr);
    }
    return rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity, nullptr);
}

VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    CandidateEvidenceCollector collector;
    // The collector holds the base text, its words and their byte ranges before the pass runs, so
    // candidates can be placed against them.
    collector.baseText = transcript;
    for (const auto& w : words) collector.baseWords.push_back(w.word);
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
    if (useBKTree) {
        rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    } else {
        rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    }
    // The pass's rewritten text is discarded; the output carries the transcript as given.
    return CandidateEvidenceOutput{transcript, std::move(collector.baseWords), std::move(collector.candidates)};
}

}  // namespace sonavex
