#pragma once
// One chunk of interspersed Warble ids → 24 kHz audio: the encoder's prior and durations, a seeded latent at frame
// rate, the synthesizer of the smallest frame bucket, then cut, edge fade and clamp.
#include <cstdint>
#include <memory>
#include <vector>

#include "Sonavex/foundation/SplitMix64.hpp"
#include "Sonavex/tts/styletts2/WarbleConstants.hpp"

namespace sonavex {

class WarbleModelStore;

// SplitMix64 uniforms in (0, 1] and paired Box–Muller normals in 32-bit floats.
class WarbleNoise {
public:
    static constexpr uint64_t zeroSeedReplacement = SplitMix64::gamma;
    explicit WarbleNoise(uint64_t seed) : generator_(seed == 0 ? zeroSeedReplacement : seed) {}
    float nextGaussian();

private:
    uint64_t next() { return generator_.next(); }
    SplitMix64 generator_;
    bool hasSpare_ = false;
    float spare_ = 0.0f;
};

class WarbleSynthesizer {
public:
    WarbleSynthesizer(std::shared_ptr<WarbleModelStore> store, WarbleVariant variant);

    std::vector<float> synthesize(const std::vector<int32_t>& tokens, float noiseScale, float speed,
                                  uint64_t noiseSeed) const;

    // Fades both ends over 120 samples (half the buffer when shorter than 240).
    static void edgeFade(std::vector<float>& samples);

private:
    std::shared_ptr<WarbleModelStore> store_;
    WarbleVariant variant_;
};

}  // namespace sonavex
