#pragma once
// A synthetic chunked diarizer model pair that follows the two voices of the generated dialogue.
//
// - Segmentation ("audio" [1, 1, 160000] → "segments" [1, F, 7]): per frame of 270 samples, the energy of the low
//   voice's band and of the high voice's band; low only → class 1 (local speaker 0), high only → class 2 (speaker 1),
//   both → class 4, neither → class 0.
// - Embedding ("waveform" [3, 160000], "mask" [3, F] → "embedding" [3, 256]): for each row, the band energies of its
//   frames pooled under its mask; values 0…127 carry the low share, 128…255 the high share (zeros for a silent or
//   all-zero mask). Each call's row-0 mask and waveform are recorded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonavex::testsupport {

inline constexpr const char* chunkEmbeddingKernelId = "test.diarizers.embedding";

// Registers the kernels (idempotent, thread-safe).
void registerChunkDiarizerKernels();

struct ChunkEmbeddingCall {
    std::vector<float> maskRow0;
    std::vector<float> waveformRow0;
    std::vector<float> waveformRow1;
};
std::vector<ChunkEmbeddingCall> chunkEmbeddingCalls();
void clearChunkEmbeddingCalls();

// A 16-bit PCM mono WAV file of 16 kHz samples (clipped to [-1, 1]).
void writeWav16(const std::filesystem::path& path, const std::vector<float>& samples);

// Time spent inside the two kernels since the process started (benchmarks subtract it).
int64_t chunkKernelNanoseconds();

struct SyntheticChunkDiarizer {
    int64_t frames = 592;  // 592 frames of 270 samples cover the 10 s window
    bool declareSegmentsOutput = true;

    std::filesystem::path writeSegmentation(const std::filesystem::path& folder,
                                            const std::string& name = "pyannote_segmentation") const;
    std::filesystem::path writeEmbedding(const std::filesystem::path& folder,
                                         const std::string& name = "wespeaker_v2") const;
};

}  // namespace sonavex::testsupport
