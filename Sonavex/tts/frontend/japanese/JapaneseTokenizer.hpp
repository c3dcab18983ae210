#pragma once
// Morphological analysis of normalised Japanese text over a compiled MeCab dictionary: a lattice of every dictionary
// word and unknown-word candidate, scored by word and connection costs, and the cheapest path through it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/tts/frontend/japanese/JapaneseMecabDictionary.hpp"

namespace sonavex {

class JapaneseTokenizer {
public:
    struct Word {
        std::string surface;
        std::string pron;  // pronunciation field; empty for unknown words or "*"
        std::string kana;  // kana-reading field; same rules
        int64_t charType = 0;  // default category index of the first character
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    // One node of the chosen path with what scored it (for comparisons with other analysers).
    struct PathNode {
        int64_t start = 0, end = 0;  // byte offsets into the text
        int64_t leftID = 0, rightID = 0;
        int64_t wordCost = 0;
        int64_t cost = 0;  // best cost from the beginning up to and including this node
        int64_t featureOffset = -1;
        int64_t charType = 0;
        bool isUnknown = false;
    };
    struct Path {
        std::vector<PathNode> nodes;
        int64_t totalCost = 0;  // including the connection to the end of the sentence
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

    // Never fails; empty, whitespace-only and unreachable text give no words.
    std::vector<Word> tokenize(std::string_view text) const;
    // The cheapest path itself (empty when there is none).
    Path bestPath(std::string_view text) const;

    const JapaneseMecabDictionary& dictionary() const { return *dictionary_; }
    const std::shared_ptr<const JapaneseMecabDictionary>& sharedDictionary() const { return dictionary_; }

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
    // Unknown-word templates per category index (the names are fixed, so the lookups are too); the last slot holds
    // the templates of "DEFAULT" for indices without a name.
    std::vector<std::vector<JapaneseMecabDictionary::Entry>> templates_;
};

}  // namespace sonavex
