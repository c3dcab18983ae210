/*
 * Reads a recording as windows of `samplesPerWindow` samples that start every `samplesPerStep`
 * samples, and packs batches of up to `maxWindowsPerBatch` windows into a pooled input tensor. It
 * runs the segmentation model on each batch and decodes every window's output into log-softmax
 * class scores and hard activity of three local speakers through the powerset table. A sliding
 * buffer keeps the overlap between consecutive windows, so only the new step of samples is read
 * from the source. Each decoded chunk is appended to the returned output and is also passed to the
 * optional handler until that handler answers stop. At the end, totals for buffer preparation and
 * prediction time go to stderr as one profiling line.
 */
#include "Sonavex/diarization/clustering/offline/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Platform/system/Clock.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/NumericUtils.hpp"
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"

namespace sonavex {

namespace {

using Clock = std::chrono::steady_clock;

// Each name is wrapped in double quotes without escaping, so {"a", "b"} becomes ["a", "b"]; an
// empty list gives "[]".
std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// The output the contract names: "segments", else "log_probs", else the first multi-array by name.
std::shared_ptr<platform::MLMultiArray> chooseOutput(const platform::MLFeatureProvider& output) {
    // The two contract names are tried first. A feature that exists but holds no multi-array is
    // skipped rather than treated as an error.
    for (const char* name : {"segments", "log_probs"}) {
        auto value = output.featureValue(name);
        if (value && value->multiArrayValue()) return value->multiArrayValue();
    }
    // The fallback takes the first multi-array in the order that featureNames returns.
    for (const auto& name : output.featureNames()) {
        auto value = output.featureValue(name);
        if (value && value->multiArrayValue()) return value->multiArrayValue();
    }
    // A null result makes process throw processingFailed, listing the model's declared output
    // names.
    return nullptr;
}

// The line is written to stderr and flushed right away. A short write or a failed flush is only
// logged with errno's text, so profiling can never fail a run.
void writeProfilingLine(const std::string& line, const AppLogger& logger) {
    const std::string text = "[Profiling] " + line + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
        logger.error("Failed to write profiling log: " + std::string(std::strerror(errno)));
    }
}

}  // namespace

// The lambda holds its own reference to the channel. A false from yield becomes stop, and process
// then stops delivering chunks while segmentation itself goes on.
SegmentationChunkHandler channelChunkHandler(std::shared_ptr<platform::Channel<SegmentationChunk>> channel) {
    return [channel = std::move(channel)](const SegmentationChunk& chunk) {
        return channel->yield(chunk) ? SegmentationChunkContinuation::proceed : SegmentationChunkContinuation::stop;
    };
}

