// Text normalisation and chunking of PocketTTS.
#include <cmath>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex::PocketTtsSynthesizer {

namespace text = platform::text;

namespace {

// Compares whole graphemes, so a comma that carries a combining mark is one grapheme and does not
// count as a clause mark.
bool isClauseMark(std::string_view c) { return c == "," || c == ";" || c == ":"; }

// Only the first Unicode scalar of the grapheme is tested, so a digit followed by a combining mark
// still counts as numeric. An empty grapheme is false.
bool firstScalarIs(std::string_view grapheme, bool (*predicate)(char32_t)) {
    if (grapheme.empty()) return false;
    const std::vector<char32_t> s = text::scalars(grapheme);
    return !s.empty() && predicate(s.front());
}

bool isNumeric(std::string_view grapheme) { return firstScalarIs(grapheme, text::isNumber); }

// A letter counts as uppercase only when uppercasing leaves it unchanged and lowercasing changes
// it. Caseless letters, which both mappings leave alone, are therefore not uppercase.
bool isUppercaseLetter(std::string_view grapheme) {
    return firstScalarIs(grapheme, text::isLetter) && text::uppercased(grapheme) == grapheme &&
           text::lowercased(grapheme) != grapheme;
}

// Splits only at U+0020 and drops the empty pieces that runs of spaces leave. The callers pass
// text that clean has already collapsed, so tabs and newlines are gone by then.
std::vector<std::string> splitAtBlanks(std::string_view s) { return text::splitDroppingEmpty(s, ' '); }

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

// An empty string gives zero without calling the tokenizer.
int64_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view s) {
    return s.empty() ? 0 : static_cast<int64_t>(tokenizer.encode(s).size());
}

// Steps 1 to 4 of normalisation: trim, quotes, French spaces, whitespace runs.
std::string clean(std::string_view input, PocketTtsLanguage language) {
    // Trimming first means the collapse below never emits a leading or trailing space. Interior
    // whitespace runs become one ASCII space, so "a \t\n b" becomes "a b".
    const std::string trimmed = text::trimmedWhitespace(input);
    std::string out;
    bool inWhitespace = false;
    for (char32_t c : text::scalars(trimmed)) {
        if (c == U'\u2018' || c == U'\u2019') c = U'\'';
        if (c == U'\u201C' || c == U'\u201D') c = U'"';
        // For French, guillemets become ASCII double quotes. No-break and narrow no-break spaces
        // become plain spaces, which the whitespace collapse then merges with their neighbours.
        if (language.isFrench()) {
            if (c == U'\u00AB' || c == U'\u00BB') c = U'"';
            if (c == U'\u00A0' || c == U'\u202F') c = U' ';
        }
        if (text::isWhitespace(c)) {
            if (!inWhitespace) out += ' ';
            inWhitespace = true;
            continue;
        }
        inWhitespace = false;
        out += text::fromScalar(c);
    }
    return out;
}

// Decides whether a text fits one chunk. Its normalised token count must be at most maxTokens.
// When a voice cache position is known, tokens plus position plus the estimated generation frames
// must also stay within kvCacheMaxLen.
struct Budget {
    const SentencePieceTokenizer& tokenizer;
    int64_t maxTokens;
    std::optional<int64_t> position;
    PocketTtsLanguage language;

    bool fitsNormalized(const std::string& normalized) const {
        const int64_t n = tokenCount(tokenizer, normalized);
        if (n > maxTokens) return false;
        // Example: position 100, 20 tokens and a four-word text give 100 + 20 + ceil((2 + 2) *
        // 12.5) = 170 positions, which must not exceed kvCacheMaxLen.
        return !position || n + *position + estimateRequiredCacheFrames(normalized) <= PocketTtsConstants::kvCacheMaxLen;
    }
    // Measures the text as a sentence start. The count therefore includes the added capital, the
    // final period and the eight-space pad that short texts get.
    bool fits(std::string_view t) const { return fitsNormalized(normalizeText(t, false, language).text); }
};

