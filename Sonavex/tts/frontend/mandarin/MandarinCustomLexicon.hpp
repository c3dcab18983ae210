#pragma once
// A user-supplied pronunciation list for the Mandarin front end: word → pinyin syllables (digit form, "zi4") or
// literal phoneme text ("@ㄏㄤ2"). Validated completely when built, so the pipeline never meets a token it cannot
// spell. Every error is VudiriDarError::inputProcessingFailed.
//
// File format: UTF-8, one entry per line ("银行 yin2 hang2"), "#" comments, blank lines ignored; a CR before the
// LF is dropped.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/tts/frontend/mandarin/MandarinSyllables.hpp"

namespace sonavex {

class MandarinCustomLexicon {
public:
    struct Token {
        enum class Kind { syllable, bopomofo };
        Kind kind = Kind::syllable;
        MandarinPinyinNormalizer::Syllable syllable;  // for syllable
        std::string text;                             // for bopomofo

        static Token makeSyllable(MandarinPinyinNormalizer::Syllable s) { return {Kind::syllable, std::move(s), {}}; }
        static Token makeBopomofo(std::string t) { return {Kind::bopomofo, {}, std::move(t)}; }
        bool operator==(const Token&) const = default;
    };

    using Entries = std::map<std::string, std::vector<Token>>;

    struct Match {
        int64_t length = 0;  // in characters
        std::vector<Token> tokens;
    };

    MandarinCustomLexicon() = default;
    // Validates and converts every token text; words are visited in map order, so the first error is deterministic.
    explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries);
    // Takes the entries as they are.
    explicit MandarinCustomLexicon(Entries entries);

    static const MandarinCustomLexicon& empty();
    static MandarinCustomLexicon load(const std::filesystem::path& path);
    static MandarinCustomLexicon parse(std::string_view text);

    // This lexicon's entries overlaid with `other`'s (other wins on a shared word).
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;
    // The longest entry starting at `start` of `chars` (a text as a list of characters).
    std::optional<Match> longestMatch(const std::vector<std::string>& chars, int64_t start) const;

    const Entries& entries() const { return entries_; }
    int64_t maxKeyCharCount() const { return maxKeyCharCount_; }
    size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    void computeMaxKeyCharCount();

    Entries entries_;
    int64_t maxKeyCharCount_ = 0;
};

}  // namespace sonavex
