#pragma once
// Synthetic PocketTTS repositories for tests: language packs with the exact bundle, feature and file names of every
// placement and precision (`gpu` packs with joint caches and discovered names such as new_cache_N, `ane` packs with
// the fixed split names, an `aneState` multifunction bundle with float16 k_cache{i}/v_cache{i} states), a Mimi
// decoder with canonical state names, "constants_bin" with a tokenizer trained by spm_train at test time, a Mimi
// initial state and built-in voices written by a small safetensors writer. Decoys sit beside them as the hub
// publishes them: uncompiled packages, verify.wav, a "constants" folder, the other precision's step model and the
// pack's own Mimi encoder.
//
// Behaviour, so that whole pipelines run without weights:
// - Text embedding rows carry the text marker (7.0) in element 1; the conditioning models write each valid row into
//   every layer's cache (keys and values) at `position` and advance the counters.
// - The flow LM writes one row per step and raises its end-of-speech logit (1.0, else -10.0) once the steps since the
//   last text row reach the number of text rows: a chunk whose normalised text has T tokens ends at step e = T.
//   A voice whose first key value is the endless marker (-1000) never ends.
// - The hidden state follows the sequence; the flow decoder's latent is the noise plus a tenth of the hidden state.
// - The Mimi decoder passes its states through, counts calls in "attn0_offset" and writes latent[k % 32] / 4 plus
//   count / 1000 as sample k.
// - The state bundle does the same over float16 buffers, read and written through their strides.
// - The Mimi encoders copy the input: conditioning (i, j) is audio sample i * 1920 + j.
// Every kernel adds its run time to a process-wide counter, so benchmarks can subtract model time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"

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

    // A voice snapshot of one position whose counters say `offset` (the text starts there); endless voices never
    // reach end of speech. With `risingEosLogit`, the end-of-speech logit rises to that value instead of 1.0 (so the
    // threshold itself can be met exactly).
    static PocketTtsVoiceData voiceAt(int64_t layers, int64_t offset, bool endless = false,
                                      std::optional<float> risingEosLogit = std::nullopt);

    static int64_t kernelNanoseconds();
    static int64_t kernelCalls();
    static int64_t flowLMCalls();  // flow-LM and state-generate predictions
    static void resetKernelCounters();  // and ends any hold
    // Holds the flow-LM call with this ordinal (as flowLMCalls() counts) until the task that makes it is cancelled,
    // so a test stops generation at a known step whatever the speed of its threads. 0: no hold.
    static void holdFlowLMCall(int64_t ordinal);
    // Waits until the held call has begun; false when it has not within `limit`.
    static bool waitForHeldFlowLMCall(std::chrono::milliseconds limit);
    // Data pointers of the Mimi decoder's inputs at its last call, by input name.
    static std::map<std::string, const void*> lastMimiInputs();

    static constexpr float textMarker = 7.0f;
    static constexpr float endlessMarker = -1000.0f;
    // A first key value that makes the third key value the rising end-of-speech logit.
    static constexpr float risingLogitMarker = -2000.0f;
    static constexpr const char* stubKernelId = "test.pocket.stub";
    static constexpr const char* conditionerKernelId = "test.pocket.conditioner";
    static constexpr const char* flowLMKernelId = "test.pocket.flowlm";
    static constexpr const char* flowDecoderKernelId = "test.pocket.flowdecoder";
    static constexpr const char* mimiKernelId = "test.pocket.mimi";
    static constexpr const char* stateKernelId = "test.pocket.state";
    // Mimi encoders: "conditioning" [1, 125, 1024] with element (i, j) = audio sample i * 1920 + j. The shared
    // encoder (mimi_encoderv2) answers float16 in rows padded to 1040 values; the pack's own (v3) float32.
    static constexpr const char* encoderKernelId = "test.pocket.encoder";
    // Element k of the recovery matrix (target false) or of a pack's speaker projection (target true).
    static float projectionValue(int64_t index, bool target);
};

}  // namespace sonavex::testsupport
