/*
 * Turns up to three windows of audio plus one frame mask per local speaker into speaker
 * embeddings, running the embedding model once for each mask that is active enough. getEmbeddings
 * checks the mask lengths, then fills one waveform array through fillWaveformBuffer. For each mask
 * it rewrites a shared mask array and predicts, and extractEmbeddingOptimized reads the first 256
 * output values. Both arrays are allocated once per call and reused for every mask in that call.
 */
#include "Sonavex/diarization/clustering/diarizers/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>

#include "Sonavex/foundation/DiarizerError.hpp"
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"

namespace sonavex {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {}

// At most batchRows * windowSamples = 480000 samples are copied and the rest is dropped. Rows the
// audio does not reach keep whatever the allocator put there. Example: 200000 samples fill row 0
// with 160000 and the first 40000 of row 1, with no repetition.
void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, MLMultiArray& buffer) const {
    const int64_t n = static_cast<int64_t>(audio.size());
    const int64_t rowStride = buffer.strides()[0];
    const int64_t copied = std::min<int64_t>(n, batchRows * windowSamples);
    float* base = buffer.data<float>();
    // Rows are written through their strides; audio longer than one window runs on into rows 1 and 2.
    for (int64_t row = 0; row * windowSamples < copied; ++row) {
        const int64_t begin = row * windowSamples;
        const int64_t count = std::min(windowSamples, copied - begin);
        std::memcpy(base + row * rowStride, audio.data() + begin, sizeof(float) * static_cast<size_t>(count));
    }
    // Empty audio skips both the copy and the repetition. Example: with 40000 samples the prefix
    // grows 40000 → 80000 → 160000.
    if (n >= 1 && n < windowSamples) {
        // Repeat the audio across row 0, doubling the filled prefix each time.
        int64_t filled = n;
        while (filled < windowSamples) {
            // The count never exceeds the filled prefix, so source and destination do not overlap,
            // which memcpy needs.
            const int64_t count = std::min(filled, windowSamples - filled);
            std::memcpy(base + filled, base, sizeof(float) * static_cast<size_t>(count));
            filled += count;
        }
    }
}

// Returns 256 zeros when the output holds fewer than offset + 256 values. The only caller passes
// speakerIndex 0, so it reads the first 256 values.
std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const std::shared_ptr<MLMultiArray>& output,
                                                                 int64_t speakerIndex) {
    std::vector<float> embedding(static_cast<size_t>(embeddingSize), 0.0f);
    const int64_t offset = speakerIndex * embeddingSize;
    if (offset + embeddingSize > output->count()) return embedding;  // too small to hold the row: unusable
    try {
        // The zero-copy view is tried first. Only a DiarizerError from it triggers the
        // element-by-element fallback; other exceptions propagate.
        auto view = memoryOptimizer_.createZeroCopyView(output, {embeddingSize}, offset);
        return view->toFloatVector();
    } catch (const DiarizerError&) {
        // The view cannot be made: read the row element by element through the output's strides.
        for (int64_t i = 0; i < embeddingSize; ++i) embedding[static_cast<size_t>(i)] = static_cast<float>(output->get(offset + i));
        return embedding;
    }
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    // No masks means no prediction and an empty result.
    if (masks.empty()) return {};
    // The first mask sets the frame count that every other mask and the mask array must share.
    const int64_t frames = static_cast<int64_t>(masks.front().size());
    for (const auto& mask : masks) {
        if (static_cast<int64_t>(mask.size()) != frames) {
            throw DiarizerError::processingFailed("Speaker masks must all have " + std::to_string(frames) +
                                                  " frames, got " + std::to_string(mask.size()));
        }
    }
    auto waveform = memoryOptimizer_.createAlignedArray({batchRows, windowSamples}, MLMultiArrayDataType::float32);
    auto maskArray = memoryOptimizer_.createAlignedArray({batchRows, frames}, MLMultiArrayDataType::float32);
    fillWaveformBuffer(audio, *waveform);

    const int64_t n = static_cast<int64_t>(audio.size());
    // Frames covered by real audio, to the nearest frame.
    const int64_t used = std::min(frames, (frames * n + windowSamples / 2) / windowSamples);
    const int64_t maskRowStride = maskArray->strides()[0];
    float* maskBase = maskArray->data<float>();

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        float activity = 0.0f;
        for (float v : mask) activity += v;
        // The activity is the plain sum of mask values. A low-activity mask gets zeros and costs
        // no prediction.
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(static_cast<size_t>(embeddingSize), 0.0f);
            continue;
        }
        // All three rows are cleared because the array is reused between masks. Only row 0 is
        // written below, so rows 1 and 2 of the mask stay zero even when the audio runs into them.
        for (int64_t row = 0; row < batchRows; ++row) std::fill_n(maskBase + row * maskRowStride, frames, 0.0f);
        std::copy_n(mask.begin(), used, maskBase);
        // Frame k takes mask[k % used], so the mask restarts at frame used, just as the audio
        // restarts at sample n. With used 0 the mask stays all zero, yet the prediction still
        // runs.
        if (used > 0 && used < frames) {
            // Line the mask up with the repeated audio.
            for (int64_t k = used; k < frames; ++k) maskBase[k] = mask[static_cast<size_t>(k % used)];
        }
        // The keys "waveform" and "mask" are the model's input names, and the same two arrays are
        // passed on every iteration.
        ZeroCopyDiarizerFeatureProvider provider(
            {{"waveform", platform::MLFeatureValue(waveform)}, {"mask", platform::MLFeatureValue(maskArray)}});
        const auto output = wespeakerModel_->prediction(provider);
        const auto value = output->featureValue("embedding");
        std::shared_ptr<MLMultiArray> array = value ? value->multiArrayValue() : nullptr;
        if (!array) {
            embeddings.emplace_back(static_cast<size_t>(embeddingSize), 0.0f);
            continue;
        }
        embeddings.push_back(extractEmbeddingOptimized(array, 0));
    }
    return embeddings;
}

}  // namespace sonavex
