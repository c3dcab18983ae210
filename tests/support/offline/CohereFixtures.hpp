#pragma once
// A Cohere encoder and cache-external decoder for tests.
//
// The encoder puts the window's feature length into hidden_states[0, 0, 0] (and refuses feature columns past that
// length that are not zero). The decoder works out from it what it must see and say at every step: the prompt token
// (or the token it said one step before), the position, both masks (cross-attention up to the encoder's valid
// frames, self-attention up to the step), and caches that came back from its own previous outputs (it writes a
// marker and the fed token into position `step` of every key and value cache, and checks all earlier positions).
// Its logits pick, per step, the end token during the prompt (so a loop that keeps prompt predictions fails), then the
// scripted tokens of that feature length, then the end token.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::testsupport {

struct SyntheticCohereSet {
    platform::MLMultiArrayDataType cacheType = platform::MLMultiArrayDataType::float16;
    platform::MLMultiArrayDataType logitsType = platform::MLMultiArrayDataType::float32;
    bool v1 = false;                 // growing self-attention mask and the v1 file name
    bool neverEnd = false;           // say 1000 + n at the n-th generation step, never the end token
    bool declareCaches = true;       // without: the decoder is not cache-external
    std::vector<int64_t> prompt;     // the prompt it expects (default: English)
    std::map<int64_t, std::vector<int64_t>> script;  // feature length -> generated tokens
    std::map<int64_t, std::string> vocabulary;
    // Writes cohere_encoder.mlmodelc, the decoder and vocab.json into `folder`.
    std::filesystem::path write(const std::filesystem::path& folder) const;
};

struct CohereKernelLog {
    std::vector<int64_t> featureLengths;   // per encoder call
    std::vector<int64_t> decoderPositions; // per decoder call
};
CohereKernelLog cohereKernelLog();
void clearCohereKernelLog();

}  // namespace sonavex::testsupport
