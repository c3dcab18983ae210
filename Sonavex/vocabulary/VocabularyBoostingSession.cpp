/*
 * Builds a session in two steps: the static build tokenises any term lacking CTC token ids,
 * creates the keyword spotter and the rescorer, and picks settings by vocabulary size. The private
 * constructor then moves those parts into the members. rescore runs the spotter over the audio for
 * detections and per-frame log-probabilities, groups the token timings into words, and hands both
 * to the word-centric or term-centric pass, as the rescorer's useBKTree flag selects. A result
 * comes back only when words were replaced or terms were heard; any failure is logged and becomes
 * nullopt.
 */
#include "Sonavex/vocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

struct VocabularyBoostingSession::Parts {
    CustomVocabularyContext vocabulary;
    CtcKeywordSpotter spotter;
    VocabularyRescorer rescorer;
    ContextBiasingConstants::VocabSizeConfig sizeConfig;
};

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    // A function-local static, so the three environment variables are read on the first call only.
    // Fields follow Config's order: adaptive thresholds on, reference count 3, taper pivot
    // (default 1), taper exponent (default 2), rescue similarities 0.3 and 0.5, rescue flag
    // (default on). With the pivot at 1, adaptiveCbw never tapers, since tapering needs a pivot of
    // at least 2.
    static const VocabularyRescorer::Config config{
        true,
        3,
        ContextBiasingConstants::envInt("SONAVEX_CBW_TAPER_PIVOT").value_or(1),
        ContextBiasingConstants::envFloat("SONAVEX_CBW_TAPER_EXP").value_or(2.0f),
        0.3f,
        0.5f,
        ContextBiasingConstants::envBool("SONAVEX_SPOTTER_RESCUE").value_or(true),
    };
    return config;
}

VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorer::Config>& config)
    : VocabularyBoostingSession(build(vocabulary, ctcModels, config)) {}

VocabularyBoostingSession::VocabularyBoostingSession(Parts parts)
    : vocabulary_(std::move(parts.vocabulary)),
      spotter_(std::move(parts.spotter)),
      rescorer_(std::move(parts.rescorer)),
      vocabSizeConfig_(parts.sizeConfig) {}

VocabularyBoostingSession::Parts VocabularyBoostingSession::build(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    const std::optional<VocabularyRescorer::Config>& config) {
    const AppLogger logger("VocabBoosting");
    // The tokenizer folder of this model variant. It is loaded here when some term needs tokens;
    // otherwise it is handed to VocabularyRescorer::create, which loads it there.
    const auto dir = CtcModels::defaultCacheDirectory(ctcModels.variant);

    CustomVocabularyContext inForce = vocabulary;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    // Also true for an empty vocabulary, since all_of holds on an empty range; then no tokenizer
    // is loaded here.
    const bool allHaveIds = std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), [](const auto& t) {
        return t.ctcTokenIds() && !t.ctcTokenIds()->empty();
    });
    if (!allHaveIds) {
        tokenizer = CtcTokenizer::load(dir);
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::string> dropped;
        int64_t tokenised = 0;
        for (const auto& term : vocabulary.terms) {
            if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
                terms.push_back(term);
                continue;
            }
            auto ids = tokenizer->encode(term.text());
            if (ids.empty()) {
                dropped.push_back(term.text());
                continue;
            }
            // Only the CTC ids change; text, weight, aliases, tokenIds and the similarity floor
            // are carried over.
            terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), std::move(ids),
                               term.minSimilarity());
            ++tokenised;
        }
        logger.info("Tokenized " + std::to_string(tokenised) + " vocabulary term(s) with the CTC tokenizer");
        for (const auto& text : dropped) {
            logger.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
        }
        inForce.terms = std::move(terms);
    }

    CtcKeywordSpotter spotter(ctcModels, static_cast<int64_t>(ctcModels.vocabulary.size()));
    // Sized by the terms left in force, so dropped terms do not count: 10 terms with 2 dropped are
    // sized as 8.
    const auto sizeConfig = ContextBiasingConstants::rescorerConfig(static_cast<int64_t>(inForce.terms.size()));
    const VocabularyRescorer::Config rescorerConfig = config ? *config : VocabularyRescorer::Config::defaults();
    // The rescorer reads the same folder's tokenizer: share the one already loaded.
    VocabularyRescorer rescorer = tokenizer ? VocabularyRescorer(spotter, inForce, rescorerConfig, tokenizer)
                                            : VocabularyRescorer::create(spotter, inForce, rescorerConfig, dir);
    return Parts{std::move(inForce), std::move(spotter), std::move(rescorer), sizeConfig};
}

