#pragma once
// The StyleTTS2 symbol table: 177 characters whose positions are the token ids the stage models were trained on.
// A character is an extended grapheme cluster; lookups compare under canonical equivalence, so a decomposed ç
// finds the composed entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavex {

struct StyleTTS2TextCleaner {
    static constexpr std::string_view padSymbol = "$";
    static const std::string& punctuation();
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static const std::string& ipaLetters();
    // Characters in id order.
    static const std::vector<std::string>& symbols();
    // NFC form of each character → its id.
    static const std::unordered_map<std::string, int32_t>& dictionary();
    static int64_t vocabularySize();

    // Ids of the string's characters (the pad id first when asked); characters outside the table are dropped.
    static std::vector<int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace sonavex
