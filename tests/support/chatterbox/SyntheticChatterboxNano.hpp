#pragma once
// A synthetic Chatterbox Nano model folder holding both output capacities, and the kernels that run it.
//
// Files: the prefill, decode, both flow and both vocoder bundles; "tables/tables.safetensors" (F16 "text_emb" of
// 50,276 × 768 and "speech_emb" of 6,563 × 768, rows encoding their ids), "tables/voice-default.safetensors" (8
// conditioning rows, 10 prompt tokens by default), and the tokenizer files (the 256 byte symbols, a few merges and
// two added tokens). The text table is large (about 77 MB), so one template is written per process and copied.
//
// Kernels check what they get: the prefill checks the rows (conditioning, text, start of speech, zeros) and writes a
// per-layer pattern and its bookkeeping into "kv_k"/"kv_v"; the decode fails unless its state holds the pattern and
// "cur_len" grows by one. Logits favour the scripted token of each step. The flow's "mel" carries the tokens in
// channel 0 (two frames per token); the vocoder's "audio" is that channel per 480 samples plus 1e-3 × noise.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/chatterbox/SyntheticChatterbox.hpp"

namespace sonavex::testsupport {

struct SyntheticChatterboxNano {
    static constexpr int condRows = 8;
    static constexpr int promptTokenBase = 500;

    struct Script {
        // Token favoured at step k (0 = prefill); past the end the stop token.
        std::vector<int> tokens;
    };
    struct Record {
        int prefillCalls = 0;
        int decodeCalls = 0;
        int64_t inputLen = 0;
        std::vector<int> textIds;
        std::vector<int> fedTokens;
        std::vector<int> flowTokens;  // after the prompt, up to token_len
        int64_t tokenLen = 0;
        int64_t promptLen = 0;
        int64_t noisyFrames = 0;      // frames of "z" channel 0 holding noise
        int64_t tokenBucket = 0;      // the flow's "tokens" width
        int64_t vocoderFrames = 0;    // non-zero frames of the vocoder's mel channel 0
    };

    static void registerKernels();
    // Writes the whole folder (both capacities) into `folder` (<root>/chatterbox-nano).
    static void writeFolder(const std::filesystem::path& folder);
    // The voice file's tensors with `promptTokens` prompt tokens (prompt tokens 500, 501, ...).
    static std::vector<SyntheticChatterbox::Tensor> voiceTensors(int promptTokens = 10);
    static std::vector<SyntheticChatterbox::Tensor> tableTensors(int64_t width = 768);
    static std::string vocabJson();
    static std::string mergesText();
    static std::string addedTokensJson();

    static Script defaultScript();  // 20 distinct tokens 100, 101, ..., then stop
    static void setScript(Script script);
    static Record record();
};

}  // namespace sonavex::testsupport
