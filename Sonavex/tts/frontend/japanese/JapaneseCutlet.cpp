/*
 * Turns Japanese text into a phoneme string for synthesis. phonemize first normalises the text: a
 * tilde before a digit reads as "から", small katakana extensions become full size, NFKC is applied,
 * and ASCII digit runs are read aloud in hiragana. It then tokenises the text into morphemes and
 * converts each reading to hiragana. Next it merges runs of same-type morphemes that spell a
 * dictionary word and maps each group through the kana table with context rules. Last it tidies
 * spaces around brackets, punctuation and the glottal stop. JapaneseNumberReader supplies the
 * spoken digit readings that normalize inserts.
 */
#include "Sonavex/tts/frontend/japanese/JapaneseCutlet.hpp"

#include <algorithm>
#include <array>

#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"

namespace sonavex {

namespace {

namespace text = platform::text;

using Table = std::unordered_map<std::string, std::string>;

// Built once on the first call, with thread-safe static initialisation. The views that lookup()
// returns point into it and stay valid for the rest of the program.
const Table& table() {
    static const Table t = {
#include "Sonavex/tts/frontend/japanese/JapaneseKanaTable.inc"
    };
    return t;
}

std::optional<std::string_view> lookup(std::string_view key) {
    const Table& t = table();
    // The map is keyed by std::string, so the key is copied to search it.
    auto it = t.find(std::string(key));
    if (it == t.end()) return std::nullopt;
    return std::string_view(it->second);
}

bool isOneOf(std::string_view c, std::initializer_list<std::string_view> set) {
    for (auto s : set) {
        if (c == s) return true;
    }
    return false;
}

// The small hiragana that attach to the kana before them. Small っ is not in this set;
// singleMapping handles it apart.
bool isSutegana(std::string_view c) { return isOneOf(c, {"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"}); }

// Small katakana phonetic extensions U+31F0...U+31FF to their full-size katakana.
std::optional<std::string> fullSizeKatakana(std::string_view c) {
    static const std::array<const char*, 16> full = {"ク", "シ", "ス", "ト", "ヌ", "ハ", "ヒ", "フ",
                                                     "ヘ", "ホ", "ム", "ラ", "リ", "ル", "レ", "ロ"};
    const auto s = text::scalars(c);
    // The 16 code points map by their offset, so U+31F0 gives index 0, "ク", and U+31FF gives index
    // 15, "ロ".
    if (s.size() == 1 && s[0] >= 0x31F0 && s[0] <= 0x31FF) return std::string(full[s[0] - 0x31F0]);
    return std::nullopt;
}

bool isAsciiDigit(std::string_view c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }

// A character made of ASCII only: one scalar below U+0080, or CR LF.
bool isAsciiCharacter(std::string_view c) {
    // "\r\n" forms a single grapheme cluster, so it is accepted alongside the single-byte case.
    return (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80) || c == "\r\n";
}

std::string dropLastCharacter(std::string_view s) {
    const auto bounds = text::graphemeBoundaries(s);
    // Fewer than two boundaries means an empty text, which is returned as it is.
    if (bounds.size() < 2) return std::string(s);
    return std::string(s.substr(0, bounds[bounds.size() - 2]));
}

std::string firstCharacter(std::string_view s) {
    const auto bounds = text::graphemeBoundaries(s);
    // bounds[1] is the end of the first cluster; an empty text gives an empty result.
    if (bounds.size() < 2) return {};
    return std::string(s.substr(0, bounds[1]));
}

bool isOpeningMark(const std::string& surface, const std::string& converted) {
    // Japanese and guillemet quotes are matched on the original surface, ASCII brackets on the
    // converted text.
    return isOneOf(surface, {"「", "『", "«"}) || isOneOf(converted, {"(", "["});
}

bool isClosingMark(const std::string& surface, const std::string& converted) {
    return isOneOf(surface, {"」", "』", "»"}) || isOneOf(converted, {"]", ")", ".", ",", "?", "!", ":"});
}

}  // namespace

namespace JapaneseCutlet {

const std::unordered_map<std::string, std::string>& kanaTable() { return table(); }

bool isDecimalDigit(std::string_view character) {
    const auto s = text::scalars(character);
    // Accepts one scalar that is a decimal digit in any script, such as fullwidth "３", unlike
    // isAsciiDigit.
    return s.size() == 1 && text::isDecimalDigit(s[0]);
}

std::string katakanaToHiragana(std::string_view input) {
    auto s = text::scalars(input);
    for (auto& c : s) {
        // Shifts katakana ァ (U+30A1) through ヶ (U+30F6) down by 0x60 into the hiragana block, so カ
        // (U+30AB) becomes か (U+304B). The long mark ー (U+30FC) lies outside the range and stays.
        if (c >= 0x30A1 && c <= 0x30F6) c -= 0x60;
    }
    return text::fromScalars(s);
}

std::string foldingHalfWidthForms(std::string_view input) {
    const auto s = text::scalars(input);
    std::string out;
    std::vector<char32_t> pending;
    const auto flush = [&] {
        if (pending.empty()) return;
        out += text::nfkc(text::fromScalars(pending));
        pending.clear();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        // Half-width katakana are gathered into a run and NFKC-normalised together, so that a
        // half-width voicing mark merges with the kana before it: ｶﾞ becomes ガ.
        if (c >= 0xFF61 && c <= 0xFF9F) {
            pending.push_back(c);
        } else if (c == 0xFF5E && i + 1 < s.size() && text::isDecimalDigit(s[i + 1])) {
            flush();
            out += "〜";
        } else {
            flush();
            out += text::fromScalar(c);
        }
    }
    flush();
    return out;
}

std::string normalize(std::string_view input) {
    const auto chars = text::graphemes(input);
    std::string first;
    for (size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        // A wave dash or fullwidth tilde before a digit reads as "から", so "5〜10" becomes "5から10"
        // before the numbers are read.
        if ((c == "〜" || c == "～") && i + 1 < chars.size() && isDecimalDigit(chars[i + 1])) {
            first += "から";
        } else if (auto full = fullSizeKatakana(c)) {
            first += *full;
        } else {
            first += c;
        }
    }
    std::string out;
    std::string digits;
    const auto flush = [&] {
        if (digits.empty()) return;
        // A space goes before each digit reading to set it apart from the text before it.
        out += ' ';
        out += JapaneseNumberReader::hiragana(digits);
        digits.clear();
    };
    // NFKC runs before the digit pass, so fullwidth digits become ASCII and join runs. "１２"
    // becomes "12" and then " じゅうに".
    for (const std::string& c : text::graphemes(text::nfkc(first))) {
        if (isAsciiDigit(c)) {
            digits += c;
        } else {
            flush();
            out += c;
        }
    }
    flush();
    return out;
}

// The two arrays are index-aligned, so か at index 0 gives が at index 0. Any other kana has no
// voiced form here.
std::optional<std::string> addDakuten(std::string_view kana) {
    static const std::array<const char*, 20> plain = {"か", "き", "く", "け", "こ", "さ", "し", "す", "せ", "そ",
                                                      "た", "ち", "つ", "て", "と", "は", "ひ", "ふ", "へ", "ほ"};
    static const std::array<const char*, 20> voiced = {"が", "ぎ", "ぐ", "げ", "ご", "ざ", "じ", "ず", "ぜ", "ぞ",
                                                       "だ", "ぢ", "づ", "で", "ど", "ば", "び", "ぶ", "べ", "ぼ"};
    for (size_t i = 0; i < plain.size(); ++i) {
        if (kana == plain[i]) return std::string(voiced[i]);
    }
    return std::nullopt;
}

std::string singleMapping(std::optional<std::string_view> previous, std::string_view current,
                          std::optional<std::string_view> next) {
    // An absent position or an unknown key reads as an empty string.
    const auto value = [](std::optional<std::string_view> key) -> std::string {
        if (!key) return {};
        auto v = lookup(*key);
        return v ? std::string(*v) : std::string();
    };
    // 1. Iteration marks.
    if (current == "ゝ" || current == "ヽ") return value(previous);
    if (current == "ゞ" || current == "ヾ") {
        if (!previous) return {};
        auto voiced = addDakuten(*previous);
        // Voices the previous kana first, so ゞ after か reads as the table value of が.
        return voiced ? value(std::string_view(*voiced)) : std::string();
    }
    // These marks produce no reading of their own here.
    if (current == "々" || current == "〃") return {};
    // 2. The pair ending here.
    if (previous) {
        // A two-character key in the table wins over every single-character rule below.
        if (auto v = lookup(std::string(*previous) + std::string(current))) return std::string(*v);
    }
    // 3. The pair starting here is produced at the next character.
    if (next && lookup(std::string(current) + std::string(*next))) return {};
    // 4. A small kana follows.
    if (next && isSutegana(*next)) {
        if (current == "っ") return {};
        // The current reading loses its last character, and the small kana's reading is appended
        // after it. A small っ before a small kana gives nothing.
        return dropLastCharacter(value(current)) + value(*next);
    }
    // 5.-7.
    if (isSutegana(current)) return {};
    if (current == "ー") return "ː";
    if (current == "っ") return "ʔ";
    // 8. The moraic nasal assimilates to what follows.
    if (current == "ん") {
        const std::string v = value(next);
        if (v.empty()) return "ɴ";
        const std::string f = firstCharacter(v);
        if (f == "m" || f == "p" || f == "b") return "m";
        if (f == "k" || f == "ɡ") return "ŋ";
        // These readings are matched by prefix rather than by the first cluster.
        if (v.starts_with("ɲ") || v.starts_with("ʨ") || v.starts_with("ʥ")) return "ɲ";
        if (f == "n" || f == "t" || f == "d" || f == "ɾ" || f == "z") return "n";
        return "ɴ";
    }
    return value(current);
}

std::string romajiWord(const Word& word) {
    const auto chars = text::graphemes(word.surface);
    bool ascii = true;
    for (const auto& c : chars) ascii = ascii && isAsciiCharacter(c);
    // A surface made only of ASCII passes through unchanged.
    if (ascii) return word.surface;
    // Type 3 maps the surface one character at a time and keeps characters that have no entry.
    // Type 6 maps the hiragana reading with context, and any other type yields nothing.
    if (word.charType == 3) {
        std::string out;
        for (const auto& c : chars) {
            auto v = lookup(c);
            out += v ? std::string(*v) : c;
        }
        return out;
    }
    if (word.charType != 6) return {};
    const auto hira = text::graphemes(word.hira);
    std::string out;
    for (size_t i = 0; i < hira.size(); ++i) {
        std::optional<std::string_view> previous, next;
        if (i > 0) previous = hira[i - 1];
        if (i + 1 < hira.size()) next = hira[i + 1];
        // Context never crosses word boundaries: the first kana has no previous and the last has
        // no next.
        out += singleMapping(previous, hira[i], next);
    }
    return out;
}

std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordList& dictionaryWords) {
    size_t longestWord = 0;
    // The longest dictionary entry in bytes bounds how far a join can grow.
    for (const auto& w : dictionaryWords) longestWord = std::max(longestWord, w.size());
    std::vector<Word> groups;
    size_t i = 0;
    size_t runEnd = 0;  // the end of the run of words of one character type that holds i (found once per run)
    while (i < words.size()) {
        // The run is found again only when i has left it, so each run is scanned once. The bound j
        // keeps merges within one character type.
        if (i >= runEnd || words[i].charType != words[runEnd - 1].charType) {
            runEnd = i + 1;
            while (runEnd < words.size() && words[runEnd].charType == words[i].charType) ++runEnd;
        }
        const size_t j = runEnd;
        // The longest run of words from i that joins to a dictionary word, found by growing the join and stopping
        // once it is longer than every dictionary word (trying every length from the longest down, each joined
        // afresh, was cubic in the length of a run of words of one type).
        size_t take = 1;
        if (!dictionaryWords.empty()) {
            std::string joined;
            for (size_t length = 1; length <= j - i; ++length) {
                joined += words[i + length - 1].surface;
                // Joins only grow, so once the join is longer than every entry, no longer length
                // can match.
                if (joined.size() > longestWord) break;
                // take keeps the longest length found so far. With surfaces "a", "b", "c", where
                // "ab" is a dictionary word but "abc" is not, take ends at 2. With no match it
                // stays 1.
                if (dictionaryWords.count(joined)) take = length;
            }
        }
        // The group takes the first word's type, which the whole run shares.
        Word group{"", "", words[i].charType};
        for (size_t k = i; k < i + take; ++k) {
            group.surface += words[k].surface;
            group.hira += words[k].hira;
        }
        groups.push_back(std::move(group));
        i += take;
    }

    std::vector<Token> tokens;
    tokens.reserve(groups.size());
    for (const Word& g : groups) {
        Token t{romajiWord(g), false};
        // An opening mark gets a space before it, set on the previous token, and none after it. A
        // closing mark gets the reverse.
        if (isOpeningMark(g.surface, t.surface)) {
            if (!tokens.empty()) tokens.back().space = true;
            t.space = false;
        } else if (isClosingMark(g.surface, t.surface)) {
            if (!tokens.empty()) tokens.back().space = false;
            t.space = true;
        } else {
            // Other tokens are followed by a space, unless the token is itself a single space.
            t.space = t.surface != " ";
        }
        tokens.push_back(std::move(t));
    }
    for (Token& t : tokens) {
        std::string cleaned;
        size_t at = 0, found;
        // Every "っ" still present in a token's surface is deleted.
        while ((found = t.surface.find("っ", at)) != std::string::npos) {
            cleaned.append(t.surface, at, found - at);
            at = found + std::string_view("っ").size();
        }
        cleaned.append(t.surface, at, std::string::npos);
        t.surface = std::move(cleaned);
    }
    return tokens;
}

std::string removingSpacesAroundGlottalStop(std::string_view input) {
    const auto chars = text::graphemes(input);
    // A space before ʔ is kept when it follows one of these marks.
    static constexpr std::array<std::string_view, 11> marks = {"!", "\"", ",", ".", ":", ";",
                                                               "?", "»", "—", "…", "”"};
    std::string out;
    for (size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (c == " ") {
            const bool beforeStop = i + 1 < chars.size() && chars[i + 1] == "ʔ";
            const bool afterStop = i > 0 && chars[i - 1] == "ʔ";
            // A space before ʔ is dropped unless it opens the text or follows a listed mark, so "a
            // ʔb" becomes "aʔb" while ", ʔ" keeps its space. A space both after and before a ʔ is
            // judged by this branch.
            if (beforeStop) {
                bool afterMark = false;
                for (auto m : marks) afterMark = afterMark || (i > 0 && chars[i - 1] == m);
                if (i != 0 && !afterMark) continue;
            } else if (afterStop) {
                const bool quoted = i + 1 < chars.size() && isOneOf(chars[i + 1], {"\"", "«", "“"});
                // A space after ʔ is kept only when an opening quote comes next.
                if (!quoted) continue;
            }
        }
        out += c;
    }
    return out;
}

std::string phonemize(std::string_view input, const JapaneseTokenizer& tokenizer, const WordList& words) {
    // Empty input returns at once, without running the tokenizer.
    if (input.empty()) return {};
    const std::vector<JapaneseTokenizer::Word> morphemes = tokenizer.tokenize(normalize(input));
    std::vector<Word> converted;
    converted.reserve(morphemes.size());
    for (const auto& m : morphemes) {
        // The pronunciation is preferred, then the kana reading, then the surface itself.
        const std::string& reading = !m.pron.empty() ? m.pron : !m.kana.empty() ? m.kana : m.surface;
        // Unknown morphemes keep their type unless it is 7. Every other morpheme is given type 6,
        // so its reading goes through the kana mapping.
        const int64_t type = m.isUnknown && m.charType != 7 ? m.charType : 6;
        converted.push_back(Word{m.surface, katakanaToHiragana(reading), type});
    }
    std::string joined;
    for (const Token& t : romajiTokens(converted, words)) {
        joined += t.surface;
        if (t.space) joined += ' ';
    }
    std::string spaced;
    size_t at = 0;
    // Splits on single spaces, drops empty pieces and joins with one space, removing doubled,
    // leading and trailing spaces.
    while (at < joined.size()) {
        const size_t space = joined.find(' ', at);
        const size_t end = space == std::string::npos ? joined.size() : space;
        if (end > at) {
            if (!spaced.empty()) spaced += ' ';
            spaced.append(joined, at, end - at);
        }
        at = end + 1;
    }
    std::string bracketed;
    // Scanning byte by byte is enough here, since the bytes of ASCII parentheses never occur
    // inside a multi-byte UTF-8 sequence.
    for (char c : spaced) {
        if (c == '(') {
            bracketed += "«";
        } else if (c == ')') {
            bracketed += "»";
        } else {
            bracketed += c;
        }
    }
    return removingSpacesAroundGlottalStop(bracketed);
}

}  // namespace JapaneseCutlet

