// Which vocabulary terms a transcript word, alone or run together with the words after it, may stand for: a linear
// scan of the vocabulary, or BK-tree searches whose radius follows the loosest similarity threshold.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonavex/vocabulary/CharacterText.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

namespace sonavex {

namespace {

// Square root of the shorter character count over the longer one, so a join is discounted against
// a term of different length; 4 and 9 characters give sqrt(4/9) ≈ 0.667, equal lengths give 1, and
// two empty strings give 1 rather than dividing by zero.
float lengthFactor(const std::string& x, const std::string& y) {
    const int64_t a = charactertext::characterCount(x), b = charactertext::characterCount(y);
    const int64_t longer = std::max(a, b), shorter = std::min(a, b);
    if (longer == 0) return 1.0f;
    return std::sqrt(static_cast<float>(shorter) / static_cast<float>(longer));
}

// truncate(r × max(3, characters of q)), capped; a value that is not a number gives no radius at all.
int64_t searchRadius(float r, const std::string& q, int64_t cap) {
    // With r = 0.3, a 5-character query gives 1.5 and radius 1, and a 2-character query still
    // counts as 3 and gives 0.9, so radius 0. A negative r, which comes from a threshold above 1,
    // gives a negative radius, and the -9.2e18 guard keeps the cast to int64_t in range.
    const double x = static_cast<double>(r) *
                     static_cast<double>(std::max<int64_t>(3, charactertext::characterCount(q)));
    if (std::isnan(x)) return -1;
    if (x >= static_cast<double>(cap)) return cap;
    if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return std::min(cap, static_cast<int64_t>(std::trunc(x)));
}

}  // namespace

// Candidates come in three kinds: the word alone with span 1, the word glued to the next one or
// two words with no space (spans 2 and 3), and the word followed by up to three words with spaces
// (spans 2 to 4). The same term can appear more than once with different spans.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> matches;
    if (normalizedWord.empty()) return matches;

    // A term's own minimum similarity, when set, replaces the caller's threshold for that term
    // only.
    const auto threshold = [&](const CustomVocabularyTerm& term) {
        return term.minSimilarity() ? *term.minSimilarity() : minSimilarity;
    };
    const auto admit = [&](const CustomVocabularyTerm& term, float score, int64_t span) {
        if (score >= threshold(term)) matches.push_back({term, score, span});
    };
    // The 3-word join is kept only at 6 or more characters, so "a" + "b" + "c" is never tried. A
    // join is skipped when a following word it needs is empty.
    std::optional<std::string> join2, join3;
    if (!adjacentNormalized.empty() && !adjacentNormalized[0].empty()) join2 = normalizedWord + adjacentNormalized[0];
    if (adjacentNormalized.size() >= 2 && !adjacentNormalized[0].empty() && !adjacentNormalized[1].empty()) {
        std::string joined = normalizedWord + adjacentNormalized[0] + adjacentNormalized[1];
        if (charactertext::characterCount(joined) >= 6) join3 = std::move(joined);
    }
    // phrase(k) joins the word with the next k words, separated by spaces. k must not exceed
    // adjacentNormalized.size(), which phraseCount guarantees.
    const auto phrase = [&](size_t k) {
        std::string p = normalizedWord;
        for (size_t i = 0; i < k; ++i) p += " " + adjacentNormalized[i];
        return p;
    };
    // At most three following words are used, so phrases reach four words at most.
    const size_t phraseCount = std::min<size_t>(3, adjacentNormalized.size());

    if (useBKTree && bkTree) {
        const float floor = searchFloor ? *searchFloor : minSimilarity;
        // The radius follows the looser of the two thresholds. With minSimilarity 0.8 and a floor
        // of 0.6, r = 0.4, and a 10-character word is searched at distance 4.
        const float r = 1.0f - std::min(minSimilarity, floor);
        for (const auto& hit : bkTree->search(normalizedWord, searchRadius(r, normalizedWord, bkTreeMaxDistance))) {
            admit(hit.term, stringSimilarity(normalizedWord, hit.normalizedText), 1);
        }
        if (!adjacentNormalized.empty()) {
            if (join2) {
                for (const auto& hit : bkTree->search(*join2, searchRadius(r, *join2, bkTreeMaxDistance))) {
                    admit(hit.term,
                          stringSimilarity(*join2, hit.normalizedText) * lengthFactor(*join2, hit.normalizedText), 2);
                }
            }
            if (join3) {
                for (const auto& hit : bkTree->search(*join3, searchRadius(r, *join3, bkTreeMaxDistance))) {
                    admit(hit.term,
                          stringSimilarity(*join3, hit.normalizedText) * lengthFactor(*join3, hit.normalizedText), 3);
                }
            }
            // Phrase searches allow one more edit than the cap. The cap is left as it is when it
            // is already the int64_t maximum, because adding 1 would overflow.
            const int64_t phraseCap =
                bkTreeMaxDistance == std::numeric_limits<int64_t>::max() ? bkTreeMaxDistance : bkTreeMaxDistance + 1;
            // i is the span length: the word plus i - 1 following words, from 2 up to phraseCount
            // + 1.
            for (size_t i = 2; i <= phraseCount + 1; ++i) {
                const std::string q = phrase(i - 1);
                for (const auto& hit : bkTree->search(q, searchRadius(r, q, phraseCap))) {
                    admit(hit.term, stringSimilarity(q, hit.normalizedText), static_cast<int64_t>(i));
                }
            }
        }
    } else {
        // The linear path normalizes every term on each call. Single-word terms are compared only
        // with the word and its joins, and terms that contain a space only with the spaced
        // phrases. Phrase scores get no length factor on either path.
        for (const auto& term : vocabulary.terms) {
            const std::string n = normalizeForSimilarity(term.text());
            if (n.empty()) continue;
            const bool multiWord = n.find(' ') != std::string::npos;
            if (!multiWord) {
                admit(term, stringSimilarity(normalizedWord, n), 1);
                if (join2) admit(term, stringSimilarity(*join2, n) * lengthFactor(*join2, n), 2);
                if (join3) admit(term, stringSimilarity(*join3, n) * lengthFactor(*join3, n), 3);
            } else {
                for (size_t k = 1; k <= phraseCount; ++k) {
                    admit(term, stringSimilarity(phrase(k), n), static_cast<int64_t>(k) + 1);
                }
            }
        }
    }

    // The result is ordered by similarity, highest first, and a longer span wins a tie.
    // stable_sort keeps insertion order for matches that tie on both.
    std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return matches;
}

}  // namespace sonavex
