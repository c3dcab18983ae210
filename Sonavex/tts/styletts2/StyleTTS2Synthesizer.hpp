#pragma once
// One chunk of StyleTTS2 token ids plus a reference mel → 24 kHz audio, through the eight stage models of the store
// and the glue math between them. Keeps nothing between calls; one call at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class StyleTTS2ModelStore;

class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel` holds 80 × referenceMelFrames values, bin-major. Throws StyleTTS2Error.
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int64_t referenceMelFrames, float alpha, float beta, uint64_t noiseSeed);

    // Output names of a model in plain string order.
    static std::vector<std::string> orderedOutputs(const platform::MLModel& model);

private:
    std::mutex mutex_;
    AppLogger logger_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonavex
