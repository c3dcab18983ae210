#pragma once
// A synthetic offline diarizer model set. Every kernel checks its inputs' names, types and shapes and records the
// shape of its main input per call, so that batching and wiring faults fail loudly.
//
// - Segmentation ("audio" [B, 1, W] → "segments" [B, F, C]): per frame, the energy of the low voice's band
//   (220/440/660 Hz) and of the high voice's band (2.2/3.1 kHz); low only → class 1 (slot 0), high only → class 2
//   (slot 1), both → class 4, neither → class 0, as one-hot logits of 4.0.
// - FBank ("audio" [1, 1, W] → "fbank_features" [1, 2, Ff]): the two band energies per filter-bank frame.
// - Embedding ("fbank_features", "weights" [1, Ff] → "embedding" [1, 256]): the band energies pooled under the
//   weights; values 0…127 carry the low share, 128…255 the high share (zeros for an all-zero mask).
// - PldaRho ("embeddings" [n, 256] → "rho" [n, 128]): rho[k] = e[2k] + e[2k + 1].
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavex::testsupport {

// The fixtures' voice detector: the energy of the two voices' tone bands (low 220/440/660 Hz, high 2200/3100 Hz) in
// each of `frames` equal frames of 16 kHz `samples`; a band sounds above voiceBandThreshold.
struct VoiceBands {
    double low = 0, high = 0;
};
std::vector<VoiceBands> voiceBandEnergies(const std::vector<float>& samples, int64_t frames);
inline constexpr double voiceBandThreshold = 0.004;

inline constexpr const char* stagesSegmentationKernelId = "test.stages.segmentation";
inline constexpr const char* stagesFbankKernelId = "test.stages.fbank";
inline constexpr const char* stagesEmbeddingKernelId = "test.stages.embedding";
inline constexpr const char* stagesPldaKernelId = "test.stages.pldaRho";

// Registers the four kernels (idempotent, thread-safe).
void registerStagesKernels();

struct StagesKernelCall {
    std::string kernel;  // "segmentation", "fbank", "embedding", "pldaRho"
    std::vector<int64_t> shape;
};
// Every call since the last clear, in order.
std::vector<StagesKernelCall> stagesKernelCalls();
std::vector<StagesKernelCall> stagesKernelCalls(std::string_view kernel);
void clearStagesKernelCalls();

struct StagesModelSet {
    int64_t windowSamples = 160000;
    int64_t segmentationFrames = 100;
    int64_t segmentationClasses = 7;
    int64_t fbankFrames = 100;
    // The embedding model's mask length; equal to fbankFrames unless a test wants it otherwise (the kernel pools the
    // mask resampled onto the filter-bank frames).
    int64_t weightFrames = 100;
    // Segmentation output variations.
    std::string segmentationOutputName = "segments";
    int segmentationRank = 3;          // 2, 3 or 4 (4 adds a trailing 1)
    int64_t segmentationBatchDrop = 0; // answer B - drop windows
    bool stridedSegmentation = false;  // rows padded to a multiple of 16 classes
    std::optional<std::vector<float>> fixedScores;  // the same scores in every frame
    std::vector<double> psi = std::vector<double>(128, 1.0);

    // Writes the four bundles and "plda-parameters.json" into `folder`.
    void write(const std::filesystem::path& folder) const;
    std::filesystem::path writeSegmentation(const std::filesystem::path& folder) const;
    std::filesystem::path writeFbank(const std::filesystem::path& folder) const;
    std::filesystem::path writeEmbedding(const std::filesystem::path& folder) const;
    std::filesystem::path writePldaRho(const std::filesystem::path& folder) const;
};

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// {"tensors": {"psi": {"data_base64": <psi as little-endian float32>}}}
std::string pldaParametersJson(const std::vector<double>& psi);

}  // namespace sonavex::testsupport
