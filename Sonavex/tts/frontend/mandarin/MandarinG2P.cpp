/*
 * Turns Mandarin text into the voice's phoneme string. `phonemize` cuts long input into pieces,
 * normalises numbers and collapses punctuation and whitespace in each. `phonemizeNormalized`
 * splits a piece into graphemes, and `segment` sorts them into punctuation, ASCII literals,
 * custom-lexicon hits, dictionary phrases and leftover runs, noting single characters with several
 * readings as polyphone targets. When a g2pW model is present, target segments are replaced by its
 * readings; each stretch of syllables between text segments is then erhua-merged, tone-sandhied
 * and spelled. Phonemizing only reads the dictionary, HMM, lexicon and model, so the value itself
 * is never changed.
 */
#include "Sonavex/tts/frontend/mandarin/MandarinG2P.hpp"

#include <algorithm>
#include <map>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/MandarinNumberNormalizer.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"

namespace sonavex {

using Syllable = MandarinPinyinNormalizer::Syllable;

namespace {

// An empty string gives 0, which `segment` treats as below 0x80 and so adds to the ASCII literal.
char32_t firstScalar(const std::string& character) {
    const auto s = platform::text::scalars(character);
    return s.empty() ? 0 : s[0];
}

// An empty string is not whitespace; a grapheme counts only when every scalar in it is whitespace.
bool isWhitespaceCharacter(const std::string& character) {
    const auto scalars = platform::text::scalars(character);
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), platform::text::isWhitespace);
}

}  // namespace

// The custom lexicon starts as a copy of the shared empty lexicon, so `longestMatch` finds nothing
// until `setCustomLexicon` is called.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)),
      customLexicon_(MandarinCustomLexicon::empty()) {}

// No HMM and no g2pW here: runs are looked up one character at a time, and polyphones keep their
// first dictionary reading.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

// True at the first scalar that falls in any listed range; empty text gives false.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (char32_t c : platform::text::scalars(text)) {
        if (c == 0x3007 || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
            (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F)) {
            return true;
        }
    }
    return false;
}

