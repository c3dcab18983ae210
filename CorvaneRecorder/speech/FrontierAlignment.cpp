/*
 * Decides whether a text has one clear language and fits Canary's untimed words onto Parakeet's
 * timed words. `language` asks the recognizer about the whole text, then about each sentence long
 * enough to count, and gives up on any confident disagreement. `align` reduces both sides to
 * `wordKey` keys, fills a longest-common-subsequence table over suffixes, walks it to pair
 * matching words, and spreads each run of unpaired Canary tokens evenly over the gap between its
 * matched neighbours. `whitespaceTokens` supplies both the sentence word counts and the alignment
 * tokens.
 */
#include "CorvaneRecorder/speech/FrontierAlignment.hpp"

#include <algorithm>

#include "Platform/text/Unicode.hpp"

namespace corvane::FrontierAlignment {

namespace text = platform::text;

namespace {

std::optional<std::string> identify(std::string_view text, const platform::desktop::LanguageRecognizer& recognizer) {
    const auto hypothesis = recognizer.dominantLanguage(text);
    // A weak guess counts the same as no answer, so a low-probability language is never named.
    if (!hypothesis || hypothesis->probability < minimumLanguageProbability) return std::nullopt;
    return hypothesis->code;
}

}  // namespace

std::vector<std::string> whitespaceTokens(std::string_view input) {
    std::vector<std::string> tokens;
    std::vector<char32_t> current;
    // Walks Unicode scalars rather than bytes, so multi-byte characters stay whole; runs of white
    // space give no empty token, e.g. "  a  b " gives ["a", "b"].
    for (const char32_t c : text::scalars(input)) {
        if (text::isWhitespace(c)) {
            if (!current.empty()) tokens.push_back(text::fromScalars(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last piece has no white space after it to flush it.
    if (!current.empty()) tokens.push_back(text::fromScalars(current));
    return tokens;
}

std::optional<std::string> language(std::string_view input, const platform::desktop::LanguageRecognizer& recognizer) {
    const auto whole = identify(input, recognizer);
    // Without a confident language for the whole text, no sentence is examined.
    if (!whole) return std::nullopt;
    for (const auto& sentence : platform::desktop::sentences(input)) {
        // Sentences under three tokens are skipped, and a sentence with no confident answer also
        // passes, so a short quotation does not void the text's language.
        if (whitespaceTokens(sentence).size() < minimumSentenceWords) continue;
        const auto own = identify(sentence, recognizer);
        if (own && *own != *whole) return std::nullopt;  // mixed: Canary would be asked to translate
    }
    return whole;
}

std::string wordKey(std::string_view word) {
    std::string key;
    // The whole word is lower-cased first, and each grapheme cluster is kept whole when its first
    // scalar is a letter or number, so punctuation drops and accents stay attached: "Don't," gives
    // "dont".
    for (const auto& character : text::graphemes(text::lowercased(word))) {
        const auto cluster = text::scalars(character);
        if (!cluster.empty() && (text::isLetter(cluster.front()) || text::isNumber(cluster.front()))) key += character;
    }
    return key;
}

std::optional<std::vector<TranscriptWord>> align(std::string_view canaryText, const std::vector<TranscriptWord>& words) {
    const std::vector<std::string> tokens = whitespaceTokens(canaryText);
    const std::size_t n = words.size(), m = tokens.size();
    // The bound keeps the table at most 257 × 257 entries.
    if (n == 0 || m == 0 || n > maximumAlignedWords || m > maximumAlignedWords) return std::nullopt;

    std::vector<std::string> wordKeys(n), tokenKeys(m);
    for (std::size_t i = 0; i < n; ++i) wordKeys[i] = wordKey(words[i].text);
    for (std::size_t j = 0; j < m; ++j) tokenKeys[j] = wordKey(tokens[j]);
    // A Parakeet word with an empty key (only punctuation) never matches, even a token whose key
    // is also empty.
    const auto matches = [&](std::size_t i, std::size_t j) { return !wordKeys[i].empty() && wordKeys[i] == tokenKeys[j]; };

    // Longest common subsequence lengths of the suffixes, D[i][j] for words i.. and tokens j..
    const std::size_t width = m + 1;
    std::vector<int> table((n + 1) * width, 0);
    const auto D = [&](std::size_t i, std::size_t j) -> int& { return table[i * width + j]; };
    // Filled from the last row and column backwards; row n and column m stay 0 as the base, so
    // D(0, 0) is the shared length of both whole sequences.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            D(i, j) = matches(i, j) ? D(i + 1, j + 1) + 1 : std::max(D(i + 1, j), D(i, j + 1));
    // Example: 10 Parakeet words, 8 tokens and 3 shared keys give 3 / 10 = 0.3, below 0.4, so no
    // alignment.
    if (static_cast<double>(D(0, 0)) / static_cast<double>(std::max(n, m)) < minimumSharedFraction) return std::nullopt;

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // A match is taken whenever the keys are equal; otherwise the side whose skip keeps the larger
    // remaining common length is advanced.
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (matches(i, j)) {
            pairs.emplace_back(i, j);
            ++i;
            ++j;
        } else if (D(i + 1, j) < D(i, j + 1)) {
            ++j;
        } else {
            ++i;  // on a tie the Parakeet word is the one skipped
        }
    }
    pairs.emplace_back(n, m);  // closes the walk: tokens after the last match

    std::vector<TranscriptWord> result;
    result.reserve(m);
    std::optional<std::pair<std::size_t, std::size_t>> previous;
    for (const auto& [w, t] : pairs) {
        // The tokens from just after the previous pair up to this one have no partner.
        const std::size_t firstToken = previous ? previous->second + 1 : 0;
        if (t > firstToken) {
            const std::size_t unmatched = t - firstToken;
            // The gap runs from the previous matched word's end (or the first word's start) to
            // this word's start (or the last word's end); e.g. 1.0 to 1.6 with two tokens gives
            // 1.0–1.3 and 1.3–1.6.
            const double spanStart = previous ? words[previous->first].end : words.front().start;
            const double spanEnd = w < n ? words[w].start : words.back().end;
            // When the next start precedes the previous end, the length is 0 and every inserted
            // token gets the same start and end.
            const double length = std::max(spanEnd, spanStart) - spanStart;
            // Inserted tokens copy every other field of the following matched word, or of the last
            // word after the final match.
            const TranscriptWord& templateWord = w < n ? words[w] : words.back();
            for (std::size_t k = 1; k <= unmatched; ++k) {
                TranscriptWord inserted = templateWord;
                inserted.start = spanStart + length * static_cast<double>(k - 1) / static_cast<double>(unmatched);
                inserted.end = spanStart + length * static_cast<double>(k) / static_cast<double>(unmatched);
                inserted.text = tokens[firstToken + k - 1];
                inserted.uncertain = true;
                inserted.approximateTiming = true;
                result.push_back(std::move(inserted));
            }
        }
        // The sentinel pair adds no word of its own.
        if (w < n) {
            TranscriptWord matched = words[w];
            matched.text = tokens[t];
            result.push_back(std::move(matched));
        }
        previous = std::make_pair(w, t);
    }
    return result;
}

}  // namespace corvane::FrontierAlignment
