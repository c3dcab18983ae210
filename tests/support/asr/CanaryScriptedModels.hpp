#pragma once
// A scripted Canary model set, so the real windowing, decoder loop and merge run on designed audio.
//
// Designed audio: each token is a 500 Hz tone burst whose peak amplitude is id / scale (canaryToneAudio). The
// scripted models recover the ids from the audio:
//   Preprocessor "audio_signal" [1, 240000], "audio_length" [1] -> "processed" [1, 128, 1501] (bin 0 = peak of each
//     160-sample frame, bin 1 = frame index), "processed_length" [1];
//   Encoder "features", "features_length" -> "encoder" [1, 1024, 188] (hidden 0 = peak over 8 frames, hidden 1 =
//     frame index), "encoder_length" [1];
//   Decoder "input_ids" [1, L], "decoder_mask" [1, L], "encoder_embeddings" [1, 188, 1024], "encoder_mask" [1, 188]
//     -> "decoder" [1, L, 1024]: the id sequence is the runs of non-zero rounded peaks of the unmasked frames; the
//     row at the last filled position holds the next id (or 3 at the end) in hidden unit 0. It checks that the
//     embeddings are frame-major and that the ids fed back so far are the ids it produced;
//   Projection "hidden" [1, 1024] -> "logits" [1, 16384] (float16 or float32): one-hot at the id in hidden unit 0.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::testsupport {

struct CanaryScriptOptions {
    int64_t scale = 500;
    int64_t promptLength = 10;
    int64_t decoderSteps = 128;  // L declared by the decoder's "input_ids"
    platform::MLMultiArrayDataType logitsType = platform::MLMultiArrayDataType::float16;
    // Declared hidden width of the decoder output (1024 for a well-formed model).
    int64_t decoderOutputWidth = 1024;
    // Precision file names to write ("EncoderInt4"/"DecoderInt4" for int4).
    std::string encoderName = "EncoderInt4";
    std::string decoderName = "DecoderInt4";
    // Write Projection as an uncompiled package instead of a compiled bundle.
    bool projectionAsPackage = false;
    // Pieces written to vocab.json: id -> "\u2581w<id>" for each id here.
    std::vector<int64_t> vocabularyIds;
    bool writeVocabulary = true;
};

void registerCanaryKernels();
// Writes the four models (and vocab.json) into `folder`.
void writeCanaryModelSet(const std::filesystem::path& folder, const CanaryScriptOptions& options = {});
// 16 kHz audio: each id a tone burst of `samplesPerToken` samples at amplitude id / scale.
std::vector<float> canaryToneAudio(const std::vector<int64_t>& ids, int64_t samplesPerToken, int64_t scale = 500);

}  // namespace sonavex::testsupport