// Spots keywords first, then runs one rescoring pass. The outer try turns any other exception into
// a logged nullopt, so the caller keeps its transcript.
std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    std::span<const float> audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    try {
        CtcKeywordSpotter::SpotKeywordsResult spotted;
        try {
            spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
        } catch (...) {
            logger_.error("Vocabulary rescoring failed: " + describe(std::current_exception()));
            return std::nullopt;
        }
        if (spotted.logProbs.empty()) return std::nullopt;
        const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
        // The stricter of the vocabulary's floor and the size-based floor: 0.52 and 0.6 give 0.6.
        const float minSimilarity = std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity);
        const float cbw = vocabSizeConfig_.cbw;
        constexpr double marginSeconds = 0.5;
        // useBKTree is set from a constant when the rescorer is built; neither pass gets an
        // evidence collector here.
        VocabularyRescorer::RescoreOutput output =
            rescorer_.useBKTree
                ? rescorer_.rescoreWithConstrainedCTCWordCentric(text, wordTimings, spotted.logProbs,
                                                                 spotted.frameDuration, cbw, marginSeconds,
                                                                 minSimilarity, nullptr)
                : rescorer_.rescoreWithConstrainedCTCTermCentric(text, wordTimings, spotted.logProbs,
                                                                 spotted.frameDuration, cbw, marginSeconds,
                                                                 minSimilarity, nullptr);
        auto detected = detectedTermTexts(spotted.detections);
        if (output.wasModified) {
            // The count covers every replacement record, while only those with shouldReplace are
            // listed; a missing replacement word prints as empty.
            std::string line = "Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                               " replacement(s)";
            for (const auto& r : output.replacements) {
                if (!r.shouldReplace) continue;
                line += "  '" + r.originalWord + "' \xE2\x86\x92 '" + r.replacementWord.value_or("") + "'";
            }
            logger_.info(line);
            output.detectedTerms = std::move(detected);
            return output;
        }
        // Nothing was replaced but terms were heard: the caller's text goes back unchanged, with
        // wasModified false and the records kept.
        if (!detected.empty()) {
            return VocabularyRescorer::RescoreOutput{text, std::move(output.replacements), false,
                                                     std::move(detected)};
        }
        return std::nullopt;
    } catch (...) {
        // Rescoring is an optional improvement: anything unexpected leaves the caller's transcript alone.
        logger_.error("Vocabulary rescoring failed: " + describe(std::current_exception()));
        return std::nullopt;
    }
}

// Sorts pointers, not copies, by start time; the stable sort keeps input order among equal times.
// A text is kept the first time its lower-cased form is seen, in that detection's own casing:
// 'Kafka' at 2.0 s and 'kafka' at 0.5 s give ['kafka'].
std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& found) {
    std::vector<const CtcKeywordSpotter::KeywordDetection*> ordered;
    for (const auto& d : found) ordered.push_back(&d);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->startTime < b->startTime; });
    std::vector<std::string> texts;
    std::unordered_set<std::string> seen;
    for (const auto* d : ordered) {
        if (seen.insert(d->term.textLowercased()).second) texts.push_back(d->term.text());
    }
    return texts;
}

}  // namespace sonavex