// Walks graphemes into pieces; `ends(current, index)` says whether the piece ends after grapheme `index`.
template <class Ends>
std::vector<std::string> splitPieces(std::string_view input, Ends ends) {
    // Each piece is trimmed of spaces and tabs, and empty pieces are dropped. The final flush
    // keeps trailing text that had no terminator.
    const std::vector<std::string> chars = text::graphemes(input);
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        std::string t = text::trimmedSpacesAndTabs(current);
        if (!t.empty()) out.push_back(std::move(t));
        current.clear();
    };
    for (size_t i = 0; i < chars.size(); ++i) {
        current += chars[i];
        if (ends(current, chars, i)) flush();
    }
    flush();
    return out;
}

}  // namespace

// Entries are lowercase and have no period; splitSentences lowercases the word before a period
// before looking it up.
const std::set<std::string>& abbreviations() {
    static const std::set<std::string> set{"dr",   "mr",   "mrs",  "ms",  "prof",  "sr",   "jr",  "st",  "vs",
                                           "etc",  "inc",  "ltd",  "co",  "corp",  "dept", "univ", "govt", "approx",
                                           "avg",  "est",  "gen",  "gov", "hon",   "sgt",  "cpl", "pvt", "capt",
                                           "lt",   "col",  "maj",  "cmdr", "adm",  "rev",  "sen", "rep"};
    return set;
}

// Used instead of the English list only when the language is French.
const std::set<std::string>& frenchAbbreviations() {
    static const std::set<std::string> set{"m",   "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",
                                           "drs", "pr",  "prs", "me",   "mes",  "st",    "ste",  "sts",   "stes",
                                           "etc", "cf",  "ibid", "op",  "cit",  "ndlr",  "nb",   "p",     "pp",
                                           "vol", "chap", "tome", "fig", "av",  "bd",    "bld",  "rte",   "no",
                                           "nos"};
    return set;
}

// With a snapshot, the position is the largest layer offset, or cacheSeqLen when there are no
// layers. Without one, a prompt of n frames takes n + 1 positions (125 frames give 126), and an
// empty prompt takes none.
int64_t voiceCachePosition(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) {
        if (voice.cacheSnapshot->layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
        int64_t largest = voice.cacheSnapshot->layers.front().offset;
        for (const auto& layer : voice.cacheSnapshot->layers) largest = std::max(largest, layer.offset);
        return largest;
    }
    return voice.promptLength <= 0 ? 0 : voice.promptLength + 1;
}

// Leaves at least one cache position beyond the voice for text. Example: with requested 50 and a
// position of kvCacheMaxLen - 10, the result is min(50, 9) = 9. A position above kvCacheMaxLen - 2
// leaves no room and throws instead.
int64_t effectiveMaxTokensPerChunk(int64_t requested, int64_t position) {
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (position < 0) throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    if (position > PocketTtsConstants::kvCacheMaxLen - 2)
        throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " + std::to_string(position) + " of " +
                                               std::to_string(PocketTtsConstants::kvCacheMaxLen) +
                                               " cache positions, leaving too little room for generation");
    return std::min(requested, PocketTtsConstants::kvCacheMaxLen - 1 - position);
}

NormalizedText normalizeText(std::string_view input, bool isMidSentence, PocketTtsLanguage language) {
    std::string t = clean(input, language);
    if (!isMidSentence) {
        while (!t.empty() && (t.back() == ',' || t.back() == ';' || t.back() == ':')) t.pop_back();
        t = text::trimmedSpacesAndTabs(t);
        std::vector<std::string> chars = text::graphemes(t);
        // Only a first grapheme that starts with a letter is capitalised; a text starting with a
        // digit or a quote is left as is.
        if (!chars.empty() && firstScalarIs(chars.front(), text::isLetter)) {
            chars.front() = text::uppercased(chars.front());
            t.clear();
            for (const auto& c : chars) t += c;
        }
        // A period is appended unless the text already ends in ., ! or ?. An empty text gets none.
        // For example, "hi there" becomes "Hi there.".
        if (!chars.empty() && chars.back() != "." && chars.back() != "!" && chars.back() != "?") t += ".";
    }
    // Words are counted after normalisation. Mid-sentence chunks always get longTextExtraFrames;
    // only sentence starts below the word threshold are padded.
    const int64_t words = static_cast<int64_t>(splitAtBlanks(t).size());
    if (!isMidSentence && words < PocketTtsConstants::shortTextWordThreshold)
        return {std::string(8, ' ') + t, PocketTtsConstants::shortTextPadFrames};
    return {t, PocketTtsConstants::longTextExtraFrames};
}

