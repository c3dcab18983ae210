#pragma once
// A synthetic streaming Sortformer model and the audio it diarizes.
//
// The kernel ("test.sortformer") reads the log-mel chunk and turns each 8-frame diarization frame into an embedding
// whose first two values are the frame's activity in a low band (below ~0.9 kHz) and a high band (above ~1.9 kHz).
// Speaker slots are handed out by first appearance, scanning the speaker cache, then the FIFO, then the chunk, so a
// voice keeps its slot only while the cache and FIFO carry it forward, as with the real model. Probabilities are a
// sigmoid of each band's activity. Inputs are checked against the declared geometry so that wiring faults fail loudly.
//
// The dialogue generator makes a low voice (harmonics of 220 Hz) and a high voice (2.2 and 3.1 kHz) taking turns.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/diarization/streaming/SortformerConfig.hpp"

namespace sonavex::testsupport {

inline constexpr const char* sortformerKernelId = "test.sortformer";

// Registers the kernel (idempotent, thread-safe).
void registerSortformerKernel();

// Time the kernel has spent predicting and the number of its calls since the process started (benchmarks).
struct SortformerKernelStats {
    int64_t calls = 0;
    int64_t nanoseconds = 0;
};
SortformerKernelStats sortformerKernelStats();

struct SortformerTestBundle {
    SortformerConfig config = SortformerConfig::defaults();
    // Outputs named with the "_out" suffix (else without).
    bool outputSuffix = true;
    platform::MLMultiArrayDataType embeddingType = platform::MLMultiArrayDataType::float32;
    // Creator-defined metadata; by default the five chunk keys of `config`.
    std::optional<std::map<std::string, std::string>> metadata;

    std::filesystem::path writeCompiled(const std::filesystem::path& folder, const std::string& name) const;
    std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& name) const;
};

enum class Voice { low, high };

struct DialogueTurn {
    Voice voice;
    double start;  // seconds
    double end;
};

// 16 kHz audio with the given turns (silence between them), `seconds` long.
std::vector<float> renderDialogue(const std::vector<DialogueTurn>& turns, double seconds);
// One voice speaking for `seconds`.
std::vector<float> renderVoice(Voice voice, double seconds);
// A 30 s two-voice dialogue with gaps, back-to-back changes of speaker and turns of different lengths.
std::vector<DialogueTurn> standardDialogue();
// The standard dialogue repeated every 30 s, rendered to `seconds` of audio (long recordings for benchmarks).
std::vector<float> repeatedDialogue(double seconds);

}  // namespace sonavex::testsupport
