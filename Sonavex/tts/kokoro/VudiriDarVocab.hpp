#pragma once
// The phoneme vocabulary ("vocab.json": one-character member names to integer ids) and a voice's style table (510
// rows of 256 floats, one row per phoneme count; binary form: 522240 little-endian float bytes, JSON form: members
// "1" to "510" holding 256 numbers each). Both are immutable values.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavex {

class VudiriDarVocab {
public:
    // Phoneme symbol (one extended grapheme cluster, keyed by its NFC form, so canonically equivalent spellings are
    // one key) to token id.
    using Map = std::unordered_map<std::string, int32_t>;

    VudiriDarVocab() = default;
    // Keys are taken as given (callers pass NFC forms).
    explicit VudiriDarVocab(Map map) : map_(std::move(map)) {}

    // Throws VudiriDarError::vocabMissing (no file), the platform's read or JSON error (syntax, bad UTF-8), or
    // VudiriDarError::vocabParseFailed when the top level is not an object. Members whose name is not exactly one
    // character, or whose value is not an integral number within the int32 range, are skipped.
    static VudiriDarVocab load(const std::filesystem::path& location);

    // 0, the id of every known character in order, 0. Throws VudiriDarError::phonemeSequenceTooLong for more than 510
    // characters (unknown characters count too).
    std::vector<int32_t> encode(std::string_view phonemes) const;

    const Map& map() const { return map_; }
    // Whether the vocabulary holds the character (by its NFC form).
    bool contains(std::string_view character) const;

private:
    Map map_;
};

class VudiriDarVoicePack {
public:
    static constexpr int64_t elementCount = 510 * 256;
    static constexpr int64_t byteCount = elementCount * 4;

    // Throws VudiriDarError::invalidVoicePack unless `storage` holds exactly 130560 values.
    explicit VudiriDarVoicePack(std::vector<float> storage);

    // The binary form. VudiriDarError::voicePackMissing, the platform's read error, or invalidVoicePack.
    static VudiriDarVoicePack load(const std::filesystem::path& location);
    // The JSON form. The platform's JSON error, or invalidVoicePack (not an object, first bad row).
    static VudiriDarVoicePack loadFromJSON(std::string_view bytes);

    // 522240 bytes: the table in order, little-endian floats.
    std::string binaryData() const;

    struct Style {
        std::vector<float> styleS;       // the prosody half (values 128..255 of the row)
        std::vector<float> styleTimbre;  // the timbre half (values 0..127)
    };
    // The row for a phoneme count: min(max(n - 1, 0), 509).
    Style slice(int64_t phonemeCount) const;

    const std::vector<float>& storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

}  // namespace sonavex