// Copies of the processor share this pool, because the copies copy the shared_ptr.
OfflineSegmentationProcessor::OfflineSegmentationProcessor() : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Maps a class index to its active local speakers: 0 is silence, 1–3 are single speakers, 4–6 are
// pairs and 7 is all three.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    static const std::vector<std::vector<int>> table = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler) const {
    using E = OfflineDiarizationError;
    // An empty source is reported as noSpeechDetected before the model is called at all.
    const int64_t total = audioSource.sampleCount();
    if (total < 1) throw E::noSpeechDetected();
    const int64_t window = config.samplesPerWindow();
    // The step must be positive, because it divides the sample count below.
    const int64_t step = config.samplesPerStep();
    const auto& table = powerset();
    const auto classRows = static_cast<int64_t>(table.size());

    // Warm-up: absorbs the model's first-run cost; its failure changes nothing.
    try {
        // The warm-up tensor is pooled under a key that names the window size, so later calls with
        // the same geometry reuse it. Its prediction result is discarded.
        auto warm = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(window),
                                                      {1, 1, window}, platform::MLMultiArrayDataType::float32);
        warm->fill(0.0);
        ZeroCopyDiarizerFeatureProvider input({{"audio", platform::MLFeatureValue(warm)}});
        (void)segmentationModel.prediction(input, platform::MLPredictionOptions{});
    } catch (const std::exception& error) {
        logger_.warning("Segmentation warmup skipped due to error: " + describe(error));
    }

    // ceil(total / step) window starts, without overflow.
    const int64_t windowCount = total / step + (total % step != 0 ? 1 : 0);
    // For example, 100 samples with a step of 30 give 3 + 1 = 4 windows, starting at 0, 30, 60 and
    // 90. A window that runs past the end is padded with zeros.
    if (windowCount < 1) throw E::processingFailed("Segmentation produced no analysis windows");

    SegmentationOutput result;
    result.numSpeakers = speakersPerChunk;
    // The buffer holds the current window and lives across batches. Together with haveWindow and
    // previousStart, it lets the next window shift the buffer instead of reading the whole window
    // again.
    std::vector<float> buffer(static_cast<size_t>(window), 0.0f);
    bool haveWindow = false;
    int64_t previousStart = 0;
    int64_t chunkIndex = 0;
    // delivering stays false from the start when the handler is empty, and it switches to false
    // for good once the handler answers stop.
    bool delivering = static_cast<bool>(chunkHandler);
    // frames is overwritten by every batch, so numFrames and frameDuration come from the last
    // batch's output.
    int64_t frames = 0;
    double prepareMs = 0, predictMs = 0;
    int64_t windowsFilled = 0;
    const double windowSeconds = config.segmentation.windowDurationSeconds;
    const auto rate = static_cast<double>(config.segmentation.sampleRate);

    checkCancellation();
    // The outer loop runs over batches of window indices. checkCancellation runs once before the
    // first batch, once before each prediction and once after each batch.
    for (int64_t first = 0; first < windowCount; first += maxWindowsPerBatch) {
        const int64_t batch = std::min(maxWindowsPerBatch, windowCount - first);
        // The pool key names both the batch size and the window size, so a shorter last batch gets
        // its own tensor shape. Because the buffers are shared, only one call may run at a time.
        auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batch) + "_" + std::to_string(window), {batch, 1, window},
            platform::MLMultiArrayDataType::float32);

        const auto prepareStart = Clock::now();
        float* base = input->data<float>();
        // Strides are counted in elements. Each row is written through them, so a padded tensor
        // layout is still filled correctly.
        const int64_t rowStride = input->strides()[0];
        const int64_t sampleStride = input->strides()[2];
        for (int64_t b = 0; b < batch; ++b) {
            const int64_t start = (first + b) * step;
            // Sliding path: when windows overlap and this window starts exactly one step after the
            // previous one, the last window − step samples move to the front and only step new
            // samples are read. With window 10 and step 4, six samples shift and four are read at
            // start + 6.
            if (step < window && haveWindow && previousStart == start - step) {
                std::memmove(buffer.data(), buffer.data() + step, static_cast<size_t>(window - step) * sizeof(float));
                const int64_t readAt = start + window - step;
                // The tail is zeroed before the read, so once the read position passes the end of
                // the audio (available is 0), the window is padded with silence.
                const int64_t available = std::max<int64_t>(0, std::min(step, total - readAt));
                float* tail = buffer.data() + (window - step);
                std::fill(tail, tail + step, 0.0f);
                if (available > 0) audioSource.copySamples(tail, readAt, available);
            } else {
                // This path handles the first window, and any step of at least a window. The
                // buffer is cleared and the whole window is read again, padded with zeros at the
                // end.
                std::fill(buffer.begin(), buffer.end(), 0.0f);
                const int64_t available = std::max<int64_t>(0, std::min(total - start, window));
                if (available > 0) audioSource.copySamples(buffer.data(), start, available);
            }
            haveWindow = true;
            previousStart = start;
            ++windowsFilled;
            float* row = base + b * rowStride;
            // A contiguous sample axis is copied with a single memcpy; any other stride is
            // scattered sample by sample.
            if (sampleStride == 1) {
                std::memcpy(row, buffer.data(), static_cast<size_t>(window) * sizeof(float));
            } else {
                for (int64_t i = 0; i < window; ++i) row[i * sampleStride] = buffer[static_cast<size_t>(i)];
            }
        }
        // prepareMs measures only the buffer filling and copying, not the prediction.
        prepareMs += 1000.0 * platform::secondsSince(prepareStart);

        ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
        platform::MLPredictionOptions options;
        std::shared_ptr<platform::MLFeatureProvider> prediction;
        {
            platform::SignpostInterval interval(signposter_, "Segmentation Model Prediction");
            checkCancellation();
            const auto predictStart = Clock::now();
            prediction = segmentationModel.prediction(provider, options);
            predictMs += 1000.0 * platform::secondsSince(predictStart);
        }

        // A missing prediction and an output without any multi-array fail the same way, with the
        // model's declared output names in the message.
        auto output = prediction ? chooseOutput(*prediction) : nullptr;
        if (!output) {
            std::vector<std::string> names;
            for (const auto& [name, description] : segmentationModel.modelDescription().outputDescriptionsByName) {
                names.push_back(name);
            }
            throw E::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                      quotedList(names));
        }
        const auto& shape = output->shape();
        int64_t outBatch = 0, frameCount = 0, classes = 0;
        int64_t batchStride = 0, frameStride = 0, classStride = 0;
        // A rank-2 output counts as a batch of one, with batchStride left at 0. The outBatch check
        // below therefore accepts it only when the batch held one window.
        if (shape.size() == 2) {
            outBatch = 1;
            frameCount = shape[0];
            classes = shape[1];
            frameStride = output->strides()[0];
            classStride = output->strides()[1];
        } else if (shape.size() == 3) {
            outBatch = shape[0];
            frameCount = shape[1];
            classes = shape[2];
            batchStride = output->strides()[0];
            frameStride = output->strides()[1];
            classStride = output->strides()[2];
        } else {
            throw E::processingFailed("Unexpected segmentation output shape " + platform::formatShape(shape));
        }
        // Checked before anything is read.
        if (output->dataType() != platform::MLMultiArrayDataType::float32) {
            throw E::processingFailed("Segmentation output is " + std::string(platform::dataTypeName(output->dataType())) +
                                      ", expected float32");
        }
        if (frameCount < 1 || classes < 1) {
            throw E::processingFailed("Segmentation output has no frames or classes: " + platform::formatShape(shape));
        }
        // A smaller output batch would silently drop windows, and with them audio.
        if (outBatch < batch) {
            throw E::processingFailed("Segmentation output holds " + std::to_string(outBatch) + " windows for a batch of " +
                                      std::to_string(batch));
        }
        // Extra classes only produce a warning; the decoded index is clamped to the last powerset
        // row further down.
        if (classes > classRows) {
            logger_.warning("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                            std::to_string(classRows) + " powerset entries available");
        }
        frames = frameCount;
        // For example, a 10 s window decoded into 500 frames gives 0.02 s per frame.
        const double frameDuration = windowSeconds / static_cast<double>(frameCount);
        const float* data = output->data<float>();
        std::vector<float> scores(static_cast<size_t>(classes));
        for (int64_t b = 0; b < batch; ++b) {
            const int64_t start = (first + b) * step;
            // The offset in seconds comes from the window's first sample: start 16000 at a 16000
            // Hz rate gives 1.0 s.
            const double offset = static_cast<double>(start) / rate;
            result.chunkOffsets.push_back(offset);
            FrameMatrix logProbs(frameCount, classes);
            FrameMatrix weights(frameCount, speakersPerChunk);
            for (int64_t f = 0; f < frameCount; ++f) {
                const float* row = data + b * batchStride + f * frameStride;
                // Because the comparison is strict, the first of equal maxima wins. A NaN never
                // wins, and if no score beats the lowest float, class 0 is chosen.
                int64_t best = 0;
                float bestScore = std::numeric_limits<float>::lowest();
                for (int64_t c = 0; c < classes; ++c) {
                    scores[static_cast<size_t>(c)] = row[c * classStride];
                    if (scores[static_cast<size_t>(c)] > bestScore) {
                        bestScore = scores[static_cast<size_t>(c)];
                        best = c;
                    }
                }
                // Subtracting the row's log-sum-exp turns the raw scores into log-probabilities
                // whose exponentials sum to 1.
                const float lse = VDSPOperations::logSumExp(scores);
                auto out = logProbs.row(f);
                for (int64_t c = 0; c < classes; ++c) out[static_cast<size_t>(c)] = scores[static_cast<size_t>(c)] - lse;
                // A class index past the table maps to the last row, which marks all three
                // speakers active.
                const int64_t decoded = std::min(best, classRows - 1);
                auto active = weights.row(f);
                // The bounds check keeps every write inside the three speaker columns.
                for (int speaker : table[static_cast<size_t>(decoded)]) {
                    if (speaker >= 0 && speaker < speakersPerChunk) active[static_cast<size_t>(speaker)] = 1.0f;
                }
            }
            if (delivering) {
                // The chunk is built before logProbs and weights are moved into the result below.
                SegmentationChunk chunk{chunkIndex, offset, frameDuration, logProbs, weights};
                // After a stop, later windows are still decoded and kept in the result; they are
                // just not delivered.
                if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) delivering = false;
            }
            result.logProbs.push_back(std::move(logProbs));
            result.speakerWeights.push_back(std::move(weights));
            ++chunkIndex;
        }
        checkCancellation();
    }

    // Per-window averages divide by windowsFilled, which is at least 1 whenever any batch ran.
    if (windowsFilled >= 1) {
        const double n = static_cast<double>(windowsFilled);
        writeProfilingLine("Segmentation timings: windows=" + std::to_string(windowsFilled) +
                               " prepareTotal=" + platform::text::formatFixed(prepareMs, 2) +
                               "ms (perWindow=" + platform::text::formatFixed(prepareMs / n, 4) +
                               "ms) predictionTotal=" + platform::text::formatFixed(predictMs, 2) +
                               "ms (perWindow=" + platform::text::formatFixed(predictMs / n, 4) + "ms)",
                           logger_);
    }
    // numChunks equals the number of decoded windows. frameDuration falls back to 0 when no frame
    // count was ever seen.
    result.numChunks = chunkIndex;
    result.numFrames = frames;
    result.frameDuration = frames > 0 ? windowSeconds / static_cast<double>(frames) : 0.0;
    return result;
}

}  // namespace sonavex
