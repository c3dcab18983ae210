#pragma once
// A post-pass for plain-text transcripts (no token timings): the CTC keyword spotter runs over the same audio and
// every term heard either replaces the words that look most like it or, optionally, is inserted where it was heard.
// No constrained comparison: the spotter score and a similarity window decide. An immutable value.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "Sonavex/vocabulary/CtcTokenizer.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

namespace sonavex {

class CanaryKeywordBooster {
public:
    struct Result {
        std::string text;
        std::vector<std::string> detected;  // every term kept from the detections, ascending by scalar values
        std::vector<std::string> applied;   // terms put into the transcript, in the order applied
        bool operator==(const Result&) const = default;
    };

    CtcKeywordSpotter spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    float minScore;
    float minSimilarity;  // inclusive lower bound of a replacement window's similarity
    float maxSimilarity;  // exclusive upper bound
    bool insertOnMiss;
    float insertScoreFloor;

    CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer, float minScore,
                         float minSimilarity, float maxSimilarity, bool insertOnMiss, float insertScoreFloor);

    // Downloads (when missing) and loads the 110M CTC models and their tokenizer. Their errors are thrown.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    // Spotter errors are thrown; everything else gives an ordinary result.
    Result boost(const std::string& transcript, std::span<const float> audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

private:
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;
    static std::string normalize(const std::string& text);
};

}  // namespace sonavex
