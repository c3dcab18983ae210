#pragma once
// The log-mel front end both Nemotron engines feed their encoders: 16 kHz, 512-point DFT, hop 160, symmetric Hann
// window of 400, pre-emphasis 0.97 restarted on every call, additive floor 2^-24, centred framing. The result is
// float32 [1, nMels, frames]. One extractor serves one call at a time (the mel engine reuses its scratch buffers).
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

namespace sonavex {

class NemotronMelExtractor {
public:
    explicit NemotronMelExtractor(int64_t nMels);

    std::shared_ptr<platform::MLMultiArray> melSpectrogram(const std::vector<float>& samples) const;
    std::shared_ptr<platform::MLMultiArray> melSpectrogram(const float* samples, size_t count) const;

    const std::shared_ptr<AudioMelSpectrogram>& mel() const { return mel_; }
    int64_t nMels() const { return nMels_; }
    int64_t hopLength() const { return hopLength_; }

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    int64_t nMels_;
    int64_t hopLength_ = 160;
};

}  // namespace sonavex
