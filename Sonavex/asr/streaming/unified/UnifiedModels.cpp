/*
 * Loads and drops the model set of one unified recognizer, and runs one window through the front
 * end and encoder. load fills the encoder first, then the decoder and joint, the tokenizer, a
 * greedy decoder built over those two models, and a front end. encode needs the front end and
 * encoder from an earlier load and passes the mel arrays to the encoder through a feature
 * provider. release resets every member, so encode after it throws notInitialized.
 */
#include "Sonavex/asr/streaming/unified/UnifiedModels.hpp"

#include <algorithm>
#include <cmath>

#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"

namespace sonavex {

void UnifiedModels::load(const std::filesystem::path& folder, const std::string& encoderFile,
                         const platform::MLModelConfiguration& encoderConfiguration, UnifiedEncoderPrecision precision,
                         const UnifiedConfig& config, int64_t melWindowSamples, const AppLogger& logger,
                         const std::string& form) {
    // The decoder and joint run on the CPU whatever configuration the encoder is given.
    platform::MLModelConfiguration cpu;
    cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
    try {
        // The encoder loads first, so a failure here leaves every other member as the previous
        // load left it; the catch only adds a log line for the 8-bit precision and rethrows the
        // same exception.
        encoder = platform::MLModel::load(folder / encoderFile, encoderConfiguration);
    } catch (...) {
        if (precision == UnifiedEncoderPrecision::int8)
            logger.error("The 8-bit " + form +
                         " encoder failed to load; some devices cannot build an execution plan for it, the fp16 "
                         "precision is the remedy");
        throw;
    }
    decoder = platform::MLModel::load(folder / std::string(ModelNames::ParakeetUnified::decoderFile), cpu);
    jointDecision = platform::MLModel::load(folder / std::string(ModelNames::ParakeetUnified::jointDecisionFile), cpu);
    tokenizer = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::ParakeetUnified::vocab));
    // Built after the decoder and joint because it takes the freshly loaded pair; its constructor
    // resets it to empty states and the blank token.
    rnntDecoder = std::make_unique<UnifiedRnntDecoder>(decoder, jointDecision, config);
    // emplace destroys any earlier front end along with its kept frames, so after a reload every
    // stream starts afresh.
    melExtractor.emplace(config.melFeatures, melWindowSamples);
}

void UnifiedModels::release() {
    encoder.reset();
    decoder.reset();
    jointDecision.reset();
    rnntDecoder.reset();
    tokenizer.reset();
    melExtractor.reset();
}

UnifiedModels::Encoded UnifiedModels::encode(const std::vector<float>& window, int64_t validSamples,
                                             std::optional<int64_t> streamStart) {
    if (!melExtractor || !encoder) throw ASRError::notInitialized();
    const auto features = melExtractor->features(window, validSamples, streamStart);
    const UnifiedEncoderFeatureProvider input(features.mel, features.length);
    const auto output = encoder->prediction(input);
    const auto encodedValue = output->featureValue("encoder");
    const auto lengthValue = output->featureValue("encoder_length");
    if (!encodedValue || !encodedValue->multiArrayValue() || !lengthValue || !lengthValue->multiArrayValue() ||
        lengthValue->multiArrayValue()->count() < 1)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    Encoded out;
    out.frames = encodedValue->multiArrayValue();
    const auto& shape = out.frames->shape();
    if (shape.size() != 3 || shape[0] < 1)
        throw ASRError::processingFailed("Unified encoder output must be [1, D, frames]");
    // The inner clamp keeps the cast to int64_t defined for huge values, and the outer one bounds
    // it by the real frame count: a reported 57.0 with 50 frames gives 50, -3 gives 0, and NaN
    // gives 0.
    const double reported = lengthValue->multiArrayValue()->get(int64_t{0});
    out.validFrames = std::isfinite(reported)
                          ? std::clamp<int64_t>(static_cast<int64_t>(std::clamp(reported, 0.0, 1e15)), 0, shape[2])
                          : 0;
    return out;
}

}  // namespace sonavex
