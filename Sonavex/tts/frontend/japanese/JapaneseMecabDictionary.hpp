#pragma once
// Reader of a compiled MeCab dictionary (format version 102): sys.dic, unk.dic, char.bin and matrix.bin of one
// folder. Every size and header field is checked before anything is read; afterwards each file stays one shared,
// read-only byte buffer (memory-mapped) and all lookups are bounds-checked offset arithmetic on it.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {
class MappedFile;
}

namespace sonavex {

class JapaneseMecabDictionary {
public:
    // One dictionary word that matched at a position.
    struct Entry {
        int64_t byteLength = 0;
        int64_t leftID = 0;
        int64_t rightID = 0;
        int64_t cost = 0;
        int64_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };

    // A decoded character-info word of char.bin.
    struct CharInfo {
        int64_t type = 0;         // 18-bit category membership mask
        int64_t defaultType = 0;  // 0...255
        int64_t length = 0;       // 0...15, maximum unknown-word length in characters
        bool group = false;
        bool invoke = false;
        bool operator==(const CharInfo&) const = default;
    };

    // The first three comma-separated fields of a feature string; "*" and missing fields are empty.
    struct Feature {
        std::string lead;
        std::string pron;
        std::string kana;
        bool operator==(const Feature&) const = default;
    };

    struct PrefixMatch {
        int64_t value = 0;
        int64_t length = 0;
        bool operator==(const PrefixMatch&) const = default;
    };

    // A lexicon file (sys.dic or unk.dic).
    class Lexicon {
    public:
        // Reads (maps) and validates the file; the last path component names it in error messages.
        explicit Lexicon(const std::filesystem::path& url);

        // Every key equal to bytes[from ..< from + length], in increasing length.
        std::vector<PrefixMatch> commonPrefixSearch(std::string_view bytes, size_t from) const;
        // The tokens of every prefix match, in match order then token order.
        std::vector<Entry> entries(std::string_view bytes, size_t from) const;
        // Appends what `entries` returns to `out` (the tokenizer reuses one buffer).
        void appendEntries(std::string_view bytes, size_t from, std::vector<Entry>& out) const;
        // Entries whose key is exactly `key`.
        std::vector<Entry> entriesForExactKey(std::string_view key) const;
        Feature feature(int64_t offset) const;
        // The `pron` and `kana` of `feature(offset)`, written into the caller's strings (reusing their storage).
        void readings(int64_t offset, std::string& pron, std::string& kana) const;

        std::string_view data() const;
        int64_t dartsOffset() const { return 72; }
        int64_t dartsUnits() const { return dartsUnits_; }
        int64_t tokensOffset() const { return tokensOffset_; }
        int64_t tokenCount() const { return tokenCount_; }
        int64_t featuresOffset() const { return featuresOffset_; }
        int64_t featuresLength() const { return featuresLength_; }
        int64_t leftSize() const { return leftSize_; }
        int64_t rightSize() const { return rightSize_; }

    private:
        // The first three fields of the feature string at `offset`, as raw bytes; false when there is none.
        bool featureFields(int64_t offset, std::string_view (&fields)[3]) const;

        std::shared_ptr<const platform::fs::MappedFile> file_;
        int64_t dartsUnits_ = 0, tokensOffset_ = 0, tokenCount_ = 0, featuresOffset_ = 0, featuresLength_ = 0;
        int64_t leftSize_ = 0, rightSize_ = 0;
    };

    // Opens the four files of `directory`. Structural faults throw VudiriDarError::modelNotLoaded with the
    // validator's message; a file that cannot be read throws the platform's file error.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

    const Lexicon& system() const { return system_; }
    const Lexicon& unknown() const { return unknown_; }
    std::string_view charData() const;
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }
    int64_t charMapOffset() const { return charMapOffset_; }
    std::string_view matrix() const;
    int64_t leftSize() const { return leftSize_; }
    int64_t rightSize() const { return rightSize_; }

    // Character class of a scalar; scalars at or above U+FFFF read the entry of U+0000.
    CharInfo charInfo(char32_t scalar) const;
    // The raw character-info word by the same index rule.
    uint32_t charInfoWord(char32_t scalar) const;
    // Cost of a word with right context `left` followed by a word with left context `right`. The caller keeps
    // left < leftSize() and right < rightSize().
    int64_t connectionCost(int64_t left, int64_t right) const {
        int16_t v;
        std::memcpy(&v, matrixCosts_ + 2 * (left + leftSize_ * right), 2);
        return v;
    }

    static void validateLexicon(std::string_view bytes, const std::string& name);
    static void validateCharCategories(std::string_view bytes);
    static void validateConnectionMatrix(std::string_view bytes);
    // Validates one cached asset of the Japanese front end by its file name (the four dictionary files by their
    // formats, any other file only for being non-empty).
    static void validateAsset(const std::string& name, const std::filesystem::path& at);

private:
    Lexicon system_;
    Lexicon unknown_;
    std::shared_ptr<const platform::fs::MappedFile> charFile_;
    std::shared_ptr<const platform::fs::MappedFile> matrixFile_;
    std::vector<std::string> categoryNames_;
    int64_t charMapOffset_ = 0;
    int64_t leftSize_ = 0;
    int64_t rightSize_ = 0;
    const char* matrixCosts_ = nullptr;  // the i16 costs after the two sizes
};

}  // namespace sonavex
