/*
 * Runs one audio chunk through the segmentation model and turns each frame's seven class scores
 * into 0/1 activity for three local speakers. getSegments copies the samples into an aligned
 * array, runs the prediction and passes the "segments" output to processSegmentsOptimized. That
 * step checks the output's type and shape, then copies the strided values into nested vectors.
 * powersetConversionOptimized takes the highest class of each frame and sets the speakers that
 * powersetTable lists for it. When its scratch array cannot be allocated it hands the same input
 * to powersetConversionFallback, which builds the same result in plain vectors.
 */
#include "Sonavex/diarization/clustering/SegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "Platform/dsp/Vector.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"

namespace sonavex {

namespace {

using platform::MLMultiArrayDataType;

// Active local speakers of each powerset class.
constexpr std::array<std::array<bool, SegmentationProcessor::speakerCount>, SegmentationProcessor::classCount>
    powersetTable = {{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
    }};

// Checks every row of every batch before any conversion, so a row's argmax can only be 0..6. An
// empty row is accepted and later read as a silent frame.
void checkRows(const std::vector<std::vector<std::vector<float>>>& scores) {
    for (const auto& batch : scores) {
        for (const auto& row : batch) {
            if (!row.empty() && row.size() != SegmentationProcessor::classCount) {
                throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(row.size()) +
                                                      " classes per frame, expected 7");
            }
        }
    }
}

}  // namespace

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const platform::MLModel& segmentationModel,
                                                                 int64_t chunkSize) {
    auto audio = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // A negative chunkSize is clamped to 0, so nothing is copied. For example, 10 samples with
    // chunkSize 16 copy all 10 samples, and the last 6 positions stay zero.
    const size_t taken = std::min<size_t>(audioChunk.size(), static_cast<size_t>(std::max<int64_t>(chunkSize, 0)));
    // The array is zero-filled, so a short slice leaves zeros behind it; rows are addressed through the strides.
    memoryOptimizer_.optimizedCopy(audioChunk.first(taken), *audio, 0, true);

    const ZeroCopyDiarizerFeatureProvider input({{"audio", platform::MLFeatureValue(audio)}});
    auto provider = segmentationModel.prediction(input, platform::MLPredictionOptions{});
    const auto value = provider->featureValue("segments");
    if (!value || !value->multiArrayValue()) {
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    }
    // Brace initialisation evaluates left to right, so the segments are decoded before provider is
    // moved into the result.
    return {processSegmentsOptimized(*value->multiArrayValue()), std::move(provider)};
}

SegmentationProcessor::Segments SegmentationProcessor::processSegmentsOptimized(const platform::MLMultiArray& output) {
    // Checked before any read: an argmax past class 6 must never index the table.
    if (output.dataType() != MLMultiArrayDataType::float32) {
        throw DiarizerError::processingFailed("Segmentation output is not a Float32 array");
    }
    const auto& shape = output.shape();
    // Only batch entry 0 is read. A frame count of 0 passes the check and gives one batch with no
    // frames.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != classCount) {
        throw DiarizerError::processingFailed("Segmentation output has shape " + platform::formatShape(shape) +
                                              ", expected [1, frames, 7]");
    }
    const int64_t frames = shape[1];
    const auto& strides = output.strides();
    const float* base = output.data<float>();
    std::vector<std::vector<std::vector<float>>> batch(1);
    batch[0].reserve(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) {
        std::vector<float> row(classCount);
        // Only strides 1 and 2 matter, because the batch index is 0. With strides {.., 7, 1},
        // frame 2, class 3 reads base[17].
        for (int64_t c = 0; c < classCount; ++c) row[c] = base[f * strides[1] + c * strides[2]];
        batch[0].push_back(std::move(row));
    }
    return powersetConversionOptimized(batch);
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionOptimized(
    const std::vector<std::vector<std::vector<float>>>& scores) {
    // Runs before the empty check, so a malformed row throws even on the optimized path.
    checkRows(scores);
    if (scores.empty()) return {};
    const auto batches = static_cast<int64_t>(scores.size());
    // The frame count comes from the first batch. A shorter later batch leaves its extra frames at
    // zero, and a longer one is cut off.
    const auto frames = static_cast<int64_t>(scores[0].size());
    std::shared_ptr<platform::MLMultiArray> scratch;
    try {
        scratch = memoryOptimizer_.createAlignedArray({batches, frames, speakerCount}, MLMultiArrayDataType::float32);
    } catch (const std::exception& error) {
        // The fallback gives the same values without the scratch array, so callers see no
        // difference.
        logger_.warning(std::string("Scratch allocation failed, using the plain path: ") + error.what());
        return powersetConversionFallback(scores);
    }
    // The scratch rows are padded (stride 16), so every write and read goes through the strides.
    const auto& strides = scratch->strides();
    float* data = scratch->data<float>();
    for (int64_t b = 0; b < batches; ++b) {
        const auto& entry = scores[static_cast<size_t>(b)];
        for (int64_t f = 0; f < frames && f < static_cast<int64_t>(entry.size()); ++f) {
            const auto& row = entry[static_cast<size_t>(f)];
            if (row.empty()) continue;
            // The header defines ties as going to the first highest class. A row peaking at class
            // 2 sets only speaker 1, and one peaking at class 4 sets speakers 0 and 1.
            const auto best = platform::dsp::maximumWithIndex(row.data(), row.size());
            const auto index = static_cast<size_t>(best.index);
            if (index >= powersetTable.size()) continue;
            for (int s = 0; s < speakerCount; ++s) {
                // Only 1.0 is ever written. Inactive speakers keep the array's initial zero.
                if (powersetTable[index][s]) data[b * strides[0] + f * strides[1] + s * strides[2]] = 1.0f;
            }
        }
    }
    // Copies the padded scratch back into dense vectors, so the caller never sees strides.
    Segments result(static_cast<size_t>(batches),
                    std::vector<std::vector<float>>(static_cast<size_t>(frames), std::vector<float>(speakerCount)));
    for (int64_t b = 0; b < batches; ++b) {
        for (int64_t f = 0; f < frames; ++f) {
            for (int s = 0; s < speakerCount; ++s) {
                result[b][f][s] = data[b * strides[0] + f * strides[1] + s * strides[2]];
            }
        }
    }
    return result;
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionFallback(
    const std::vector<std::vector<std::vector<float>>>& scores) {
    if (scores.empty()) return {};
    const size_t frames = scores[0].size();
    Segments result(scores.size(), std::vector<std::vector<float>>(frames, std::vector<float>(speakerCount)));
    for (size_t b = 0; b < scores.size(); ++b) {
        for (size_t f = 0; f < frames && f < scores[b].size(); ++f) {
            const auto& row = scores[b][f];
            if (row.empty()) continue;
            size_t best = 0;
            // Strict > keeps the lower index on ties. A row that starts {0.5, 0.5, ...} with
            // nothing higher picks class 0, a silent frame.
            for (size_t c = 1; c < row.size(); ++c) {
                if (row[c] > row[best]) best = c;
            }
            if (best >= powersetTable.size()) continue;
            for (int s = 0; s < speakerCount; ++s) {
                if (powersetTable[best][s]) result[b][f][static_cast<size_t>(s)] = 1.0f;
            }
        }
    }
    return result;
}

}  // namespace sonavex
