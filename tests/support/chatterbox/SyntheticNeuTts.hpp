#pragma once
// A synthetic NeuTTS model folder and the kernels that run it.
//
// Files: the prefill, decode and codec bundles; "tokenizer.json" (the 256 byte symbols and a few merges, the special
// tokens, the seven emotion tokens and 65,536 generated speech tokens "<|speech_N|>" from id 2000); one reference
// per preset ("samples/<preset>.json", ten codes 7, 8, ... and a short transcript).
//
// Kernels check what they get: the prefill checks the prompt (framed, padded with zeros) and writes a per-layer
// pattern and its length into its float32 caches; the decode fails unless its state holds that pattern and "cur_len"
// grows by one. Logits favour the scripted speech tokens; the codec returns 480 samples per code, each the code
// × 1e-3.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonavex::testsupport {

struct SyntheticNeuTts {
    static constexpr std::int64_t speechBase = 2000;
    static constexpr std::int64_t textPromptStart = 1000;
    static constexpr std::int64_t textPromptEnd = 1001;
    static constexpr std::int64_t speechGenerationStart = 1002;
    static constexpr std::int64_t speechGenerationEnd = 1003;
    static constexpr std::int64_t vocabularySize = speechBase + 65536;

    struct Script {
        // Speech tokens favoured before the end token is favoured (the decoder's steps count from the prefill).
        int speechSteps = 60;
        // Two speech tokens share the top score at every step, so the seed decides between them.
        bool twoWay = true;
        // The end token is favoured from the first draw (speech tokens come second).
        bool endFirst = false;
    };
    struct Record {
        int prefillCalls = 0;
        int decodeCalls = 0;
        int64_t promptLength = 0;
        std::vector<int> fedTokens;
        std::vector<int> codecCodes;
        int64_t lastCurLen = 0;
    };

    static void registerKernels();
    static void writeFolder(const std::filesystem::path& folder);  // <root>/neutts-2e
    static std::string tokenizerJson();
    static std::string referenceJson(int codes = 10);
    static void setScript(Script script);
    static Record record();
};

}  // namespace sonavex::testsupport
