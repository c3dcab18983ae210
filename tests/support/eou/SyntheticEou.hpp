#pragma once
// A synthetic end-of-utterance model folder with the exact bundle, feature and vocabulary names:
// "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json" and optionally
// "decoder_joint_decision_fused.mlmodelc".
//
// The script: per chunk (counted from the caches' last reset), per encoder frame, up to two symbols the decoder is
// to emit on that frame (an ordinary token, then possibly a second token or the end-of-utterance id); a frame left
// out or given no symbols is blank.
// - The encoder ("test.eou.encoder") checks its inputs' shapes (audio_length must equal the frame count) and that its
//   four caches carry one stamp: every cache holds the same count in its first element, the count of chunks since
//   the caches were made. A cache that is not its previous output (zeros fed with a later length, a stale array)
//   fails the prediction. It writes the stamp plus one into the new caches and encodes the chunk's frames into
//   "encoded_output" [1, 4, validOutputLen + 1]: element 0 of a frame is the first symbol, element 1 the second
//   (blank when none). The one frame beyond the valid ones holds the token `beyondValidToken`.
// - The prediction network ("test.eou.decoder") writes the fed token into element 0 of its "decoder" output at the
//   last time step (earlier steps hold -5) and passes c through; h comes back with element 0 raised by one, so the
//   state counts the tokens the decoder kept.
// - The joint ("test.eou.joint") and the fused model ("test.eou.fused") pick the frame's second symbol when the
//   token they are conditioned on equals its first symbol, else its first symbol. So a frame's first symbol must
//   differ from the token emitted before it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Sonavex/asr/streaming/eou/StreamingChunkSize.hpp"

namespace sonavex::testsupport {

struct SyntheticEouOptions {
    StreamingChunkSize chunkSize = StreamingChunkSize::ms160;
    // script[chunk][frame] = symbols of that frame.
    std::vector<std::vector<std::vector<int32_t>>> script;
    bool withFused = true;
    int64_t decoderSteps = 1;         // time steps of the "decoder" output
    bool omitEncodedOutput = false;   // an encoder without "encoded_output"
    bool rank2EncodedOutput = false;  // "encoded_output" as [4, T]
    bool emptyTokenId = false;        // a joint whose "token_id" has no element
    std::vector<std::string> omit;    // bundles or files to leave out
};

class SyntheticEou {
public:
    static constexpr int32_t blank = 1026;
    static constexpr int32_t eou = 1024;
    static constexpr int32_t beyondValidToken = 900;
    static constexpr int32_t unknownToken = 999;  // not in the vocabulary
    static constexpr int64_t hidden = 4;

    // "▁hello" 10, "▁world" 11, "▁good" 12, "bye" 13, "." 14, "▁again" 15, "▁extra" 900.
    static const std::map<int64_t, std::string>& vocabulary();
    static int32_t tokenId(const std::string& piece);
    static std::string vocabularyJson();

    static void writeFolder(const std::filesystem::path& folder, const SyntheticEouOptions& options);
    // Registers the four kernels (idempotent).
    static void registerKernels();
    // Encoder predictions since the process started (all models).
    static int64_t encoderCalls();
};

}  // namespace sonavex::testsupport