// Example: "one two three" has 3 words, giving ceil((1.5 + 2) * 12.5) = ceil(43.75) = 44. Empty
// text gives 25.
int64_t estimateRequiredCacheFrames(std::string_view input) {
    int64_t words = 0;
    bool inWord = false;
    for (char32_t c : text::scalars(input)) {
        const bool space = text::isWhitespace(c);
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    const double frames = std::ceil((static_cast<double>(words) * 0.5 + 2.0) * 12.5);
    return std::max<int64_t>(1, static_cast<int64_t>(frames));
}

// ! and ? always end a sentence. A period ends one unless the word before it is a listed
// abbreviation or a single uppercase letter (an initial), or the next grapheme is numeric, as in
// "3.5".
std::vector<std::string> splitSentences(std::string_view input, PocketTtsLanguage language) {
    const std::set<std::string>& list = language.isFrench() ? frenchAbbreviations() : abbreviations();
    // Only the word right before a period decides, so only that word is looked at: re-reading the whole sentence
    // so far at every period made a text full of abbreviations quadratic. A word longer than this many bytes is
    // neither an abbreviation nor a single letter, so the walk back stops there.
    constexpr size_t longestDecidingWord = 256;
    // Where the piece's text starts once leading spaces and tabs are trimmed; fixed until the piece ends.
    size_t pieceStart = std::string::npos;
    return splitPieces(input, [&](const std::string& current, const std::vector<std::string>& chars, size_t i) {
        const auto ends = [&](bool end) {
            // pieceStart is cleared whenever a piece ends, because the flush empties current and
            // the next piece trims differently.
            if (end) pieceStart = std::string::npos;
            return end;
        };
        const std::string& c = chars[i];
        if (c == "!" || c == "?") return ends(true);
        if (c != ".") return false;
        // The text ends with the period, so trimming only takes from the front.
        if (pieceStart == std::string::npos) pieceStart = current.size() - text::trimmedSpacesAndTabs(current).size();
        // The word: the last blank-separated piece of the trimmed text before the period.
        size_t end = current.size() - c.size();
        while (end > pieceStart && current[end - 1] == ' ') --end;
        // The walk back stops at a space, at the piece start, or once the word grows past
        // longestDecidingWord bytes. This keeps each period's cost bounded.
        size_t begin = end;
        while (begin > pieceStart && current[begin - 1] != ' ' && end - begin <= longestDecidingWord) --begin;
        // A word cut short by the length limit is not whole, so it is treated as an ordinary word
        // and the period ends the sentence.
        const bool whole = begin == pieceStart || current[begin - 1] == ' ';
        if (whole && end - begin <= longestDecidingWord) {
            const std::string word = current.substr(begin, end - begin);
            // Example: in "Dr. Smith", "Dr" lowercases to "dr", which is listed, so no break
            // happens there.
            if (list.count(text::lowercased(word))) return false;
            if (text::graphemes(word).size() == 1 && isUppercaseLetter(word)) return false;
        }
        // Also covers version-like text such as "v1.2": the digit after the period keeps the piece
        // going.
        if (i + 1 < chars.size() && isNumeric(chars[i + 1])) return false;
        return ends(true);
    });
}

// Each clause keeps its trailing mark. A comma between two digits, as in "1,000", does not split.
std::vector<std::string> splitAtClauseBoundaries(std::string_view input) {
    return splitPieces(input, [](const std::string&, const std::vector<std::string>& chars, size_t i) {
        if (!isClauseMark(chars[i])) return false;
        if (chars[i] == "," && i > 0 && i + 1 < chars.size() && isNumeric(chars[i - 1]) && isNumeric(chars[i + 1]))
            return false;
        return true;
    });
}

// Packs words greedily into groups that pass the budget. A single word that is too large on its
// own still gets a group to itself. Input with fewer than two words comes back unchanged, even
// when it does not fit.
std::vector<std::string> splitAtWordBoundaries(std::string_view input, const SentencePieceTokenizer& tokenizer,
                                               int64_t maxTokens, std::optional<int64_t> position,
                                               PocketTtsLanguage language) {
    const std::vector<std::string> words = splitAtBlanks(input);
    if (words.size() < 2) return {std::string(input)};
    const Budget budget{tokenizer, maxTokens, position, language};
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> group;
    for (const std::string& word : words) {
        std::vector<std::string> candidate = group;
        candidate.push_back(word);
        if (budget.fits(joinWords(candidate))) {
            group = std::move(candidate);
        } else if (!group.empty()) {
            groups.push_back(std::move(group));
            group = {word};
        } else {
            group.push_back(word);
        }
    }
    if (!group.empty()) groups.push_back(std::move(group));
    // A lone last word takes the previous group's last word when both groups still fit, so [a b
    // c][d] becomes [a b][c d]. Otherwise the groups are left as they were.
    if (groups.size() >= 2 && groups.back().size() == 1 && groups[groups.size() - 2].size() > 1) {
        std::vector<std::string> previous = groups[groups.size() - 2];
        std::vector<std::string> last = groups.back();
        last.insert(last.begin(), previous.back());
        previous.pop_back();
        if (budget.fits(joinWords(previous)) && budget.fits(joinWords(last))) {
            groups[groups.size() - 2] = std::move(previous);
            groups.back() = std::move(last);
        }
    }
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(joinWords(g));
    return out;
}

// Greedily joins clauses with spaces while they fit. A clause that cannot fit alone is cut at word
// boundaries, and its pieces are emitted directly.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                int64_t maxTokens, std::optional<int64_t> position,
                                                PocketTtsLanguage language) {
    const Budget budget{tokenizer, maxTokens, position, language};
    std::vector<std::string> out;
    std::string current;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (budget.fits(candidate)) {
            current = candidate;
            continue;
        }
        if (!current.empty()) out.push_back(current);
        if (budget.fits(clause)) {
            current = clause;
        } else {
            for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens, position, language))
                out.push_back(std::move(piece));
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(current);
    // Only an empty sentence leaves out empty; it comes back as given.
    if (out.empty()) out.push_back(std::string(sentence));
    return out;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view input, const SentencePieceTokenizer& tokenizer,
                                             int64_t maxTokens, std::optional<int64_t> preferredMaxTokens,
                                             std::optional<int64_t> position, PocketTtsLanguage language) {
    // The preferred size is capped at maxTokens. It governs the fast path and merging, while
    // splitting uses maxTokens.
    const int64_t preferred = preferredMaxTokens ? std::min(maxTokens, *preferredMaxTokens) : maxTokens;
    const Budget budget{tokenizer, maxTokens, position, language};
    const std::string c = clean(input, language);
    // Fast path: the raw cleaned token count must be within the preferred size and the normalised
    // text must fit the budget; the whole input is then one chunk.
    if (tokenCount(tokenizer, c) <= preferred && budget.fits(c)) return {TextChunk{c, false}};

    std::vector<TextChunk> chunks;
    for (const std::string& s : splitSentences(c, language)) {
        if (budget.fits(s)) {
            chunks.push_back({s, false});
            continue;
        }
        bool first = true;
        // The first piece of an oversized sentence is a sentence start, and later pieces are
        // mid-sentence. Normalisation then neither capitalises them nor adds a period.
        for (auto& piece : splitOversizedSentence(s, tokenizer, maxTokens, position, language)) {
            chunks.push_back({std::move(piece), !first});
            first = false;
        }
    }
    // Reached for empty or blank input, which splitSentences turns into no sentences.
    if (chunks.empty()) return {TextChunk{c, false}};

    // Merges neighbours only when both have the same isMidSentence flag. The joined raw text must
    // be within the preferred size, and its normalisation must fit maxTokens and the cache budget.
    // The merged chunk keeps the shared flag.
    std::vector<TextChunk> out;
    TextChunk current = chunks.front();
    for (size_t i = 1; i < chunks.size(); ++i) {
        const TextChunk& next = chunks[i];
        bool merged = false;
        if (current.isMidSentence == next.isMidSentence) {
            const std::string m = current.text + " " + next.text;
            if (tokenCount(tokenizer, m) <= preferred) {
                const std::string normalized = normalizeText(m, current.isMidSentence, language).text;
                const int64_t n = tokenCount(tokenizer, normalized);
                if (n <= maxTokens &&
                    (!position || n + *position + estimateRequiredCacheFrames(normalized) <= PocketTtsConstants::kvCacheMaxLen)) {
                    current.text = m;
                    merged = true;
                }
            }
        }
        if (!merged) {
            out.push_back(std::move(current));
            current = next;
        }
    }
    out.push_back(std::move(current));
    return out;
}

}  // namespace sonavex::PocketTtsSynthesizer
