/*
 * Splits text into chunks of at most maxLen characters, keeping a whole paragraph whenever it
 * fits. Paragraphs are split at blank lines. A paragraph that is too long is split into sentences
 * at . ! or ? followed by white space, except after a listed abbreviation. One greedy `pack`
 * routine runs at three levels: sentences, then the comma parts of a sentence that is too long,
 * then the words of a part that is too long, each level handing oversize pieces to the next
 * through its callback. Both regexes are built once, and if either fails to build, its split keeps
 * the text whole.
 */
#include "Sonavex/tts/other/supertonic3/Supertonic3TextChunker.hpp"

#include <array>
#include <optional>

#include "Platform/text/Regex.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex::Supertonic3TextChunker {

namespace text = platform::text;

namespace {

// Compared byte for byte and case-sensitively against the end of a candidate sentence, which
// includes its closing mark.
constexpr std::array<std::string_view, 21> abbreviations{"Dr.",  "Mr.",  "Mrs.", "Ms.",  "Prof.", "Sr.",  "Jr.",
                                                         "St.",  "Ave.", "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                                         "Co.",  "Corp.", "etc.", "vs.",  "i.e.", "e.g.", "Ph.D."};

// The function-local static is built once, on the first call. A constructor exception is caught
// and stored as nullopt, so callers get nullptr and fall back to not splitting.
const text::Regex* paragraphBreak() {
    static const std::optional<text::Regex> regex = []() -> std::optional<text::Regex> {
        try {
            // A blank line: a newline, any white space, then another newline.
            return text::Regex("\\n\\s*\\n");
        } catch (...) {
            return std::nullopt;
        }
    }();
    return regex ? &*regex : nullptr;
}

const text::Regex* sentenceEnd() {
    static const std::optional<text::Regex> regex = []() -> std::optional<text::Regex> {
        try {
            // Group 1 is the closing mark alone; the whole match also covers the white space after
            // it, which becomes the end of the sentence.
            return text::Regex("([.!?])\\s+");
        } catch (...) {
            return std::nullopt;
        }
    }();
    return regex ? &*regex : nullptr;
}

// Lengths are counted with characterCount rather than in bytes, so maxLen is measured in those
// characters.
size_t length(std::string_view s) { return text::characterCount(s); }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> splitParagraphs(std::string_view s) {
    const text::Regex* regex = paragraphBreak();
    if (!regex) return {std::string(s)};
    const auto matches = regex->matches(s);
    if (matches.empty()) return {std::string(s)};
    std::vector<std::string> out;
    size_t start = 0;
    for (const auto& m : matches) {
        // Byte offsets of each match cut out the text before it. For example, "A\n\nB" gives "A",
        // and the tail added below gives "B".
        out.emplace_back(s.substr(start, m.groups[0]->byteBegin - start));
        start = m.groups[0]->byteEnd;
    }
    // Text ending in a break adds no empty piece. A leading break does give an empty first piece,
    // which chunk skips after trimming.
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> splitSentences(std::string_view paragraph) {
    const text::Regex* regex = sentenceEnd();
    if (!regex) return {std::string(paragraph)};
    const auto matches = regex->matches(paragraph);
    if (matches.empty()) return {std::string(paragraph)};
    std::vector<std::string> out;
    size_t start = 0;
    for (const auto& m : matches) {
        const auto& whole = *m.groups[0];
        // The candidate is the text since the last accepted break, trimmed, with its mark added.
        // In "Dr. Smith left. Bye", the first match gives "Dr.", which is skipped; the second
        // gives "Dr. Smith left.".
        std::string candidate = text::trimmedSpacesAndTabs(paragraph.substr(start, whole.byteBegin - start));
        candidate += m.text(paragraph, 1);
        bool abbreviation = false;
        for (const auto a : abbreviations) abbreviation = abbreviation || endsWith(candidate, a);
        // start stays where it was, so the skipped break joins the next accepted sentence.
        if (abbreviation) continue;
        // The emitted sentence keeps its mark and trailing white space; pack trims it later.
        out.emplace_back(paragraph.substr(start, whole.byteEnd - start));
        start = whole.byteEnd;
    }
    if (start < paragraph.size()) out.emplace_back(paragraph.substr(start));
    return out;
}

// The accumulator rule shared by the three packing levels: pieces joined with `separator` while they fit, a piece
// longer than maxLen handed to `tooLong` after the accumulator is emitted.
template <class TooLong>
void pack(const std::vector<std::string>& pieces, size_t maxLen, std::string_view separator,
          std::vector<std::string>& into, TooLong&& tooLong) {
    // accumulatorLength holds the character count of accumulator so the fit test needn't recount.
    std::string accumulator;
    size_t accumulatorLength = 0;
    const size_t separatorLength = length(separator);
    for (const auto& raw : pieces) {
        std::string piece = text::trimmedWhitespace(raw);
        if (piece.empty()) continue;
        const size_t pieceLength = length(piece);
        // The accumulator is flushed before the oversize piece is passed on, so output keeps input
        // order.
        if (pieceLength > maxLen) {
            if (!accumulator.empty()) into.push_back(accumulator);
            accumulator.clear();
            accumulatorLength = 0;
            tooLong(piece);
        } else if (!accumulator.empty() && accumulatorLength + separatorLength + pieceLength > maxLen) {
            into.push_back(accumulator);
            accumulator = piece;
            accumulatorLength = pieceLength;
        } else {
            // The first piece of an accumulator gets no separator.
            if (!accumulator.empty()) accumulator += separator;
            accumulator += piece;
            accumulatorLength = length(accumulator);
        }
    }
    // The last accumulator is emitted only if non-empty.
    std::string rest = text::trimmedWhitespace(accumulator);
    if (!rest.empty()) into.push_back(rest);
}

void packWords(const std::string& part, size_t maxLen, std::vector<std::string>& into) {
    std::vector<std::string> words;
    std::string current;
    // Words are split on any white-space scalar, so newlines and tabs separate words too.
    for (const char32_t c : text::scalars(part)) {
        if (text::isWhitespace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current += text::fromScalar(c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    // A word longer than maxLen stands alone, uncut.
    pack(words, maxLen, " ", into, [&](const std::string& word) { into.push_back(word); });
}

void packCommas(const std::string& sentence, size_t maxLen, std::vector<std::string>& into) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at every ASCII comma byte, dropping the commas; pack joins fitting parts back with ",
    // ". A trailing empty part is skipped by pack.
    for (size_t comma = sentence.find(','); comma != std::string::npos; comma = sentence.find(',', start)) {
        parts.push_back(sentence.substr(start, comma - start));
        start = comma + 1;
    }
    parts.push_back(sentence.substr(start));
    pack(parts, maxLen, ", ", into, [&](const std::string& part) { packWords(part, maxLen, into); });
}

void packSentences(const std::vector<std::string>& sentences, size_t maxLen, std::vector<std::string>& into) {
    // A sentence longer than maxLen is split at its commas.
    pack(sentences, maxLen, " ", into, [&](const std::string& sentence) { packCommas(sentence, maxLen, into); });
}

}  // namespace

// With maxLen 0, every non-empty piece is too long, so each word becomes its own chunk.
std::vector<std::string> chunk(std::string_view input, size_t maxLen) {
    const std::string trimmed = text::trimmedWhitespace(input);
    // Input that is empty or only white space yields no chunks.
    if (trimmed.empty()) return {};
    std::vector<std::string> chunks;
    for (const auto& raw : splitParagraphs(trimmed)) {
        const std::string paragraph = text::trimmedWhitespace(raw);
        if (paragraph.empty()) continue;
        // A paragraph that fits is kept as one chunk with its inner line breaks, even if it holds
        // several sentences.
        if (length(paragraph) <= maxLen) {
            chunks.push_back(paragraph);
        } else {
            packSentences(splitSentences(paragraph), maxLen, chunks);
        }
    }
    return chunks;
}

}  // namespace sonavex::Supertonic3TextChunker
