/*
 * Turns texts into fixed-length model input: each text is normalised, wrapped in its language tag,
 * and each Unicode scalar is mapped to an id through the indexer table, with a float mask marking
 * the real positions. preprocess runs its passes in a fixed order, each reading the previous
 * result, so moving a pass changes output. For example, characters replaced by spaces are merged
 * by the later whitespace collapse, and the final period check sees the trimmed text. encode
 * preprocesses each text, truncates it or pads it with zeros to textTFixed, and builds the mask
 * from the kept lengths.
 */
#include "Sonavex/tts/other/supertonic3/Supertonic3UnicodeProcessor.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "Platform/text/Regex.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"

namespace sonavex {

namespace text = platform::text;

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Dashes become hyphens, curly quotes become straight ones, and brackets, bars, slashes, hashes
// and arrows become spaces. The pairs are applied in array order.
constexpr std::array<Pair, 15> symbolReplacements{{{"\u2013", "-"},
                                                   {"\u2014", "-"},
                                                   {"_", " "},
                                                   {"\u201C", "\""},
                                                   {"\u201D", "\""},
                                                   {"\u2018", "'"},
                                                   {"\u2019", "'"},
                                                   {"`", "'"},
                                                   {"[", " "},
                                                   {"]", " "},
                                                   {"|", " "},
                                                   {"/", " "},
                                                   {"#", " "},
                                                   {"\u2192", " "},
                                                   {"\u2190", " "}}};
// These are deleted outright; "\\" is one backslash.
constexpr std::array<std::string_view, 2> decorativeSymbols{"\u00A9", "\\"};
// The patterns include the comma, so "e.g." without a following comma is not expanded. The spaces
// around "at" are merged later.
constexpr std::array<Pair, 3> expressionReplacements{
    {{"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "}}};
// Replacing each pair with its second character drops the space before the mark, so " ," becomes
// ",".
constexpr std::array<std::string_view, 7> spaceBeforePunctuation{" ,", " .", " !", " ?", " ;", " :", " '"};
constexpr std::array<Pair, 2> doubledQuotes{{{"\"\"", "\""}, {"''", "'"}}};

// A text ending in one of these gets no added period.
constexpr std::u32string_view endPunctuation =
    U".!?;:,'\"\u201C\u201D\u2018\u2019)]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB";

// Scalars in the Miscellaneous Symbols and Dingbats blocks, regional indicators and the main emoji
// and pictograph blocks. Arrows such as U+2192 lie outside these ranges and are handled by
// symbolReplacements.
bool removedScalar(char32_t c) {
    return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F680 && c <= 0x1FAFF);
}

// Matches are replaced left to right without overlap, and inserted text is not rescanned. An empty
// pattern returns the input unchanged rather than matching everywhere.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    std::string out;
    size_t start = 0;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
        out.append(s, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(s, start, std::string::npos);
    return out;
}

// Unlike the chunker's regexes, construction is not guarded, so a failure here propagates out of
// preprocess.
const text::Regex& whitespaceRuns() {
    static const text::Regex regex("\\s+");
    return regex;
}

}  // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view input, std::string_view lang) {
    // 1-2. Compatibility decomposition, then symbols and pictographs dropped.
    std::vector<char32_t> kept;
    // NFKD runs first, so compatibility forms are decomposed before filtering and table matching,
    // and accented letters become base letters plus combining marks.
    for (const char32_t c : text::scalars(text::nfkd(input)))
        if (!removedScalar(c)) kept.push_back(c);
    std::string s = text::fromScalars(kept);
    // 3-7.
    for (const auto& [from, to] : symbolReplacements) s = replaceAll(std::move(s), from, to);
    for (const auto symbol : decorativeSymbols) s = replaceAll(std::move(s), symbol, "");
    for (const auto& [from, to] : expressionReplacements) s = replaceAll(std::move(s), from, to);
    for (const auto mark : spaceBeforePunctuation) s = replaceAll(std::move(s), mark, mark.substr(1));
    for (const auto& [from, to] : doubledQuotes)
        while (s.find(from) != std::string::npos) s = replaceAll(std::move(s), from, to);
    // 8. Runs of white space become one space.
    std::string collapsed;
    size_t start = 0;
    for (const auto& m : whitespaceRuns().matches(s)) {
        collapsed.append(s, start, m.groups[0]->byteBegin - start);
        collapsed += ' ';
        start = m.groups[0]->byteEnd;
    }
    collapsed.append(s, start, std::string::npos);
    // 9-10.
    s = text::trimmedWhitespace(collapsed);
    // An empty result gets no period and is wrapped as an empty tagged string.
    if (!s.empty()) {
        const auto all = text::scalars(s);
        // The last scalar is compared, not the last byte. For example, "Hello" becomes "Hello.",
        // while "Hi!" is kept.
        if (endPunctuation.find(all.back()) == std::u32string_view::npos) s += '.';
    }
    // 11.
    return "<" + std::string(lang) + ">" + s + "</" + std::string(lang) + ">";
}

// Each length gives a [1 × maxLen] row whose first clamp(length, 0, maxLen) entries are 1. For
// example, length 3 with maxLen 5 gives [[1, 1, 1, 0, 0]].
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<int64_t>& lengths,
                                                                               int64_t maxLen) {
    std::vector<std::vector<std::vector<float>>> out;
    out.reserve(lengths.size());
    for (const int64_t length : lengths) {
        std::vector<float> row(static_cast<size_t>(std::max<int64_t>(maxLen, 0)), 0.0f);
        const int64_t ones = std::clamp<int64_t>(length, 0, maxLen);
        std::fill(row.begin(), row.begin() + ones, 1.0f);
        out.push_back({std::move(row)});
    }
    return out;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
    // Checked before any text is processed.
    if (texts.size() != languages.size())
        throw Supertonic3Error::invalidTensorShape("tensor", std::to_string(texts.size()) + " languages",
                                                   std::to_string(languages.size()));
    constexpr int64_t fixed = Supertonic3Constants::textTFixed;
    Encoded out;
    std::vector<int64_t> lengths;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Languages are checked in order; the first unsupported one throws, and nothing is
        // returned.
        if (!Supertonic3Constants::isAvailable(languages[i])) throw Supertonic3Error::unsupportedLanguage(languages[i]);
        const auto all = text::scalars(preprocess(texts[i], languages[i]));
        // The count includes the language tags. A text of 200 scalars keeps its first 128, and its
        // mask row is all ones.
        const auto length = std::min<int64_t>(static_cast<int64_t>(all.size()), fixed);
        lengths.push_back(length);
        std::vector<int64_t> row(fixed, 0);
        for (int64_t k = 0; k < length; ++k) {
            const auto v = static_cast<size_t>(all[static_cast<size_t>(k)]);
            // A scalar at or beyond the indexer's size gets -1; positions after the text stay 0.
            row[static_cast<size_t>(k)] = v < indexer.size() ? indexer[v] : -1;
        }
        out.ids.push_back(std::move(row));
    }
    out.mask = mask(lengths, fixed);
    return out;
}

}  // namespace sonavex
