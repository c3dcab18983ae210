#pragma once
// The models a unified recognizer runs, loaded together from one folder (the encoder of the recognizer's form,
// the shared decoder, joint and vocabulary), and the encoder step both recognizers take per window. Not
// synchronised: the models belong to one recognizer, which guards them with its own lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedRnntDecoder.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"

namespace sonavex {

struct UnifiedModels {
    std::shared_ptr<platform::MLModel> encoder;
    std::shared_ptr<platform::MLModel> decoder;
    std::shared_ptr<platform::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;
    std::optional<UnifiedMelExtractor> melExtractor;

    // Loads `encoderFile` with `encoderConfiguration`, then the decoder and joint on the CPU, the vocabulary, a
    // fresh greedy decoder and a front end of `melWindowSamples`, each replacing its predecessor as it loads. An
    // 8-bit encoder that fails to load is logged (naming the recognizer's `form`) before the error passes on.
    void load(const std::filesystem::path& folder, const std::string& encoderFile,
              const platform::MLModelConfiguration& encoderConfiguration, UnifiedEncoderPrecision precision,
              const UnifiedConfig& config, int64_t melWindowSamples, const AppLogger& logger, const std::string& form);
    void release();

    // The encoder output [1, D, frames] of one window and how many of its frames hold audio (the encoder's reported
    // length, clamped to the frames). Throws ASRError::notInitialized without an encoder or front end, and
    // processingFailed for missing or misshapen outputs. `streamStart` is the window's position in its stream, for
    // the front end to reuse the frames successive windows share.
    struct Encoded {
        std::shared_ptr<platform::MLMultiArray> frames;
        int64_t validFrames = 0;
    };
    Encoded encode(const std::vector<float>& window, int64_t validSamples,
                   std::optional<int64_t> streamStart = std::nullopt);
};

}  // namespace sonavex
