#pragma once
// A complete synthetic model folder of the multilingual Chatterbox engine, and the kernels that run it.
//
// Files: the four bundles; "tables/tables.safetensors" (F16 tables at the minimum sizes, rows encoding their ids so
// that kernels can read back what they were fed), "tables/voice-default.safetensors" (34 conditioning rows, 10
// prompt tokens, 20 prompt frames, a 192-value embedding) and the tokenizer JSON (letters, digits, a few
// punctuation marks and merges, added tokens "[en]", "[fr]", "[SPACE]", "[UNK]").
//
// Kernels check what they get and fail loudly on a wiring fault: the prefill checks the two-sequence layout and
// writes a per-layer pattern (and the prefill length) into "kv_k"/"kv_v"; the decode fails unless its state holds
// that pattern and "cur_len" grows by one per step. Logits follow a script (conditional and unconditional rows
// differ, so guidance matters) and "align_attn" follows the text as the script says. The flow's "mel" carries the
// tokens (channel 0, two frames per token) and the noise "z" (channel 1); the vocoder's "audio" is mel channel 0 per
// 480-sample frame plus 1e-3 × the first noise row, so prompt removal, trimming and the fade can be checked.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sonavex::testsupport {

struct SyntheticChatterbox {
    static constexpr int condRows = 34;
    static constexpr int promptTokenCount = 10;
    static constexpr int promptTokenBase = 500;  // prompt tokens are 500, 501, ...
    // Offset of the decoy token the unconditional row prefers (so guidance changes the winner).
    static constexpr int decoyOffset = 3000;

    enum class Alignment {
        walk,  // one text position per step, then stays at the last one (long-tail stop after completion)
        hold,  // stays on the first text position (the stop token is suppressed throughout)
        end,   // on the last text position from the start (nothing suppressed)
    };

    struct Script {
        // Token the logits favour at step k (0 = prefill); past the end the stop token is favoured.
        std::vector<int> tokens;
        Alignment alignment = Alignment::walk;
        bool decoys = true;
        // Elements of "kv_k"/"kv_v" the prefill returns (short caches for the count checks; 0 = full size).
        int64_t kvElements = 0;
        // Leave out this prefill output ("" = none).
        std::string dropPrefillOutput;
    };

    // What the kernels saw in the last run.
    struct Record {
        int prefillCalls = 0;
        int decodeCalls = 0;
        int64_t prefillLength = 0;            // input_len
        std::vector<int> textIds;             // decoded from the prefill embeddings
        std::vector<int> fedTokens;           // tokens the decode steps received, in order
        std::vector<int> flowTokens;          // "tokens" after the prompt, up to token_len
        int64_t tokenLen = 0;
        int64_t promptLen = 0;
        std::vector<float> phases;            // the vocoder's phase_vec
    };

    static void registerKernels();
    // Writes every file of the model folder (`folder` is <root>/chatterbox-multilingual). The first call in a
    // process writes a template; later calls copy it.
    static void writeFolder(const std::filesystem::path& folder);

    // The default script: distinct tokens 100, 101, ... for 1000 steps, walking alignment.
    static Script defaultScript();
    // Sets the script the kernels follow (process-wide) and clears the record.
    static void setScript(Script script);
    static Record record();

    // Safetensors bytes of named tensors, in the given order.
    struct Tensor {
        std::string name;
        std::string dtype;
        std::vector<int64_t> shape;
        std::string bytes;
    };
    static std::string safetensors(const std::vector<Tensor>& tensors, const std::string& metadataJson = "");
    static std::string f16Bytes(std::span<const float> values);
    static std::string f32Bytes(std::span<const float> values);
    static std::string i32Bytes(std::span<const int32_t> values);

    static std::string tokenizerJson();
    // The voice file's tensors (to write variants of it).
    static std::vector<Tensor> voiceTensors(int64_t conditioningRows = condRows);
    // The tables file's tensors with the given row counts and width.
    static std::vector<Tensor> tableTensors(int64_t textRows = 2454, int64_t speechRows = 8194,
                                            int64_t textPosRows = 256, int64_t speechPosRows = 1024,
                                            int64_t width = 1024);
};

}  // namespace sonavex::testsupport