// Whitespace runs become one blank, and the ends are not trimmed; for example "  你好\t\n" gives "
// 你好 ". `phonemize` trims afterwards and reads the end blanks to place blanks between pieces.
std::string MandarinG2P::collapsedText(std::string_view text) {
    static const std::map<std::string, std::string, std::less<>> punctuation = {
        {"\uFF0C", ","}, {"\u3001", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"},
        {"\uFF1B", ";"}, {"\uFF1A", ":"}, {"\uFF08", "("}, {"\uFF09", ")"}, {"\uFF0F", "/"},
        {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
    };
    std::string out;
    bool previousWasWhitespace = false;
    // Works grapheme by grapheme, so a multi-scalar cluster is looked up in the table as one key.
    for (const auto& c : platform::text::graphemes(text)) {
        if (isWhitespaceCharacter(c)) {
            if (!previousWasWhitespace) out += ' ';
            previousWasWhitespace = true;
            continue;
        }
        previousWasWhitespace = false;
        if (auto found = punctuation.find(c); found != punctuation.end()) {
            out += found->second;
        } else {
            out += c;
        }
    }
    return out;
}

// Consecutive tokens of the same kind are grouped into one segment. For example, syllable,
// syllable, bopomofo, syllable gives a syllables segment of two, then a literal, then a syllables
// segment of one.
void MandarinG2P::emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens,
                                 std::vector<Segment>& segments) {
    using Kind = MandarinCustomLexicon::Token::Kind;
    std::vector<Syllable> syllables;
    std::string literal;
    std::optional<Kind> group;
    auto flush = [&] {
        if (group == Kind::syllable) {
            Segment s;
            s.kind = Segment::Kind::syllables;
            s.syllables = std::move(syllables);
            segments.push_back(std::move(s));
        } else if (group == Kind::bopomofo) {
            Segment s;
            s.kind = Segment::Kind::literal;
            s.text = std::move(literal);
            segments.push_back(std::move(s));
        }
        syllables.clear();
        literal.clear();
    };
    for (const auto& token : tokens) {
        // Flushes when the kind changes, so each segment holds tokens of only one kind.
        if (group && *group != token.kind) flush();
        group = token.kind;
        if (token.kind == Kind::syllable) syllables.push_back(token.syllable);
        else literal += token.text;
    }
    // With no tokens, `group` stays empty and this final flush pushes nothing.
    flush();
}

// Each character is tried in order: allowed punctuation, ASCII, the custom lexicon's longest
// match, then the longest dictionary phrase of at least two characters. A character that matches
// none of these joins the current run, which is resolved when any other branch fires and at the
// end.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    SegmentResult result;
    auto& segments = result.segments;
    std::string literal;
    std::vector<std::string> run;
    int64_t runStart = 0;
    const auto n = static_cast<int64_t>(chars.size());
    // The characters joined, with the byte offset of each one (and of the end).
    std::string allChars;
    // offsets[k] is the byte offset of chars[k], and offsets[n] is the total length; for two
    // 3-byte characters this gives {0, 3, 6}.
    std::vector<size_t> offsets;
    offsets.reserve(chars.size() + 1);
    for (const auto& c : chars) {
        offsets.push_back(allChars.size());
        allChars += c;
    }
    offsets.push_back(allChars.size());

    auto pinyinSegment = [](std::vector<std::string> readings, int64_t count) {
        Segment s;
        s.kind = Segment::Kind::pinyin;
        s.readings = std::move(readings);
        s.hanziCount = count;
        return s;
    };
    auto textSegment = [](Segment::Kind kind, std::string text) {
        Segment s;
        s.kind = kind;
        s.text = std::move(text);
        return s;
    };
    auto flushLiteral = [&] {
        if (!literal.empty()) segments.push_back(textSegment(Segment::Kind::literal, std::move(literal)));
        // Clearing after the move keeps `literal` empty, because a moved-from string has an
        // unspecified value.
        literal.clear();
    };
    auto flushRun = [&] {
        if (run.empty()) return;
        // The pending literal always precedes the run's characters in the text, so it is pushed
        // first to keep segment order.
        flushLiteral();
        std::vector<std::vector<std::string>> words;
        if (jiebaHmm_) {
            std::string joined;
            for (const auto& c : run) joined += c;
            for (const auto& word : jiebaHmm_->segment(joined)) words.push_back(platform::text::graphemes(word));
        } else {
            for (const auto& c : run) words.push_back({c});
        }
        int64_t offset = 0;
        for (const auto& word : words) {
            std::string joined;
            for (const auto& c : word) joined += c;
            // Only words of two or more characters are tried as phrases; a one-character word
            // always goes to the singles table.
            auto phrase = word.size() > 1 ? dict_.phrases().find(joined) : dict_.phrases().end();
            if (phrase != dict_.phrases().end()) {
                segments.push_back(pinyinSegment(phrase->second, static_cast<int64_t>(word.size())));
            } else {
                for (size_t j = 0; j < word.size(); ++j) {
                    const auto single = dict_.singles().find(static_cast<uint32_t>(firstScalar(word[j])));
                    if (single != dict_.singles().end() && !single->second.empty()) {
                        if (single->second.size() >= 2) {
                            // The target records the index this segment is about to take and the
                            // character's position in `chars`. For example, a run starting at 5
                            // whose second word begins at offset 2 gives charPos 8 for j = 1.
                            result.targets.push_back(
                                {static_cast<int64_t>(segments.size()), runStart + offset + static_cast<int64_t>(j)});
                        }
                        // The first reading is the default, and g2pW may later replace it.
                        segments.push_back(pinyinSegment({single->second.front()}, 1));
                    } else {
                        // A character with no reading passes through as literal text.
                        segments.push_back(textSegment(Segment::Kind::literal, word[j]));
                    }
                }
            }
            offset += static_cast<int64_t>(word.size());
        }
        run.clear();
    };

    int64_t i = 0;
    while (i < n) {
        const std::string& c = chars[static_cast<size_t>(i)];
        if (MandarinBopomofoMap::allowedPunctuation().count(c)) {
            flushRun();
            flushLiteral();
            segments.push_back(textSegment(Segment::Kind::punctuation, c));
            ++i;
            continue;
        }
        // ASCII characters gather into one literal, which also ends any run.
        if (firstScalar(c) < 0x80) {
            flushRun();
            literal += c;
            ++i;
            continue;
        }
        // The custom lexicon beats dictionary phrases; its match length is counted in characters,
        // so it advances `i` directly.
        if (auto hit = customLexicon_.longestMatch(chars, i)) {
            flushRun();
            flushLiteral();
            emitLexiconHit(hit->tokens, segments);
            i += hit->length;
            continue;
        }
        bool matched = false;
        if (n - i >= 2) {
            // The longest phrase the text starts with here that ends where a character ends, two or more long.
            const size_t start = offsets[static_cast<size_t>(i)];
            const auto lengths = dict_.phrasePrefixLengths(std::string_view(allChars).substr(start));
            for (auto length = lengths.rbegin(); length != lengths.rend() && !matched; ++length) {
                // A byte length counts only if it lands exactly on a character boundary. For
                // example, with offsets {0, 3, 6, 9} and i = 0, a length of 6 gives count 2, while
                // a length of 4 ends mid-character and is skipped.
                const auto end = std::lower_bound(offsets.begin() + i, offsets.end(), start + *length);
                const int64_t count = end - (offsets.begin() + i);
                if (end == offsets.end() || *end != start + *length || count < 2) continue;
                // The exact byte span is looked up again to fetch its readings before the phrase
                // is used.
                const auto found = dict_.phrases().find(allChars.substr(start, *length));
                if (found == dict_.phrases().end()) continue;
                flushRun();
                flushLiteral();
                segments.push_back(pinyinSegment(found->second, count));
                i += count;
                matched = true;
            }
        }
        if (matched) continue;
        // `runStart` turns run-relative offsets into positions in `chars` for polyphone targets.
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    // The trailing run flushes any literal before it; the second call emits ASCII text that
    // follows the last run.
    flushRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // A long text is phonemized a piece at a time (cut at sentence ends, else clause marks, else blanks), so the
    // characters, segments and syllables held at once stay bounded whatever the text's length. Every cut falls where
    // the whole text's syllables break off anyway; the one thing a piece loses is the whitespace at its ends, which
    // the whole text reads as one blank between its neighbours: that blank is put back where two pieces meet.
    std::string output;
    bool anyText = false;
    bool blankSinceText = false;  // whitespace after the last piece that had text
    for (const std::string_view piece : ttstext::splitLongText(text, maxPieceBytes)) {
        const std::string collapsed = collapsedText(MandarinNumberNormalizer::normalize(piece));
        const std::string normalized = platform::text::trimmedWhitespace(collapsed);
        if (normalized.empty()) {
            // A whitespace-only piece emits nothing but remembers the blank, so the next text
            // piece is separated.
            blankSinceText = blankSinceText || !collapsed.empty();
            continue;
        }
        // A blank goes between text pieces when the previous one ended in whitespace, a blank
        // piece came between them, or this piece begins with whitespace; for example "你好 " then
        // "世界" are joined with one blank.
        if (anyText && (blankSinceText || collapsed.front() == ' ')) output += ' ';
        anyText = true;
        output += phonemizeNormalized(normalized);
        blankSinceText = collapsed.back() == ' ';
    }
    // No piece had any non-whitespace text, which covers empty input.
    if (!anyText) throw VudiriDarError::inputProcessingFailed("(empty input)");
    // There was text, but every piece phonemized to nothing, for example when all syllables were
    // dropped.
    if (output.empty()) {
        throw VudiriDarError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    platform::text::excerpt(text) + "'");
    }
    return output;
}

