#pragma once
// The LuxTTS English grapheme-to-phoneme converter: a packaged pronunciation lexicon with context variants and
// auxiliary tables (phrases, homographs, flag sets, letter names), a clause phonemizer that picks variants by
// context, an out-of-vocabulary path built from the lexicon's own pieces, and the text pass that cuts normalised
// text into clauses. Loaded once; immutable afterwards and safe to share between threads.
//
// Characters here are Unicode scalars: a combining mark after a phoneme is a character of its own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace sonavex::luxtts {

// One lexicon entry; every pronunciation carries ˈ and ˌ stress marks.
struct LuxTtsRow {
    std::string mid;  // middle of a clause, and the fallback of every variant (may be empty)
    std::optional<std::string> final, unstr, vowel, pause, start, rvar;
};

struct LuxTtsPhraseEntry {
    std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
    bool atEndOnly = false;
    std::vector<std::string> flagWords;
};

class LuxTtsG2p {
public:
    using Row = LuxTtsRow;
    using PhraseEntry = LuxTtsPhraseEntry;

    static constexpr std::string_view vowelScalars = "aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ";
    static constexpr char32_t primaryStress = U'\u02C8';
    static constexpr char32_t secondaryStress = U'\u02CC';
    // Most the decompressed lexicon may grow to; a larger stream is refused as a decompression bomb.
    static constexpr size_t maxLexiconBytes = size_t{256} << 20;

    // Loads the packaged resources; LuxTtsError::tokenizerFailed("bundled G2P resources missing") without them.
    LuxTtsG2p();
    // Loads the two given files (lexicon first); errors as documented on the loader.
    LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

    // The row of a word: ’ read as ', then the word as written, then lower-cased. nullptr when absent.
    const Row* lookup(std::string_view word) const;

    // Tables (read-only).
    const std::unordered_map<std::string, Row>& entries() const { return t_->entries; }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const { return t_->phrases; }
    int maxPhraseLength() const { return t_->maxPhraseLength; }
    const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& homographs() const {
        return t_->homographs;
    }
    const std::unordered_set<std::string>& verbf() const { return t_->verbf; }
    const std::unordered_set<std::string>& verbsf() const { return t_->verbsf; }
    const std::unordered_set<std::string>& nounf() const { return t_->nounf; }
    const std::unordered_set<std::string>& pastf() const { return t_->pastf; }
    const std::unordered_set<std::string>& verbextend() const { return t_->verbextend; }
    const std::unordered_set<std::string>& pauseWords() const { return t_->pauseWords; }
    const std::unordered_set<std::string>& allcapsWords() const { return t_->allcapsWords; }
    const std::unordered_map<std::string, std::string>& letters() const { return t_->letters; }

    // Text pass: normalises, cuts into clauses, phonemizes. Never fails.
    std::string phonemize(std::string_view text) const;
    std::string phonemizeNormalized(std::string_view normalized) const;

    struct RawToken {
        std::string text;
        size_t start = 0, end = 0;  // in Unicode scalars, end exclusive
        bool operator==(const RawToken&) const = default;
    };
    static std::vector<RawToken> rawTokens(std::string_view text);

    // Clause pass.
    struct Word { std::string text; };
    struct Hyph { std::vector<std::string> parts; };
    struct Literal { std::string phonemes; };
    using Item = std::variant<Word, Hyph, Literal>;

    struct Counters {
        int verbWindow = 0, verbsWindow = 0, nounWindow = 0, pastWindow = 0;
        std::optional<std::string> homographKey(std::string_view token) const;
    };

    // One phoneme string per unit (phrase, word, compound or literal); strings may be empty.
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;

    struct Context {
        bool atEnd = false, atStart = false;
        std::optional<char32_t> nextFirstPhone;
        bool nextIsBreak = false, stressedAfter = false;
    };
    std::string selectWord(std::string_view word, const std::optional<std::string>& flag, const Context& ctx) const;
    std::string selectHyph(const std::vector<std::string>& parts, const std::optional<std::string>& flag,
                           const Context& ctx) const;
    static std::optional<char32_t> firstPhone(std::string_view phonemes);
    static bool isVowel(char32_t c);

    // Out-of-vocabulary pass.
    std::string oovPron(std::string_view word) const;
    std::string spellLetters(std::string_view word) const;
    static std::vector<std::string> camelParts(std::string_view word);
    static std::string suffixS(std::string_view phonemes);
    static std::string letterNameWithStress(std::string_view name, char32_t mark);

private:
    struct Tables {
        std::unordered_map<std::string, Row> entries;
        std::unordered_map<std::string, PhraseEntry> phrases;
        int maxPhraseLength = 1;
        std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs;
        std::unordered_set<std::string> verbf, verbsf, nounf, pastf, verbextend, pauseWords, allcapsWords;
        std::unordered_map<std::string, std::string> letters;
    };
    static void loadLexicon(const std::filesystem::path& path, Tables& t);
    static void loadAux(const std::filesystem::path& path, Tables& t);

    std::string rowFor(const Row& row, const Context& ctx, bool useStart) const;

    std::shared_ptr<const Tables> t_;
};

}  // namespace sonavex::luxtts