namespace JapaneseNumberReader {

namespace {

const std::unordered_map<std::string, std::string>& numberTable() {
    // "01000" is the reading of a leading 1 in the thousands place inside a larger number; "1000"
    // is the reading when it stands alone.
    static const std::unordered_map<std::string, std::string> t = {
        {".", "てん"},       {"0", "ゼロ"},       {"1", "いち"},         {"2", "に"},
        {"3", "さん"},       {"4", "よん"},       {"5", "ご"},           {"6", "ろく"},
        {"7", "なな"},       {"8", "はち"},       {"9", "きゅう"},       {"10", "じゅう"},
        {"100", "ひゃく"},   {"1000", "せん"},    {"10000", "まん"},     {"100000000", "おく"},
        {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
        {"8000", "はっせん"}, {"01000", "いっせん"},
    };
    return t;
}

std::string value(std::string_view key) {
    const auto& t = numberTable();
    auto it = t.find(std::string(key));
    return it == t.end() ? std::string() : it->second;
}

std::string_view stripLeadingZeros(std::string_view d) {
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    return d;
}

std::string one(std::string_view d) { return value(d.substr(0, 1)); }

// "05" gives ご, "10" gives じゅう, "15" gives じゅうご, "20" gives にじゅう and "47" gives よんじゅうなな.
std::string two(std::string_view d) {
    const char a = d[0], b = d[1];
    if (a == '0') return one(d.substr(1));
    if (d == "10") return value("10");
    if (a == '1') return value("10") + one(d.substr(1));
    if (b == '0') return one(d) + value("10");
    return one(d) + value("10") + one(d.substr(1));
}

std::string three(std::string_view d) {
    std::string head;
    // The first digit is never '0' at any caller. 1, 3, 6 and 8 have irregular hundreds, so "305"
    // gives さんびゃく + ご.
    switch (d[0]) {
        case '1': head = value("100"); break;
        case '3': head = value("300"); break;
        case '6': head = value("600"); break;
        case '8': head = value("800"); break;
        default: head = one(d) + value("100");
    }
    if (d[1] == '0' && d[2] == '0') return head;
    if (d[1] == '0') return head + one(d.substr(2));
    return head + two(d.substr(1));
}

std::string four(std::string_view d, bool standalone) {
    // An all-zero group reads as nothing, so "10000" reads いちまん alone.
    if (d == "0000") return {};
    // A group with leading zeros reads only its remaining digits: "0050" gives ごじゅう.
    if (d[0] == '0') {
        const std::string_view rest = stripLeadingZeros(d);
        if (rest.size() == 3) return three(rest);
        if (rest.size() == 2) return two(rest);
        return one(rest);
    }
    std::string head;
    switch (d[0]) {
        // "1000" alone is せん. Inside a larger number it is いっせん, so "11000" reads いちまんいっせん.
        case '1': head = standalone ? value("1000") : value("01000"); break;
        case '3': head = value("3000"); break;
        case '8': head = value("8000"); break;
        default: head = one(d) + value("1000");
    }
    if (d.substr(1) == "000") return head;
    // "1005" gives せん + two("05"), which is せんご.
    if (d[1] == '0') return head + two(d.substr(2));
    return head + three(d.substr(1));
}

std::string longNumber(std::string_view d) {
    // d has 5 to 9 digits. The last four form the tail, and the head holds up to five.
    const std::string_view head = d.substr(0, d.size() - 4);
    const std::string_view tail = d.substr(d.size() - 4);
    std::string out;
    switch (head.size()) {
        case 1: out = one(head) + value("10000"); break;
        case 2: out = two(head) + value("10000"); break;
        case 3: out = three(head) + value("10000"); break;
        case 4: out = four(head, false) + value("10000"); break;
        // A nine-digit number puts its first digit before おく and the next four before まん.
        default: {
            const std::string_view man = head.substr(1);
            out = one(head) + value("100000000") + four(man, false);
            // An empty man group gets no まん, so "100000000" reads いちおく.
            if (man != "0000") out += value("10000");
        }
    }
    return out + four(tail, false);
}

}  // namespace

std::string hiragana(std::string_view input) {
    std::string digits;
    for (char c : input) {
        // Commas are dropped as thousands separators: "1,000" reads as "1000".
        if (c != ',') digits += c;
    }
    if (digits.empty()) return {};
    std::string out;
    // More than nine digits are read one digit at a time, so each 0 becomes ゼロ.
    if (digits.size() > 9) {
        for (char c : digits) out += value(std::string_view(&c, 1));
    } else {
        // Leading zeros are stripped: "007" reads as "7".
        const std::string_view d = stripLeadingZeros(digits);
        switch (d.size()) {
            case 1: out = one(d); break;
            case 2: out = two(d); break;
            case 3: out = three(d); break;
            case 4: out = four(d, true); break;
            default: out = longNumber(d);
        }
    }
    std::string cleaned;
    for (char c : out) {
        if (c != ' ') cleaned += c;
    }
    return cleaned;
}

}  // namespace JapaneseNumberReader

}  // namespace sonavex
