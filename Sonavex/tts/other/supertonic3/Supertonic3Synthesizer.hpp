#pragma once
// The Supertonic-3 model chain for one chunk of text: character ids → duration predictor → text encoder → a noisy
// latent of the predicted length → the vector estimator's denoising steps → vocoder, cut to the predicted duration.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Types.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3UnicodeProcessor.hpp"

namespace sonavex {

class Supertonic3ModelStore;

// A source of uniform floats in [0, 1).
using Supertonic3UniformSource = std::function<float()>;

namespace Supertonic3LatentSampler {
struct Sample {
    std::vector<float> noisyLatent;  // [batch][channel][frame]
    std::vector<float> latentMask;   // [batch][frame]
    int64_t bsz = 0, channels = 0, length = 0;
};
// Gaussian noise covering the longest duration, zero (and masked) past each item's own length. Sizes and
// durations are checked before anything is allocated: a non-positive size, a non-finite duration, or a latent
// longer than Supertonic3Constants::maxLatentSeconds of audio fail with inferenceFailed, stage "vector_estimator".
Sample sampleNoisyLatent(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                         int64_t chunkCompress, int64_t latentDim, const Supertonic3UniformSource& rng = {});
std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen);
// A source seeded from std::random_device: fresh noise on every call.
Supertonic3UniformSource systemSource();
}  // namespace Supertonic3LatentSampler

namespace Supertonic3MultiArray {
// invalidTensorShape (stage "makeFloat32"/"makeInt32") when the value count differs from the shape's product.
std::shared_ptr<platform::MLMultiArray> makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
std::shared_ptr<platform::MLMultiArray> makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);
// Every element in logical order (through the strides), as floats.
std::vector<float> extractFloats(const platform::MLMultiArray& array);
}  // namespace Supertonic3MultiArray

class Supertonic3Synthesizer {
public:
    struct Output {
        std::vector<float> samples;
        float duration = 0;
    };

    // `rng`: the latent sampler's source; absent: systemSource() for every call.
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           Supertonic3UniformSource rng = {});

    Output infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                 int totalSteps, float speed) const;

    static std::shared_ptr<platform::MLFeatureProvider> predict(const std::string& stage,
                                                                const platform::MLModel& model,
                                                                std::map<std::string, platform::MLFeatureValue> inputs);
    static std::shared_ptr<platform::MLMultiArray> reshape(const std::shared_ptr<platform::MLMultiArray>& array,
                                                           const std::vector<int64_t>& shape);
    static std::shared_ptr<platform::MLMultiArray> makeInt32(std::span<const int32_t> values,
                                                             const std::vector<int64_t>& shape);
    static std::shared_ptr<platform::MLMultiArray> makeFloat32(std::span<const float> values,
                                                               const std::vector<int64_t>& shape);

private:
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3UniformSource rng_;
};

}  // namespace sonavex
