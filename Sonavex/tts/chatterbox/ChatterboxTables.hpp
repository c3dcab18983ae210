#pragma once
// Embedding tables and voice conditioning of both Chatterbox engines, read from safetensors files in the engine's
// model folder. Tables are flat row-major float arrays, so a row is a contiguous slice copied straight into model
// inputs.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace sonavex {

struct ChatterboxTables {
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<float> values;  // rows x cols, row-major

        // Row r (callers keep r below `rows`).
        std::span<const float> row(std::int64_t r) const {
            return {values.data() + r * cols, static_cast<size_t>(cols)};
        }
    };

    // The voice conditioning (the same layout for both engines).
    struct Voice {
        Table condEmb;                        // "t3_cond_emb": rows that open every prefill
        std::vector<std::int32_t> promptTokens;  // "prompt_token": speech tokens of the reference recording
        Table promptFeat;                     // "prompt_feat": 80-column mel frames, two per prompt token
        std::vector<float> embedding;         // "embedding": speaker embedding (192 values)
    };

    // Chatterbox Nano's tables (no position tables).
    struct Nano {
        Table textEmb;    // "text_emb"
        Table speechEmb;  // "speech_emb"
        static Nano load(const std::filesystem::path& tablesURL);
    };

    Table textEmb;    // "text_emb"
    Table speechEmb;  // "speech_emb"
    Table textPos;    // "text_pos_emb"
    Table speechPos;  // "speech_pos_emb"

    // Reads the four tables in field order; the first failure ends the load.
    static ChatterboxTables load(const std::filesystem::path& tablesURL);
    // Reads "t3_cond_emb", "prompt_feat", "prompt_token" and "embedding", in that order.
    static Voice loadVoice(const std::filesystem::path& voiceURL);
    // The multilingual engine's dimension check: "tables dimensions mismatch", then "voice dimensions mismatch".
    static void validate(const ChatterboxTables& tables, const Voice& voice);
};

}  // namespace sonavex
