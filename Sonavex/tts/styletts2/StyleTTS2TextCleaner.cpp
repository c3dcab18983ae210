/*
 * Builds the symbol table once, on first use. The pad symbol takes id 0, followed by the
 * punctuation, the Latin letters and the IPA letters, each split into extended grapheme clusters.
 * A map from each symbol's NFC form to its id is built from that list. Encoding splits text the
 * same way and looks each cluster up under NFC.
 */
#include "Sonavex/tts/styletts2/StyleTTS2TextCleaner.hpp"

#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace {

// Joins the listed scalars into one UTF-8 string.
std::string fromCodePoints(std::initializer_list<char32_t> points) {
    return platform::text::fromScalars(std::vector<char32_t>(points));
}

}  // namespace

const std::string& StyleTTS2TextCleaner::punctuation() {
    // Order matters here: each character's position fixes its token id.
    static const std::string value = fromCodePoints({0x3B, 0x3A, 0x2C, 0x2E, 0x21, 0x3F, 0xA1, 0xBF, 0x2014, 0x2026,
                                                     0x22, 0xAB, 0xBB, 0x201C, 0x201D, 0x20});
    return value;
}

const std::string& StyleTTS2TextCleaner::ipaLetters() {
    static const std::string value = fromCodePoints({
        0x251, 0x250, 0x252, 0xE6, 0x253, 0x299, 0x3B2, 0x254, 0x255, 0xE7,       // 69–78
        0x257, 0x256, 0xF0, 0x2A4, 0x259, 0x258, 0x25A, 0x25B, 0x25C, 0x25D,     // 79–88
        0x25E, 0x25F, 0x284, 0x261, 0x260, 0x262, 0x29B, 0x266, 0x267, 0x127,    // 89–98
        0x265, 0x29C, 0x268, 0x26A, 0x29D, 0x26D, 0x26C, 0x26B, 0x26E, 0x29F,    // 99–108
        0x271, 0x26F, 0x270, 0x14B, 0x273, 0x272, 0x274, 0xF8, 0x275, 0x278,     // 109–118
        0x3B8, 0x153, 0x276, 0x298, 0x279, 0x27A, 0x27E, 0x27B, 0x280, 0x281,    // 119–128
        0x27D, 0x282, 0x283, 0x288, 0x2A7, 0x289, 0x28A, 0x28B, 0x2C71, 0x28C,   // 129–138
        0x263, 0x264, 0x28D, 0x3C7, 0x28E, 0x28F, 0x291, 0x290, 0x292, 0x294,    // 139–148
        0x2A1, 0x295, 0x2A2, 0x1C0, 0x1C1, 0x1C2, 0x1C3, 0x2C8, 0x2CC, 0x2D0,    // 149–158
        0x2D1, 0x2BC, 0x2B4, 0x2B0, 0x2B1, 0x2B2, 0x2B7, 0x2E0, 0x2E4, 0x2DE,    // 159–168
        0x2193, 0x2191, 0x2192, 0x2197, 0x2198, 0x27, 0x329, 0x27, 0x1D7B,       // 169–176 (174 is two scalars)
    });
    return value;
}

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
    static const std::vector<std::string> value = [] {
        // The pad symbol is pushed first, which is why encode's pad id is 0.
        std::vector<std::string> out{std::string(padSymbol)};
        for (const std::string_view part : {std::string_view(punctuation()), letters, std::string_view(ipaLetters())}) {
            // A cluster of several scalars becomes a single symbol with a single id.
            for (auto& character : platform::text::graphemes(part)) out.push_back(std::move(character));
        }
        return out;
    }();
    return value;
}

const std::unordered_map<std::string, int32_t>& StyleTTS2TextCleaner::dictionary() {
    static const std::unordered_map<std::string, int32_t> value = [] {
        std::unordered_map<std::string, int32_t> out;
        const auto& all = symbols();
        // Keys are NFC-normalised. If two symbols normalise alike, the later id overwrites the
        // earlier one.
        for (size_t i = 0; i < all.size(); ++i) out[platform::text::nfc(all[i])] = static_cast<int32_t>(i);
        return out;
    }();
    return value;
}

int64_t StyleTTS2TextCleaner::vocabularySize() { return static_cast<int64_t>(symbols().size()); }

std::vector<int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
    const auto characters = platform::text::graphemes(text);
    const auto& table = dictionary();
    std::vector<int32_t> ids;
    ids.reserve(characters.size() + (prependPad ? 1 : 0));
    if (prependPad) ids.push_back(0);
    for (const auto& character : characters) {
        const auto found = table.find(platform::text::nfc(character));
        // Characters missing from the table are skipped silently, so the id count can be lower
        // than the cluster count; reserve uses the upper bound.
        if (found != table.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonavex
