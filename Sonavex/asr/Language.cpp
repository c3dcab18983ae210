/*
 * Maps each Language to its code and script through one table, and uses the scripts to correct
 * decoded tokens. matches tests each Unicode scalar against per-script code-point ranges.
 * filterTopK picks the highest-logit top-K candidate whose piece passes that test and turns its
 * logit into a softmax probability. tokenLanguageFilter uses it to replace an out-of-script label,
 * and applyEnglishBlocklist makes a similar swap for listed ids. Both corrections write label and
 * score through their references and leave them untouched when no candidate qualifies.
 */
#include "Sonavex/asr/Language.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/TextConstants.hpp"

namespace sonavex {

namespace {

struct LanguageInfo {
    Language language;
    std::string_view code;
    Script script;
};

// Row order must follow the Language enumerators, since info indexes the table by the enum's
// integer value: Language::greek is 27 and reads the row for "el".
constexpr std::array<LanguageInfo, 28> kLanguages{{
    {Language::english, "en", Script::latin},     {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},      {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},     {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},    {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},      {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},     {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},    {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},  {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},      {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},      {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},    {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},  {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},  {Language::greek, "el", Script::greek},
}};

const LanguageInfo& info(Language language) { return kLanguages[static_cast<size_t>(language)]; }

bool inScript(char32_t c, Script script) {
    switch (script) {
        case Script::latin:
            // ASCII from space to DEL, Latin-1 Supplement through Latin Extended-B, combining
            // diacritics and Latin Extended Additional; control characters below space match no
            // script, e.g. a tab.
            return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
                   (c >= 0x1E00 && c <= 0x1EFF);
        case Script::cyrillic:
            // ASCII space, digits and punctuation but no ASCII letters (0x41–0x5A and 0x61–0x7A
            // are left out), plus the Cyrillic block.
            return (c >= 0x20 && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F) ||
                   (c >= 0x400 && c <= 0x4FF);
        case Script::greek:
            // ASCII counts unless it is a letter; beyond ASCII, combining diacritics with the
            // Greek block, and Greek Extended.
            if (c >= 0x20 && c <= 0x7F) return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
            return (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
    }
    return false;
}

// The vocabulary piece with every word-boundary mark removed.
std::string pieceText(const std::string& piece) {
    constexpr std::string_view mark = TextConstants::sentencePieceWordBoundary;
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size();) {
        // Every occurrence is removed, not only a leading one: "▁a▁b" gives "ab".
        if (piece.compare(i, mark.size(), mark) == 0) {
            i += mark.size();
        } else {
            out.push_back(piece[i++]);
        }
    }
    return out;
}

const std::string* lookup(const TokenVocabulary& vocabulary, int64_t id) {
    auto it = vocabulary.find(id);
    return it == vocabulary.end() ? nullptr : &it->second;
}

bool acceptable(const TokenVocabulary& vocabulary, int64_t id, Script script) {
    const std::string* piece = lookup(vocabulary, id);
    if (!piece) return false;
    std::string text = pieceText(*piece);
    // An id missing from the vocabulary is never acceptable; a piece made only of marks leaves
    // empty text and is acceptable in every script.
    return text.empty() || TokenLanguageFilter::matches(text, script);
}

}  // namespace

const std::vector<Language>& allLanguages() {
    // Built once on first call from the table, so it follows the table's order.
    static const std::vector<Language> all = [] {
        std::vector<Language> v;
        for (const auto& i : kLanguages) v.push_back(i.language);
        return v;
    }();
    return all;
}

std::string_view rawValue(Language language) { return info(language).code; }

std::optional<Language> languageFromRawValue(std::string_view raw) {
    // Linear scan of the 28 codes; "EN" or "en-US" give nullopt.
    for (const auto& i : kLanguages) {
        if (i.code == raw) return i.language;
    }
    return std::nullopt;
}

Script script(Language language) { return info(language).script; }

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    for (char32_t c : platform::text::scalars(text)) {
        if (!inScript(c, script)) return false;
    }
    return true;
}

std::optional<std::pair<int64_t, float>> TokenLanguageFilter::filterTopK(const std::vector<int64_t>& topKIds,
                                                                         const std::vector<float>& topKLogits,
                                                                         const TokenVocabulary& vocabulary,
                                                                         Script preferredScript) {
    size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<size_t> best;
    for (size_t i = 0; i < n; ++i) {
        if (!acceptable(vocabulary, topKIds[i], preferredScript)) continue;
        // Strict > keeps the earliest of equal logits.
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return std::nullopt;
    // The softmax runs over all n logits, rejected candidates included, after subtracting the
    // maximum so exp cannot overflow. Example: logits 2, 1, 0 with the first rejected pick the
    // second, with probability e^-1/(1+e^-1+e^-2) ≈ 0.245.
    float m = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n));
    float probability = 0;
    // A non-finite maximum leaves probability 0 but still returns the chosen id.
    if (std::isfinite(m)) {
        float sum = 0;
        for (size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - m);
        // The cap at 1 absorbs rounding.
        if (sum > 0) probability = std::min(std::exp(topKLogits[*best] - m) / sum, 1.0f);
    }
    return std::make_pair(topKIds[*best], probability);
}

void TokenLanguageFilter::tokenLanguageFilter(int64_t& label, float& score, const std::vector<int64_t>* topKIds,
                                              const std::vector<float>* topKLogits,
                                              std::optional<Language> language, const TokenVocabulary* vocabulary,
                                              int64_t blankId) {
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const std::string* piece = lookup(*vocabulary, label);
    // A label missing from the vocabulary is kept as decoded.
    if (!piece) return;
    Script wanted = script(*language);
    std::string text = pieceText(*piece);
    // Labels already in the wanted script, and bare word-boundary pieces, are kept without
    // consulting the candidates.
    if (text.empty() || matches(text, wanted)) return;
    if (auto pick = filterTopK(*topKIds, *topKLogits, *vocabulary, wanted)) {
        label = pick->first;
        float p = pick->second;
        score = std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
    }
}

bool TokenLanguageFilter::isEnglishBlocklisted(int64_t id) {
    static const std::unordered_set<int64_t> blocklist{
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    // The set is built once, on first use.
    return blocklist.count(id) != 0;
}

void TokenLanguageFilter::applyEnglishBlocklist(int64_t& label, float& score, const std::vector<int64_t>& topKIds,
                                                const std::vector<float>& topKLogits,
                                                const TokenVocabulary& vocabulary, int64_t blankId) {
    // Only a non-blank blocklisted label is replaced. The replacement must itself be non-blank,
    // unlisted and acceptable as latin; otherwise label and score stay as decoded.
    if (label == blankId || !isEnglishBlocklisted(label)) return;
    size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<size_t> best;
    for (size_t i = 0; i < n; ++i) {
        int64_t id = topKIds[i];
        if (id == blankId || isEnglishBlocklisted(id) || !acceptable(vocabulary, id, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // The probability is taken over all top-K logits here, not just the first n.
    float m = topKLogits.empty() ? 0.0f : *std::max_element(topKLogits.begin(), topKLogits.end());
    float sum = 0;
    for (float l : topKLogits) sum += std::exp(l - m);
    label = topKIds[*best];
    score = sum > 0 ? std::exp(topKLogits[*best] - m) / sum : 0.0f;
}

}  // namespace sonavex
