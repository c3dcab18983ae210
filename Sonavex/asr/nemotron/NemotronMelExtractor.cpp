/*
 * Turns raw samples into the encoder's mel input. AudioMelSpectrogram produces centred frames
 * stored frame-major, and this code transposes them into a new float32 [1, nMels, frames] array.
 */
#include "Sonavex/asr/nemotron/NemotronMelExtractor.hpp"

#include <stdexcept>

namespace sonavex {

NemotronMelExtractor::NemotronMelExtractor(int64_t nMels)
    : mel_(std::make_shared<AudioMelSpectrogram>(AudioMelSpectrogram::Options{.nMels = static_cast<int>(nMels)})),
      nMels_(nMels) {}

std::shared_ptr<platform::MLMultiArray> NemotronMelExtractor::melSpectrogram(const std::vector<float>& samples) const {
    return melSpectrogram(samples.data(), samples.size());
}

std::shared_ptr<platform::MLMultiArray> NemotronMelExtractor::melSpectrogram(const float* samples, size_t count) const {
    auto result = mel_->computeFlatTransposed(samples, count, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const int64_t frames = result.numFrames;
    auto out = platform::MLMultiArray::make({1, nMels_, frames}, platform::MLMultiArrayDataType::float32);
    // A new array is contiguous: [0, m, t] lies at m × frames + t. One pass straight into its storage.
    float* data = out->data<float>();
    const float* source = result.mel.data();
    // Checks the length before transposing, so a short result throws instead of reading past its
    // end.
    if (static_cast<int64_t>(result.mel.size()) < frames * nMels_)
        throw std::logic_error("mel engine returned fewer values than its frame count");
    for (int64_t t = 0; t < frames; ++t) {
        const float* row = source + t * nMels_;
        // With nMels 128 and 10 frames, source index 2 × 128 + 5 = 261 lands at 5 × 10 + 2 = 52.
        for (int64_t m = 0; m < nMels_; ++m) data[m * frames + t] = row[m];
    }
    return out;
}

}  // namespace sonavex
