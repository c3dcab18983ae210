/*
 * Builds the ordered Warble symbol table once and turns phoneme text into encoder ids. An id is a
 * scalar's position in the table: "_" at 0, then punctuation, letters and IPA letters. `sequence`
 * maps each scalar of the input and `intersperse` puts the pad id between and around the results.
 */
#include "Sonavex/tts/styletts2/WarbleSymbols.hpp"

#include <unordered_map>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2TextCleaner.hpp"

namespace sonavex::WarbleSymbols {

const std::vector<char32_t>& symbols() {
    // The StyleTTS2 table with "_" as the pad, split into scalars.
    static const std::vector<char32_t> value = [] {
        // The pad comes first, so its id is 0, the value `intersperse` fills with.
        std::vector<char32_t> out{U'_'};
        for (const std::string_view part : {std::string_view(StyleTTS2TextCleaner::punctuation()),
                                            StyleTTS2TextCleaner::letters,
                                            std::string_view(StyleTTS2TextCleaner::ipaLetters())}) {
            for (char32_t c : platform::text::scalars(part)) out.push_back(c);
        }
        return out;
    }();
    return value;
}

namespace {

const std::unordered_map<char32_t, int32_t>& scalarToID() {
    static const std::unordered_map<char32_t, int32_t> value = [] {
        std::unordered_map<char32_t, int32_t> out;
        const auto& all = symbols();
        // A scalar listed twice keeps its highest position, because later assignments overwrite
        // earlier ones.
        for (size_t i = 0; i < all.size(); ++i) out[all[i]] = static_cast<int32_t>(i);  // later positions win
        return out;
    }();
    return value;
}

}  // namespace

std::vector<int32_t> sequence(std::string_view phonemes) {
    std::vector<int32_t> ids;
    const auto& table = scalarToID();
    for (char32_t c : platform::text::scalars(phonemes)) {
        // Unknown scalars are skipped without notice, so a string of only unknown scalars gives an
        // empty vector.
        if (auto found = table.find(c); found != table.end()) ids.push_back(found->second);
    }
    return ids;
}

std::vector<int32_t> intersperse(const std::vector<int32_t>& ids) {
    // The output holds 2n+1 values: for example [5, 9] becomes [0, 5, 0, 9, 0].
    std::vector<int32_t> out(ids.size() * 2 + 1, 0);
    for (size_t i = 0; i < ids.size(); ++i) out[2 * i + 1] = ids[i];
    return out;
}

}  // namespace sonavex::WarbleSymbols
