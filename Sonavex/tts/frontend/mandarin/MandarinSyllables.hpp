#pragma once
// The syllable layer of the Mandarin front end: pinyin readings to syllable records, erhua and tone sandhi over runs
// of syllables, and the spelling of a syllable in the Mandarin voice's phoneme alphabet (bopomofo letters for
// initials and simple finals, one Han character per compound final, then a tone digit). Pure and thread-safe; the
// tables are built once on first use.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavex {

namespace MandarinPinyinNormalizer {

struct Syllable {
    std::string base;  // lower-case a-z, "v" for u-umlaut
    int64_t tone = 5;  // 1-4, 5 neutral
    bool erhua = false;

    Syllable() = default;
    Syllable(std::string base, int64_t tone, bool erhua) : base(std::move(base)), tone(tone), erhua(erhua) {}
    bool operator==(const Syllable&) const = default;
};

// Tone-mark pinyin ("lǜ") to a syllable (lv, 4); an unmarked syllable is neutral (5). Never fails.
Syllable normalize(std::string_view pinyin);
// Digit-form pinyin ("zi4", "Lü3") to a syllable; nothing when it is not letters followed by a tone digit 1-5.
std::optional<Syllable> parseDigitForm(std::string_view pinyin);

}  // namespace MandarinPinyinNormalizer

namespace MandarinBopomofoMap {

const std::map<std::string, std::string>& initialMap();
const std::map<std::string, std::string>& finalMap();
// The 15 characters passed through unchanged (also allowed inside custom-lexicon phoneme text).
const std::set<std::string>& allowedPunctuation();

// A syllable in the phoneme alphabet ("zhong", 1 gives ㄓ中1), or nothing when it cannot be spelled.
std::optional<std::string> encode(std::string_view syllable, int64_t tone, bool erhua);

}  // namespace MandarinBopomofoMap

namespace MandarinErhua {
// Merges each "er" syllable into the syllable before it (which takes the erhua flag and keeps its tone).
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
}  // namespace MandarinErhua

namespace MandarinToneSandhi {
// bu and yi sandhi, then third-tone runs.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
}  // namespace MandarinToneSandhi

namespace MandarinToneSandhiPOS {
// The same rules refined by word ranges (half-open syllable index ranges) and one part-of-speech tag per word.
// Throws std::invalid_argument, before changing anything, when the tag count differs from the word count or a word
// range lies outside the syllable list.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
           const std::vector<std::pair<int64_t, int64_t>>& words, const std::vector<std::string>& tags);
}  // namespace MandarinToneSandhiPOS

}  // namespace sonavex
