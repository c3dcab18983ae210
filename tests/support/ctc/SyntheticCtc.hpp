#pragma once
// A synthetic CTC keyword-spotting model folder with the exact file, bundle and feature names: "MelSpectrogram.mlmodelc",
// "AudioEncoder.mlmodelc", "vocab.json" and a small BPE "tokenizer.json" that spells the test terms.
//
// Designed audio: every token id below the blank has its own tone (250 + 100 × id Hz). A spoken token is a burst of
// its tone over whole 80 ms frames (1280 samples) counted from the start of the model's window.
// - The mel model ("test.ctc.mel") takes "audio" (240000 samples; [240000] or [1, 240000], float32 or float16) and
//   "audio_length", and outputs "melspectrogram_features" [1, 40, 188] (per frame, each id's tone power) and
//   "mel_length" = ceil(audio_length / 1280).
// - The encoder ("test.ctc.encoder") takes the features, "mel_length" and "input_1" (float16 [1, 1, 1, 1], must be 1)
//   and scores every one of the 188 frames: inside mel_length, a frame whose strongest tone is loud gets a peak of
//   12 on that id, else on the blank (id 40); every other score is -4. It writes "ctc_head_raw_output" (these
//   scores) and, when declared, "ctc_head_output" (their log-softmax), as [1, 188, 41] or [1, 41, 1, 188].
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonavex/vocabulary/CtcModels.hpp"

namespace sonavex::testsupport {

struct SyntheticCtcOptions {
    bool rank4Output = false;         // [1, V, 1, T] head output
    bool onlyNormalisedHead = false;  // declare only "ctc_head_output"
    bool float16Audio = false;        // "audio" declared float16
    bool twoDimensionalAudio = false; // "audio" declared [1, 240000]
    std::vector<std::string> omit;    // file or bundle names to leave out
};

struct SpokenToken {
    int64_t id = 0;
    int64_t startSample = 0;
    int64_t samples = 1280;
    float amplitude = 0.3f;
};

class SyntheticCtc {
public:
    static constexpr int64_t samplesPerFrame = 1280;
    static constexpr int64_t windowSamples = 240000;
    static constexpr int64_t windowFrames = 188;
    static constexpr int64_t tonedIds = 40;

    // id -> piece: "<unk>", "▁", "a"…"z", then the merged pieces of the test terms ("▁neb", "ula", "▁or", "bit",
    // "▁cat", ...). The blank id is the entry count (40).
    static const CtcVocabulary& vocabulary();
    static int64_t blankId() { return tonedIds; }
    static int64_t tokenId(const std::string& piece);
    static std::string vocabularyJson();
    static std::string tokenizerJson();

    static void writeFolder(const std::filesystem::path& folder, const SyntheticCtcOptions& options = {});
    // Registers both kernels (idempotent).
    static void registerKernels();

    // Samples holding the bursts, at least `minimumSamples` long.
    static std::vector<float> audio(const std::vector<SpokenToken>& tokens, int64_t minimumSamples = 0);
    // The ids spoken one after another from `startSample`, each `framesPerToken` frames long.
    static std::vector<SpokenToken> say(const std::vector<int64_t>& ids, int64_t startSample,
                                        int64_t framesPerToken = 2);
};

}  // namespace sonavex::testsupport