std::string MandarinG2P::phonemizeNormalized(const std::string& normalized) const {
    const auto chars = platform::text::graphemes(normalized);
    SegmentResult segmented = segment(chars);
    auto& segments = segmented.segments;

    // The model is consulted only when it exists and the segmentation found at least one
    // polyphone.
    if (g2pw_ && !segmented.targets.empty()) {
        std::vector<int64_t> positions;
        positions.reserve(segmented.targets.size());
        for (const auto& t : segmented.targets) positions.push_back(t.charPos);
        try {
            const auto chosen = g2pw_->disambiguate(chars, positions);
            for (const auto& t : segmented.targets) {
                auto found = chosen.find(t.charPos);
                // Positions the model left out keep their default reading.
                if (found == chosen.end()) continue;
                Segment s;
                s.kind = Segment::Kind::bopomofoOverride;
                s.text = MandarinPolyphoneCatalog::toneDigitForm(found->second);
                // An override is emitted as text, so it also ends the pending syllable stretch and
                // is not put through erhua or sandhi.
                segments[static_cast<size_t>(t.segmentIdx)] = std::move(s);
            }
        } catch (const std::exception& error) {
            logger_.warning("g2pW disambiguation failed: " + platform::describe(error));
        }
    }

    std::string output;
    std::vector<Syllable> pending;
    auto flush = [&] {
        if (pending.empty()) return;
        // Erhua runs before sandhi, over the whole contiguous stretch, since both depend on
        // neighbouring syllables.
        MandarinErhua::merge(pending);
        MandarinToneSandhi::apply(pending);
        for (const auto& s : pending) {
            if (auto spelled = MandarinBopomofoMap::encode(s.base, s.tone, s.erhua)) {
                output += *spelled;
            } else {
                // A syllable with no spelling is logged and skipped rather than failing the text.
                logger_.warning("Mandarin G2P dropped untranslatable syllable '" + s.base + std::to_string(s.tone) + "'");
            }
        }
        pending.clear();
    };
    for (const auto& s : segments) {
        switch (s.kind) {
            case Segment::Kind::pinyin:
                for (const auto& reading : s.readings) pending.push_back(MandarinPinyinNormalizer::normalize(reading));
                break;
            case Segment::Kind::syllables:
                pending.insert(pending.end(), s.syllables.begin(), s.syllables.end());
                break;
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
            case Segment::Kind::bopomofoOverride:
                flush();
                output += s.text;
                break;
        }
    }
    flush();
    return output;
}

}  // namespace sonavex
