/*
 * Rewrites a transcript using keywords that a CTC keyword spotter finds in the audio. boost first
 * gives CTC token ids to terms lacking them, then spots the terms and keeps the best-scoring
 * detection for each lower-cased text. It then edits the transcript's words one term at a time,
 * longer terms first. A term replaces its most similar word window when that similarity falls in
 * [minSimilarity, maxSimilarity). Otherwise, when insertOnMiss is on and the score reaches
 * insertScoreFloor, the term is inserted at a place proportional to its start time. load builds
 * the spotter from the ctc110m model folder returned by CtcModels::download, and fixes
 * maxSimilarity at 0.97.
 */
#include "Sonavex/vocabulary/CanaryKeywordBooster.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

namespace sonavex {

namespace {


// Joins up to count words starting at from with single spaces and stops at the end of the list; a
// count of 0 or a from past the end gives "".
std::string join(const std::vector<std::string>& words, size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < from + count && i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer,
                                           float minScore, float minSimilarity, float maxSimilarity,
                                           bool insertOnMiss, float insertScoreFloor)
    : spotter(std::move(spotter)),
      tokenizer(std::move(tokenizer)),
      minScore(minScore),
      minSimilarity(minSimilarity),
      maxSimilarity(maxSimilarity),
      insertOnMiss(insertOnMiss),
      insertScoreFloor(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
    const auto folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    auto tokenizer = CtcTokenizer::load(CtcTokenizer::getCtcModelDirectory());
    CtcKeywordSpotter spotter(std::move(models), ContextBiasingConstants::defaultBlankId);
    return CanaryKeywordBooster(std::move(spotter), std::move(tokenizer), minScore, minSimilarity, 0.97f,
                                insertOnMiss, insertScoreFloor);
}

// Terms that already have non-empty CTC ids are kept as they are; the rest are rebuilt with the
// tokenizer's ids, or with empty ids when there is no tokenizer. Term order is kept.
CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    CustomVocabularyContext out = vocabulary;
    out.terms.clear();
    for (const auto& term : vocabulary.terms) {
        if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
            out.terms.push_back(term);
            continue;
        }
        std::vector<int64_t> ids = tokenizer ? tokenizer->encode(term.text()) : std::vector<int64_t>{};
        out.terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), std::move(ids),
                               term.minSimilarity());
    }
    return out;
}

// Lower-cases the text and drops punctuation scalars, so a window such as "Hello," compares as
// "hello".
std::string CanaryKeywordBooster::normalize(const std::string& text) {
    std::vector<char32_t> kept;
    for (char32_t c : platform::text::scalars(platform::text::lowercased(text))) {
        if (!platform::text::isPunctuation(c)) kept.push_back(c);
    }
    return platform::text::fromScalars(kept);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const CustomVocabularyContext v = tokenized(vocabulary);
    const auto spotted = spotter.spotKeywordsWithLogProbs(audioSamples, v, minScore);

    struct Entry {
        CustomVocabularyTerm term;
        float score;
        double startTime;
    };
    std::vector<Entry> entries;
    std::map<std::string, size_t> byKey;
    for (const auto& d : spotted.detections) {
        // Written as a negation so a NaN score is dropped as well.
        if (!(d.score >= minScore)) continue;
        // Detections are merged by lower-cased text. A later duplicate replaces the entry only
        // with a strictly higher score, and the entry keeps its first position.
        const auto [it, inserted] = byKey.emplace(d.term.textLowercased(), entries.size());
        if (inserted) {
            entries.push_back({d.term, d.score, d.startTime});
        } else if (d.score > entries[it->second].score) {
            entries[it->second] = {d.term, d.score, d.startTime};
        }
    }

    Result result;
    for (const auto& e : entries) result.detected.push_back(e.term.text());
    // Canonically equivalent texts compare equal: compare their NFC forms scalar by scalar (UTF-8 byte order).
    std::stable_sort(result.detected.begin(), result.detected.end(), [](const std::string& a, const std::string& b) {
        return platform::text::nfc(a) < platform::text::nfc(b);
    });
    // With no detections, the transcript is returned exactly as given.
    if (entries.empty()) {
        result.text = transcript;
        return result;
    }

    std::vector<std::string> words = platform::text::splitDroppingEmpty(transcript, ' ');
    // Assumes 16 kHz samples; the 0.001-second floor keeps the division below finite when there is
    // no audio.
    const double duration = std::max(static_cast<double>(audioSamples.size()) / 16000.0, 0.001);
    // Terms with more words go first, so they claim their windows before their own single words
    // can; ties go to the higher score.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const size_t wa = platform::text::splitDroppingEmpty(a.term.text(), ' ').size();
        const size_t wb = platform::text::splitDroppingEmpty(b.term.text(), ' ').size();
        if (wa != wb) return wa > wb;
        return a.score > b.score;
    });

    for (const auto& entry : entries) {
        // Rebuilt for each entry because earlier entries change the words. This is a plain
        // substring test, so "cat" inside "concatenate" also counts as present and skips the term.
        const std::string current = platform::text::lowercased(join(words, 0, words.size()));
        if (current.find(entry.term.textLowercased()) != std::string::npos) continue;
        const std::vector<std::string> termWords = platform::text::splitDroppingEmpty(entry.term.text(), ' ');
        // At least 1, so a term made only of spaces still scans one-word windows.
        const size_t k = std::max<size_t>(1, termWords.size());
        std::optional<size_t> bestWindow;
        float bestSimilarity = 0;
        if (words.size() >= k) {
            for (size_t j = 0; j + k <= words.size(); ++j) {
                const float s =
                    VocabularyRescorer::stringSimilarity(normalize(join(words, j, k)), entry.term.textLowercased());
                // A strict comparison keeps the earliest window among equal similarities.
                if (s > bestSimilarity) {
                    bestSimilarity = s;
                    bestWindow = j;
                }
            }
        }
        // For example, with minSimilarity 0.7 and a best of 0.85, the k words at the best window
        // are replaced by the term's words. A best of 0.97 or more is left unchanged.
        if (bestWindow && minSimilarity <= bestSimilarity && bestSimilarity < maxSimilarity) {
            const auto at = words.begin() + static_cast<long>(*bestWindow);
            words.erase(at, at + static_cast<long>(k));
            words.insert(words.begin() + static_cast<long>(*bestWindow), termWords.begin(), termWords.end());
            result.applied.push_back(entry.term.text());
            continue;
        }
        if (insertOnMiss && entry.score >= insertScoreFloor && !words.empty()) {
            // For example, startTime 2.0 over a 4.0-second duration with 6 words gives r = 0.5, so
            // the term goes in before word 3. r is clamped to [0, 1], and NaN becomes 0.
            double r = entry.startTime / duration;
            if (std::isnan(r) || r < 0) r = 0;
            if (r > 1) r = 1;
            const auto count = static_cast<double>(words.size());
            const auto position = std::min(words.size(), static_cast<size_t>(std::round(r * count)));
            words.insert(words.begin() + static_cast<long>(position), termWords.begin(), termWords.end());
            result.applied.push_back(entry.term.text());
        }
    }
    // Rejoined with single spaces, so runs of spaces in the original transcript collapse here.
    result.text = join(words, 0, words.size());
    return result;
}

}  // namespace sonavex
