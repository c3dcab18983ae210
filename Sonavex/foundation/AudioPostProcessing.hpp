#pragma once
// Filters that clean up synthesized speech, and plausibility checks of input audio and speaker embeddings.
// All arithmetic is single precision.
#include <chrono>
#include <string>
#include <vector>

namespace sonavex {

namespace AudioPostProcessor {
// First-order high-pass (rumble removal); arrays shorter than 2 samples are unchanged.
void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
// First-order low-pass; arrays shorter than 2 samples are unchanged.
void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
// High-shelf biquad with gain `reductionDb` (negative cuts) at `cutoffHz`; arrays shorter than 3 are unchanged.
void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
// 80 Hz high-pass; then, for a negative `deEssAmount`, a 6 kHz shelf of that gain; then, with `smoothing`, a
// 10 kHz low-pass.
void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);
}  // namespace AudioPostProcessor

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0.0f;
    std::vector<std::string> issues;  // in the order the checks ran
};

struct AudioValidation {
    // 16 kHz samples: at least 1 second, not empty, RMS at least 0.01.
    AudioValidationResult validateAudio(const float* samples, std::size_t count) const;
    AudioValidationResult validateAudio(const std::vector<float>& samples) const {
        return validateAudio(samples.data(), samples.size());
    }
    // Non-empty, every value finite, Euclidean norm above 0.1.
    bool validateEmbedding(const std::vector<float>& embedding) const;
};

// A declared sample-ring record with no behaviour; kept for callers that name it.
struct AudioBuffer {
    struct ProcessedChunk {
        int startSample = 0;
        int endSample = 0;
        std::chrono::system_clock::time_point timestamp;
    };
    std::vector<float> buffer;
    int capacity = 0;
    int writePosition = 0;
    int readPosition = 0;
    int count = 0;
    std::vector<ProcessedChunk> processedChunks;
};

}  // namespace sonavex
