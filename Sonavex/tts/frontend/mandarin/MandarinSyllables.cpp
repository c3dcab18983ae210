/*
 * Turns pinyin syllables into a base spelling and tone, encodes bases as bopomofo strings, and
 * rewrites syllable sequences for erhua and tone sandhi. normalize and parseDigitForm produce the
 * Syllable values that the other routines consume: lowercase base letters with ü written as v, and
 * tone 1 to 5, with 5 when no mark is present. encode maps one base to initial and final symbols
 * plus a tone digit, merge folds er syllables into the syllable before them, and the two sandhi
 * routines change tones in place, the POS variant using word ranges and tags to limit where each
 * rule applies.
 */
#include "Sonavex/tts/frontend/mandarin/MandarinSyllables.hpp"

#include <stdexcept>
#include <unordered_map>

#include "Platform/text/Unicode.hpp"

namespace sonavex {

using MandarinPinyinNormalizer::Syllable;

namespace MandarinPinyinNormalizer {

namespace {

// A tone of 0 marks a letter with no tone of its own (ü), which changes the letter but keeps the
// tone found so far.
struct Mark {
    char plain;
    int64_t tone;
};

const std::unordered_map<char32_t, Mark>& toneMarks() {
    static const std::unordered_map<char32_t, Mark> table = {
        {U'\u0101', {'a', 1}}, {U'\u00E1', {'a', 2}}, {U'\u01CE', {'a', 3}}, {U'\u00E0', {'a', 4}},
        {U'\u0113', {'e', 1}}, {U'\u00E9', {'e', 2}}, {U'\u011B', {'e', 3}}, {U'\u00E8', {'e', 4}},
        {U'\u012B', {'i', 1}}, {U'\u00ED', {'i', 2}}, {U'\u01D0', {'i', 3}}, {U'\u00EC', {'i', 4}},
        {U'\u014D', {'o', 1}}, {U'\u00F3', {'o', 2}}, {U'\u01D2', {'o', 3}}, {U'\u00F2', {'o', 4}},
        {U'\u016B', {'u', 1}}, {U'\u00FA', {'u', 2}}, {U'\u01D4', {'u', 3}}, {U'\u00F9', {'u', 4}},
        {U'\u01D6', {'v', 1}}, {U'\u01D8', {'v', 2}}, {U'\u01DA', {'v', 3}}, {U'\u01DC', {'v', 4}},
        {U'\u00FC', {'v', 0}}, {U'\u0144', {'n', 2}}, {U'\u0148', {'n', 3}}, {U'\u01F9', {'n', 4}},
        {U'\u1E3F', {'m', 2}},
    };
    return table;
}

}  // namespace

Syllable normalize(std::string_view pinyin) {
    // Tone 5 stays unless a marked letter appears, and each mark overwrites it, so the last one
    // wins: zhōng gives zhong with tone 1, lü gives lv with tone 5.
    Syllable out{"", 5, false};
    for (const auto& character : platform::text::graphemes(pinyin)) {
        // A decomposed marked letter (u + U+0308) is the same character as its precomposed form.
        const auto scalars = platform::text::scalars(platform::text::nfc(character));
        if (scalars.size() == 1) {
            auto found = toneMarks().find(scalars[0]);
            if (found != toneMarks().end()) {
                out.base += found->second.plain;
                if (found->second.tone != 0) out.tone = found->second.tone;
                continue;
            }
        }
        out.base += character;
    }
    return out;
}

std::optional<Syllable> parseDigitForm(std::string_view pinyin) {
    auto characters = platform::text::graphemes(pinyin);
    if (characters.empty()) return std::nullopt;
    const std::string last = characters.back();
    // The last grapheme must be one ASCII digit from 1 to 5: Lü4 gives base lv with tone 4, while
    // a lone digit fails because nothing precedes it.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    characters.pop_back();
    std::string rest;
    for (const auto& c : characters) rest += c;
    // Lowercasing, then NFC, lets upper-case letters and decomposed ü pass the checks below.
    rest = platform::text::nfc(platform::text::lowercased(rest));
    if (rest.empty()) return std::nullopt;
    std::string base;
    for (const auto& c : platform::text::graphemes(rest)) {
        if (c == "\u00FC") {
            base += 'v';
        } else if (c.size() == 1 && c[0] >= 'a' && c[0] <= 'z') {
            base += c;
        } else {
            return std::nullopt;
        }
    }
    return Syllable{base, last[0] - '0', false};
}

}  // namespace MandarinPinyinNormalizer

namespace MandarinBopomofoMap {

const std::map<std::string, std::string>& initialMap() {
    static const std::map<std::string, std::string> table = {
        {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return table;
}

const std::map<std::string, std::string>& finalMap() {
    static const std::map<std::string, std::string> table = {
        {"a", "ㄚ"}, {"o", "ㄛ"}, {"e", "ㄜ"}, {"ie", "ㄝ"}, {"ai", "ㄞ"}, {"ei", "ㄟ"}, {"ao", "ㄠ"},
        {"ou", "ㄡ"}, {"an", "ㄢ"}, {"en", "ㄣ"}, {"ang", "ㄤ"}, {"eng", "ㄥ"}, {"er", "ㄦ"}, {"i", "ㄧ"},
        {"u", "ㄨ"}, {"v", "ㄩ"}, {"ii", "ㄭ"}, {"iii", "十"}, {"ve", "月"}, {"ia", "压"}, {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"}, {"in", "阴"}, {"ing", "应"}, {"iong", "用"}, {"iou", "又"},
        {"ong", "中"}, {"ua", "穵"}, {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"},
        {"uen", "文"}, {"ueng", "瓮"}, {"uo", "我"}, {"van", "元"}, {"vn", "云"},
    };
    return table;
}

const std::set<std::string>& allowedPunctuation() {
    static const std::set<std::string> set = {";", ":", ",", ".", "!", "?", "/", "\u2014",
                                              "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

std::optional<std::string> encode(std::string_view syllable, int64_t tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    // Syllables spelled with y or w are first rewritten as their zero-initial finals, so yue is
    // treated as ve and yu as v.
    static const std::map<std::string, std::string, std::less<>> whole = {
        {"yi", "i"},     {"ya", "ia"},   {"ye", "ie"},     {"yao", "iao"},   {"you", "iou"}, {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},    {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"}, {"wei", "uei"},   {"wan", "uan"},   {"wen", "uen"}, {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},   {"yue", "ve"},    {"yuan", "van"},  {"yun", "vn"},
    };
    std::string text(syllable);
    if (auto found = whole.find(text); found != whole.end()) text = found->second;

    // Two-letter initials are tried first so that zhi takes zh rather than z; a syllable with no
    // listed initial is all final.
    static const char* const initialOrder[] = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                               "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    std::string initial;
    for (const char* candidate : initialOrder) {
        if (text.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final = text.substr(initial.size());
    // A plain i after z, c, s or after zh, ch, sh, r selects the separate finals ii and iii: shi
    // with tone 4 becomes ㄕ十4.
    if (final == "i") {
        if (initial == "z" || initial == "c" || initial == "s") final = "ii";
        if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final = "iii";
    }
    // After j, q or x a written u is ü, so ju is encoded as jv.
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with("u")) final[0] = 'v';

    std::string out;
    if (!initial.empty()) {
        // ui, un and iu are expanded to their full finals only when an initial is present.
        if (final == "ui") final = "uei";
        else if (final == "un") final = "uen";
        else if (final == "iu") final = "iou";
        out += initialMap().at(initial);
    }
    if (!final.empty()) {
        auto found = finalMap().find(final);
        // A final missing from finalMap makes the whole syllable unencodable; tones outside 1 to 5
        // add no digit.
        if (found == finalMap().end()) return std::nullopt;
        out += found->second;
    }
    if (erhua) out += finalMap().at("er");
    if (tone >= 1 && tone <= 5) out += char('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace MandarinBopomofoMap

namespace MandarinErhua {

void merge(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // Scans right to left, so erasing an element never shifts a position still to be checked.
    for (size_t i = syllables.size() - 1; i >= 1;) {
        Syllable& previous = syllables[i - 1];
        // An er following a non-empty syllable other than er folds into it: hua, er, na, er
        // becomes hua and na with erhua set on both, while er, er stays unchanged.
        if (syllables[i].base == "er" && !previous.base.empty() && previous.base != "er") {
            previous.erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
            // The kept syllable at i − 1 cannot be er, so the scan jumps to i − 2; the break keeps
            // the unsigned index from going below zero.
            if (i < 2) break;
            i -= 2;
        } else {
            --i;
        }
    }
}

}  // namespace MandarinErhua

namespace {

// yi before a tone: 1, 2, 3 → 4; 4 → 2; anything else unchanged.
void yiSandhi(Syllable& yi, int64_t nextTone) {
    if (nextTone == 1 || nextTone == 2 || nextTone == 3) yi.tone = 4;
    else if (nextTone == 4) yi.tone = 2;
}

// Every run of k ≥ 2 third tones in [begin, end): the first k − 1 become second tone.
void thirdToneRuns(std::vector<Syllable>& s, size_t begin, size_t end) {
    size_t i = begin;
    while (i < end) {
        if (s[i].tone != 3) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < end && s[j].tone == 3) ++j;
        for (size_t k = i; k + 1 < j; ++k) s[k].tone = 2;
        i = j;
    }
}

}  // namespace

namespace MandarinToneSandhi {

void apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (size_t i = 1; i < syllables.size(); ++i) {
        Syllable& p = syllables[i - 1];
        const Syllable& n = syllables[i];
        // The loop changes only the earlier syllable of each pair, so each rule sees the next
        // syllable's tone before that syllable's own rule runs.
        if (p.base == "bu" && p.tone == 4 && n.tone == 4) {
            p.tone = 2;
        } else if (p.base == "yi" && p.tone == 1) {
            yiSandhi(p, n.tone);
        }
    }
    // Third-tone runs are resolved after the bu and yi changes, across the whole sequence with no
    // word limits.
    thirdToneRuns(syllables, 0, syllables.size());
}

}  // namespace MandarinToneSandhi

namespace MandarinToneSandhiPOS {

void apply(std::vector<Syllable>& syllables, const std::vector<std::pair<int64_t, int64_t>>& words,
           const std::vector<std::string>& tags) {
    const auto count = static_cast<int64_t>(syllables.size());
    // Both checks throw before the size shortcut, so bad words or tags are rejected even for fewer
    // than two syllables.
    if (tags.size() != words.size()) {
        throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(tags.size()) + " tags for " +
                                    std::to_string(words.size()) + " words");
    }
    for (const auto& [begin, end] : words) {
        if (begin < 0 || end < begin || end > count) {
            throw std::invalid_argument("MandarinToneSandhiPOS: word range [" + std::to_string(begin) + ", " +
                                        std::to_string(end) + ") outside " + std::to_string(count) + " syllables");
        }
    }
    if (count < 2) return;

    // Maps each syllable to the index of its word, or −1 if no range covers it; where ranges
    // overlap, the later word wins.
    std::vector<int64_t> wordOf(syllables.size(), -1);
    for (size_t w = 0; w < words.size(); ++w) {
        for (int64_t i = words[w].first; i < words[w].second; ++i) wordOf[size_t(i)] = int64_t(w);
    }
    for (size_t i = 0; i + 1 < syllables.size(); ++i) {
        Syllable& c = syllables[i];
        const Syllable& n = syllables[i + 1];
        if (c.base == "bu" && c.tone == 4 && n.tone == 4) {
            // bu stays fourth when the syllable before it has the same base as the one after, as
            // in shi bu shi with all fourth tones.
            if (i == 0 || syllables[i - 1].base != n.base) c.tone = 2;
        } else if (c.base == "yi" && c.tone == 1) {
            const int64_t w = wordOf[i];
            // A yi that forms a one-syllable word tagged m keeps tone 1.
            const bool numeral = w >= 0 && words[size_t(w)].second - words[size_t(w)].first == 1 && tags[size_t(w)] == "m";
            if (!numeral) yiSandhi(c, n.tone);
        }
    }

    // With no words, no third-tone rule applies at all.
    if (words.empty()) return;
    for (const auto& [begin, end] : words) thirdToneRuns(syllables, size_t(begin), size_t(end));
    // Adjacent words in list order are then joined: a third tone ending one word before a third
    // tone opening the next becomes second. Tones 3, 3, 3 as words [0, 2) and [2, 3) become 2, 3,
    // 3 inside the words, then 2, 2, 3.
    for (size_t w = 0; w + 1 < words.size(); ++w) {
        const auto& a = words[w];
        const auto& b = words[w + 1];
        if (a.first == a.second || b.first == b.second) continue;
        Syllable& last = syllables[size_t(a.second - 1)];
        if (last.tone == 3 && syllables[size_t(b.first)].tone == 3) last.tone = 2;
    }
}

}  // namespace MandarinToneSandhiPOS

}  // namespace sonavex
