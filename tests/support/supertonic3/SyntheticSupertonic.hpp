#pragma once
// A synthetic Supertonic-3 repository whose kernels compute known functions and check their inputs:
// - DurationPredictor: the scripted seconds (setScriptedDuration; default 1.0); refuses ids set where the text mask
//   is 0;
// - TextEncoder: "text_emb" [1, 256, 128] from the ids and the style;
// - VectorEstimator (the root fp16 model, dyn-int8/int6/int4 with a flexible length, and L128/L256/L512 buckets for
//   int4 and int8): refuses a latent mask that is not ones-then-zeros, a latent not zero where the mask is 0, and
//   steps out of order; denoised = mask × (0.5 × latent + 0.01 × (step + 1)). Every call is logged;
// - Vocoder: "wav" with 3072 samples per latent frame, sample j·3072 + s = latent[s mod 144][j] (or a scripted
//   shorter length).
// Plus "tts.json", "unicode_indexer.json" and voice styles F1 to F3.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonavex::testing::supertonic3 {

struct EstimatorCall {
    std::string model;  // bundle name
    float currentStep = 0, totalStep = 0;
    int64_t paddedLength = 0;
    int64_t validFrames = 0;  // ones in the latent mask
};

void registerSupertonicKernels();
void setScriptedDuration(float seconds);
// Samples the vocoder returns (absent: 3072 per frame).
void setVocoderLength(std::optional<int64_t> samples);
std::vector<EstimatorCall> estimatorCalls();
std::vector<int64_t> vocoderLatentShape();  // the last vocoder call's input shape
void resetScript();

// The character table: entry v is v % 200 + 1 for v < 0x250, except '~' (-1).
std::string indexerJson();
// A style file with the given dims (values i × 1e-4 in order).
std::string styleJson(const std::vector<int64_t>& ttlDims = {1, 50, 256}, const std::vector<int64_t>& dpDims = {1, 8, 16});

// Writes the repository files into `folder` (the repository root).
void writeSupertonicRepository(const std::filesystem::path& folder);

}  // namespace sonavex::testing::supertonic3
