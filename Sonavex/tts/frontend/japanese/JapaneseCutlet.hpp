#pragma once
// Japanese text to the IPA string the Kokoro Japanese voices expect: normalisation (width forms, small katakana
// extensions, digits read out), morphemes from the lattice tokenizer, kana-by-kana conversion with neighbours in
// view, word-list grouping and spacing. Pure functions over constant tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonavex/tts/frontend/japanese/JapaneseTokenizer.hpp"

namespace sonavex {

namespace JapaneseCutlet {

struct Word {
    std::string surface;
    std::string hira;  // reading in hiragana
    int64_t charType = 0;
};

struct Token {
    std::string surface;  // the converted text of one word
    bool space = false;   // a space follows it
    bool operator==(const Token&) const = default;
};

using WordList = std::unordered_set<std::string>;

std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const WordList& words);

std::string normalize(std::string_view text);
std::string katakanaToHiragana(std::string_view text);
std::string foldingHalfWidthForms(std::string_view text);
// Exactly one scalar whose Numeric_Type is Decimal.
bool isDecimalDigit(std::string_view character);

// The kana, digraph and punctuation table (189 entries).
const std::unordered_map<std::string, std::string>& kanaTable();

// Steps of `phonemize`, exposed for tests.
std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordList& dictionaryWords);
std::string romajiWord(const Word& word);
std::string singleMapping(std::optional<std::string_view> previous, std::string_view current,
                          std::optional<std::string_view> next);
std::optional<std::string> addDakuten(std::string_view kana);
std::string removingSpacesAroundGlottalStop(std::string_view text);

}  // namespace JapaneseCutlet

namespace JapaneseNumberReader {

// Reading of a run of ASCII digits in hiragana ("1000" gives "せん"; more than nine digits are read one by one).
std::string hiragana(std::string_view digits);

}  // namespace JapaneseNumberReader

}  // namespace sonavex
