#pragma once
// MeCab dictionary fixtures: source files (char.def, unk.def, matrix.def, dicrc and a word CSV) compiled with
// mecab-dict-index into a temporary folder, plus the mecab command as a peer for segmentation comparisons.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonavex::testing {

struct MecabSources {
    std::string charDef;
    std::string unkDef;
    std::string matrixDef;
    std::string dicrc;
    std::string wordsCsv;  // surface,left,right,cost,lead,pron,kana

    // About thirty words over four contexts with distinct connection costs. Categories in the usual order:
    // DEFAULT, SPACE, KANJI, SYMBOL, NUMERIC, ALPHA, HIRAGANA, KATAKANA, KANJINUMERIC, GREEK (which neither
    // invokes, groups nor extends unknown words).
    static MecabSources standard();
};

// The dictionary compiler and the analyser, when installed (Debian mecab-utils and mecab).
std::optional<std::filesystem::path> mecabDictIndexProgram();
std::optional<std::filesystem::path> mecabProgram();
// The installed UTF-8 IPA dictionary (Debian mecab-ipadic-utf8), when present.
std::optional<std::filesystem::path> ipadicDirectory();

// Writes the sources to `<work>/src` and compiles them into `<work>/dic` (also holding dicrc, so mecab can read it);
// returns the dictionary folder. Throws std::runtime_error when the compiler is missing or fails.
std::filesystem::path compileDictionary(const MecabSources& sources, const std::filesystem::path& work);

// The standard sources compiled once per process into a temporary folder that lives until exit; absent when
// mecab-dict-index is not installed.
std::optional<std::filesystem::path> standardDictionary();

// One morpheme as the mecab command reports it.
struct MecabNode {
    std::string surface;
    int64_t leftID = 0;
    int64_t rightID = 0;
    int64_t wordCost = 0;
    bool isUnknown = false;
};

// Runs mecab over the lines (one sentence each, no newlines inside) with the dictionary folder; returns each line's
// morphemes. Throws std::runtime_error when mecab is missing or fails.
std::vector<std::vector<MecabNode>> runMecab(const std::filesystem::path& dictionary,
                                             const std::vector<std::string>& lines,
                                             const std::filesystem::path& work);

}  // namespace sonavex::testing
