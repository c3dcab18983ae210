#pragma once
// Custom-vocabulary bias for the multilingual engine's greedy decoder. Terms become piece forms (lower case, NFC,
// blanks removed, U+2581 before every word); a trie over the forms and a short tail of the text the decoder emitted
// give, at every step, the token ids that would begin a term or continue one just begun, each with a boost. The
// decoder adds the boost to the candidate's logit and takes it when that beats the plain argmax.
//
// Not thread-safe: the engine reads and changes it only under its own lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

namespace sonavex {

class NemotronVocabularyBias {
public:
    struct Entry {
        std::vector<char32_t> pieceForm;
        float boost = 0;
    };
    struct TrieNode {
        std::map<uint32_t, std::unique_ptr<TrieNode>> children;
        std::vector<size_t> entryIndices;  // every entry whose form passes through this node
    };
    struct Candidate {
        int64_t tokenId = 0;
        float boost = 0;
        bool operator==(const Candidate&) const = default;
    };

    static constexpr float defaultBoost = 4.5f;
    static constexpr float weightLimit = 6.0f;

    // No bias (null) when no term has a usable surface. `pieces` maps token ids to vocabulary pieces.
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::map<int64_t, std::string>& pieces,
                                                        float defaultBoost = NemotronVocabularyBias::defaultBoost);

    // Extends the tail with the id's normalised piece; special and language-tag ids change nothing.
    void observe(int64_t tokenId);
    void resetMatchState();
    // The candidates of the current tail, in ascending id order; memoised until the tail changes.
    const std::vector<Candidate>& candidates();

    // The term's weight when at most 6.0, else the default boost.
    static float termBoost(const CustomVocabularyTerm& term, float defaultBoost);
    // The text and aliases that keep at least 3 non-whitespace characters (2 with a CJK scalar); none when the term
    // boost is not above 0.
    static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
    static std::vector<char32_t> pieceForm(const std::string& surface);
    static void accumulate(const Entry& entry, size_t offset,
                           const std::map<std::string, std::vector<int64_t>>& idsByPiece,
                           std::map<int64_t, float>& into);
    static bool isCJK(char32_t scalar);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::map<int64_t, float>& freshStartCandidates() const { return freshStartCandidates_; }
    const std::vector<char32_t>& tail() const { return tail_; }
    size_t tailCap() const { return tailCap_; }

private:
    NemotronVocabularyBias() = default;

    std::vector<Entry> entries_;
    TrieNode trieRoot_;
    std::map<int64_t, float> freshStartCandidates_;
    std::map<std::string, std::vector<int64_t>> idsByPiece_;
    std::map<int64_t, std::string> pieceById_;
    std::vector<char32_t> tail_;
    size_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

// `SONAVEX_BIAS_LOG`, read once per process: on for any value but the empty one, "0" and "false" (any case), so
// "no" turns it on. The reset makes the next call read the variable again (tests).
bool nemotronBiasLogEnabled();
void resetNemotronBiasLogForTesting();

}  // namespace sonavex
