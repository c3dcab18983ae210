#pragma once
// CTC output to text: token ids joined into words, greedy decoding, and prefix beam search with an optional ARPA
// word language model. Free functions; none keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/vocabulary/ARPALanguageModel.hpp"
#include "Sonavex/vocabulary/CtcModels.hpp"

namespace sonavex {

// One beam-search hypothesis.
struct CtcBeam {
    std::vector<int64_t> prefix;
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;

    float totalAcoustic() const;
    float total() const;
    std::optional<int64_t> lastToken() const;
};

float logAddExp(float a, float b);

// Pieces joined, "▁" read as a blank, spaces and tabs trimmed at both ends; unknown ids contribute nothing.
std::string decodeCtcTokenIds(const std::vector<int64_t>& ids, const CtcVocabulary& vocabulary);

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId);
// [1, T, V] scores of any element type; fewer than three dimensions give the empty text.
std::string ctcGreedyDecode(const platform::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, int64_t blankId);

// Prefix beam search. A frame shorter than the first reads -infinity past its end; a negative beam width or
// candidate count acts as 0.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates);
std::string ctcBeamSearch(const platform::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates);

}  // namespace sonavex
