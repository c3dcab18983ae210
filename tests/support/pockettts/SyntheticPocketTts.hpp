#pragma once
// Synthetic PocketTTS repositories for tests: language packs with the exact bundle, feature and file names of every
// placement and precision (`gpu` packs with joint caches and discovered names such as new_cache_N, `ane` packs with
// the fixed split names, an `aneState` multifunction bundle with float16 k_cache{i}/v_cache{i} states), a Mimi
// decoder with canonical state names, "constants_bin" with a tokenizer trained by spm_train at test time, a Mimi
// initial state and built-in voices written by a small safetensors writer. Decoys sit beside them as the hub
// publishes them: uncompiled packages, verify.wav, a "constants" folder, the other precision's step model and the
// pack's own Mimi encoder.
//
// The kernels are stubs that answer zero-filled outputs of the declared shapes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonavex/tts/pocket/PocketTtsConstants.hpp"

namespace sonavex::testing {
class LoopbackHub;
}

namespace sonavex::testsupport {

// ---- Safetensors ----------------------------------------------------------------------------------------------

struct SafetensorsTensor {
    std::string name;
    std::string dtype;  // "F32", "I64", ...
    std::vector<int64_t> shape;
    std::string bytes;
};
// 8-byte little-endian header length, the JSON header (names in the given order), then the tensors back to back.
std::string safetensorsFile(const std::vector<SafetensorsTensor>& tensors);
// Raw little-endian floats / one little-endian int64.
std::string floatBytes(const std::vector<float>& values);
std::string int64Bytes(int64_t value);

// A built-in voice: for each layer a [2, 1, seqLen, 16, 64] F32 cache (element k of layer i holds
// voiceCacheValue(i, k)) and an I64 offset.
std::string voiceFile(int64_t layers, int64_t seqLen, int64_t offset);
float voiceCacheValue(int64_t layer, int64_t index);

// ---- Packs ----------------------------------------------------------------------------------------------------

struct PocketPackOptions {
    bool withStateBundle = true;        // pocket_state.mlmodelc
    bool withBosBeforeVoice = true;     // constants_bin/bos_before_voice.bin
    bool withProjectionFiles = true;    // speaker_proj_weight.bin in 24-layer packs
    bool mimiPairedByName = false;      // Mimi state outputs named as their inputs (else var_N, paired by shape)
    int64_t voiceSeqLen = 4;            // positions of the built-in voice's caches
    int64_t voiceOffset = 3;
};

class SyntheticPocketTts {
public:
    // A SentencePiece model trained once per process with spm_train on English and French text.
    static const std::string& tokenizerModel();
    // Registers the stub kernels (idempotent).
    static void registerKernels();

    // Writes root/v2.1/<raw value>/ (every placement's bundles, constants, voices, decoys) and returns that folder.
    static std::filesystem::path writePack(const std::filesystem::path& repositoryRoot, PocketTtsLanguage language,
                                           const PocketPackOptions& options = {});
    // Files at the repository root: the shared Mimi encoder and the encoder recovery matrix.
    static void writeRepositoryRoot(const std::filesystem::path& repositoryRoot);
    // Publishes a written repository on the hub under the PocketTTS repository path.
    static void publish(testing::LoopbackHub& hub, const std::filesystem::path& repositoryRoot);
    // The hub's repository path of PocketTTS.
    static std::string remotePath();

    // Individual bundles (for tests that vary one).
    static void writeConditioner(const std::filesystem::path& folder, const std::string& name, int64_t layers, bool ane);
    static void writeFlowLM(const std::filesystem::path& folder, const std::string& name, int64_t layers, bool ane);
    static void writeFlowDecoder(const std::filesystem::path& folder);
    static void writeMimiDecoder(const std::filesystem::path& folder, bool pairedByName);
    static void writeStateBundle(const std::filesystem::path& folder, int64_t layers);
    static void writeMimiEncoder(const std::filesystem::path& folder, const std::string& name);
    // The default voice's constants folder files, bos, table, tokenizer and optional vectors.
    static void writeConstants(const std::filesystem::path& constantsFolder, PocketTtsLanguage language,
                               const PocketPackOptions& options);
    // The Mimi decoder's state inputs with their shapes, in canonical order.
    static const std::vector<std::pair<std::string, std::vector<int64_t>>>& mimiStates();

    static constexpr const char* stubKernelId = "test.pocket.stub";
};

}  // namespace sonavex::testsupport
