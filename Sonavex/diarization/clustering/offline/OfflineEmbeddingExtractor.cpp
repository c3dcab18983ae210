/*
 * Turns audio and segmentation chunks into per-speaker embeddings, each with a PLDA-transformed
 * vector. For each chunk it reads one window of samples and queues them for batched filterbank
 * extraction. Each local speaker column of the chunk's weights then becomes a frame mask, which is
 * resampled to the embedding model's weight length and run through the embedding model, or served
 * from a per-slot cache. Results are batched through the PLDA transform. A per-call Run record
 * holds the pending batches, the cache, the results and the timing counters: flushFbankBatch
 * drives processChunk, which may call flushPlda, and extractEmbeddings finishes with a filterbank
 * flush followed by a PLDA flush. embedSpan embeds a single time span with a leading block of ones
 * as its mask.
 */
#include "Sonavex/diarization/clustering/offline/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/NumericUtils.hpp"
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"

namespace sonavex {

namespace {

using Clock = std::chrono::steady_clock;
using E = OfflineDiarizationError;
// Feature names the two models must expose; the constructor requires each to be a multi-array. The
// filterbank output and the embedding input share a name, so an fbank output array is passed
// straight into the embedding model.
constexpr const char* fbankInputName = "audio";
constexpr const char* fbankOutputName = "fbank_features";
constexpr const char* fbankFeatureName = "fbank_features";
constexpr const char* weightInputName = "weights";
constexpr const char* embeddingOutputName = "embedding";

// Elapsed wall time in milliseconds on the steady clock, used for the profiling totals.
double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Returns null both when the feature is absent and when it is not a multi-array; the constructor
// turns that null into modelNotLoaded.
const platform::MLFeatureDescription* multiArrayFeature(const std::map<std::string, platform::MLFeatureDescription>& map,
                                                        const std::string& name) {
    auto it = map.find(name);
    if (it == map.end() || it->second.type != platform::MLFeatureType::multiArray) return nullptr;
    return &it->second;
}

// A time in samples clamped to [0, limit] in double before it becomes an integer, so a NaN or huge time cannot
// overflow. NaN counts as the limit (nothing to read).
int64_t clampedSample(double position, int64_t limit) {
    // Examples with limit 160000: a position of 1e30 or +infinity gives 160000, -5 gives 0, and
    // 12.5 rounds half away from zero to 13. Comparing in double first keeps llround from ever
    // seeing an out-of-range value.
    if (std::isnan(position) || position >= static_cast<double>(limit)) return limit;
    if (position <= 0) return 0;
    return std::min<int64_t>(limit, static_cast<int64_t>(std::llround(position)));
}

}  // namespace

// Uses the last declared dimension when it is positive, else the one before it, else the fallback.
// For example, [1, 1, 160000] gives 160000, [1, 589, 0] gives 589, and [1, 0] gives the fallback.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const std::optional<platform::MLMultiArrayConstraint>& constraint,
                                                       int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Rank of the input as the constraint implies it: the first enumerated shape's rank, else the
// declared shape's rank, else the number of size ranges. It is 0 with no constraint, and callers
// raise it to a minimum rank.
int64_t OfflineEmbeddingExtractor::dimensionHint(const std::optional<platform::MLMultiArrayConstraint>& constraint) {
    if (!constraint) return 0;
    const auto& sc = constraint->shapeConstraint;
    if (sc.type == platform::MLMultiArrayShapeConstraint::Type::enumerated && !sc.enumeratedShapes.empty() &&
        !sc.enumeratedShapes.front().empty()) {
        return static_cast<int64_t>(sc.enumeratedShapes.front().size());
    }
    if (!constraint->shape.empty()) return static_cast<int64_t>(constraint->shape.size());
    return static_cast<int64_t>(sc.sizeRangeForDimension.size());
}

namespace {
// Entry i of the fallback, repeating the last entry past the end and never below 1. An empty
// fallback yields 1.
int64_t fallbackEntry(const std::vector<int64_t>& fallback, size_t i) {
    if (fallback.empty()) return 1;
    return std::max<int64_t>(1, i < fallback.size() ? fallback[i] : fallback.back());
}
// Raises every dimension to at least 1 so the shape can always be allocated.
std::vector<int64_t> raised(std::vector<int64_t> shape) {
    for (auto& d : shape) d = std::max<int64_t>(1, d);
    return shape;
}
}  // namespace

// Keeps positive dimensions and replaces the others position by position from the fallback. For
// example, [1, 0, -1] with fallback [1, 1, 160000] becomes [1, 1, 160000].
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& shape,
                                                               const std::vector<int64_t>& fallback) {
    if (shape.empty()) return raised(fallback);
    std::vector<int64_t> out(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) out[i] = shape[i] >= 1 ? shape[i] : fallbackEntry(fallback, i);
    return out;
}

// Order of preference: the first enumerated shape, then the declared shape, then each size range's
// lower bound, and finally the raised fallback. Any non-positive entry on the way is filled from
// the fallback.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(
    const std::optional<platform::MLMultiArrayConstraint>& constraint, const std::vector<int64_t>& fallback) {
    if (constraint) {
        const auto& sc = constraint->shapeConstraint;
        if (sc.type == platform::MLMultiArrayShapeConstraint::Type::enumerated && !sc.enumeratedShapes.empty() &&
            !sc.enumeratedShapes.front().empty()) {
            return sanitizedShape(sc.enumeratedShapes.front(), fallback);
        }
        if (!constraint->shape.empty()) return sanitizedShape(constraint->shape, fallback);
        if (!sc.sizeRangeForDimension.empty()) {
            std::vector<int64_t> out(sc.sizeRangeForDimension.size());
            for (size_t i = 0; i < out.size(); ++i) {
                const int64_t lower = sc.sizeRangeForDimension[i].lower;
                out[i] = lower >= 1 ? lower : fallbackEntry(fallback, i);
            }
            return out;
        }
    }
    return raised(fallback);
}

// Resolves every input shape and count once, so the per-chunk paths only allocate and copy. It
// throws modelNotLoaded for a missing model or feature, and invalidConfiguration through
// samplesPerWindow.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<platform::MLModel> fbankModel,
                                                     std::shared_ptr<platform::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)), config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    if (!fbankModel_) throw E::modelNotLoaded("FBank");
    if (!embeddingModel_) throw E::modelNotLoaded("Embedding");
    windowSamples_ = config_.samplesPerWindow();
    const auto& fbankDescription = fbankModel_->modelDescription();
    const auto& embeddingDescription = embeddingModel_->modelDescription();
    const auto* audio = multiArrayFeature(fbankDescription.inputDescriptionsByName, fbankInputName);
    if (!audio) throw E::modelNotLoaded("FBank (no multi-array input \"audio\")");
    const auto audioConstraint = audio->multiArrayConstraint;
    // The samples fed per window never exceed the configured window and are at least 1. A model
    // declaring 320000 samples with a 10 s × 16000 window still gets 160000.
    audioSampleCount_ = std::max<int64_t>(1, std::min(resolveElementCount(audioConstraint, windowSamples_), windowSamples_));
    // The fallback shape has at least rank 3, all ones except the last entry, e.g. [1, 1, 160000].
    std::vector<int64_t> audioFallback(static_cast<size_t>(std::max<int64_t>(dimensionHint(audioConstraint), 3)), 1);
    audioFallback.back() = audioSampleCount_;
    fbankInputShape_ = sanitizedShape(audioConstraint, audioFallback);

    if (!multiArrayFeature(fbankDescription.outputDescriptionsByName, fbankOutputName)) {
        throw E::modelNotLoaded("FBank (no multi-array output \"fbank_features\")");
    }
    if (!multiArrayFeature(embeddingDescription.inputDescriptionsByName, fbankFeatureName)) {
        throw E::modelNotLoaded("Embedding (no multi-array input \"fbank_features\")");
    }
    const auto* weights = multiArrayFeature(embeddingDescription.inputDescriptionsByName, weightInputName);
    if (!weights) throw E::modelNotLoaded("Embedding (no multi-array input \"weights\")");
    const auto weightConstraint = weights->multiArrayConstraint;
    // 589 is the frame count assumed when the weights constraint gives no positive size.
    weightFrameCount_ = std::max<int64_t>(1, resolveElementCount(weightConstraint, 589));
    std::vector<int64_t> weightFallback(static_cast<size_t>(std::max<int64_t>(dimensionHint(weightConstraint), 2)), 1);
    weightFallback.back() = weightFrameCount_;
    weightInputShape_ = sanitizedShape(weightConstraint, weightFallback);
    // A single limit for both filterbank and PLDA batches: the configured batch size clamped to
    // [1, 32].
    modelBatchLimit_ = std::min<int64_t>(std::max<int64_t>(config_.embedding.batchSize, 1), 32);
    if (!multiArrayFeature(embeddingDescription.outputDescriptionsByName, embeddingOutputName)) {
        throw E::modelNotLoaded("Embedding (no multi-array output \"embedding\")");
    }
    // The frame count is later cast to int for the interpolation coefficients, so anything larger
    // is refused here.
    if (weightFrameCount_ > std::numeric_limits<int>::max()) {
        throw E::modelNotLoaded("Embedding (weights input too long)");
    }
}

// Copies at most min(array elements, audioSampleCount_, length) samples. A length of 0, as in the
// warm-up, copies nothing.
std::shared_ptr<platform::MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(const float* samples,
                                                                                    int64_t length) const {
    auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, platform::MLMultiArrayDataType::float32);
    const int64_t n = std::max<int64_t>(0, std::min({array->count(), audioSampleCount_, length}));
    memoryOptimizer_->optimizedCopy(std::span<const float>(samples, static_cast<size_t>(n)), *array, 0, false);
    return array;
}

// Weights longer than weightFrameCount_ or the array are truncated; shorter ones fill only the
// leading elements.
std::shared_ptr<platform::MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
    auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, platform::MLMultiArrayDataType::float32);
    const int64_t n = std::min<int64_t>({array->count(), weightFrameCount_, static_cast<int64_t>(weights.size())});
    memoryOptimizer_->optimizedCopy(std::span<const float>(weights.data(), static_cast<size_t>(n)), *array, 0, false);
    return array;
}

// Builds one zero-copy provider per array and runs a single batched prediction. An empty input
// returns without calling the model. A count mismatch or a missing multi-array output throws
// processingFailed, naming the batch index.
std::vector<std::shared_ptr<platform::MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& audioArrays) const {
    if (audioArrays.empty()) return {};
    std::vector<std::shared_ptr<platform::MLFeatureProvider>> inputs;
    for (const auto& array : audioArrays) {
        inputs.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, platform::MLFeatureValue>{{fbankInputName, platform::MLFeatureValue(array)}}));
        prefetchToNeuralEngine(*array);
    }
    auto outputs = fbankModel_->predictions(inputs);
    if (outputs.size() != inputs.size()) {
        throw E::processingFailed("FBANK batch produced " + std::to_string(outputs.size()) + " outputs for " +
                                  std::to_string(inputs.size()) + " inputs");
    }
    std::vector<std::shared_ptr<platform::MLMultiArray>> features;
    for (size_t i = 0; i < outputs.size(); ++i) {
        auto value = outputs[i] ? outputs[i]->featureValue(fbankOutputName) : std::nullopt;
        if (!value || !value->multiArrayValue()) {
            throw E::processingFailed(std::string("FBANK model missing ") + fbankOutputName + " output at batch index " +
                                      std::to_string(i));
        }
        features.push_back(value->multiArrayValue());
    }
    return features;
}

// Single-window convenience over the batch path, used by the warm-up and by embedSpan.
std::shared_ptr<platform::MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(
    const std::shared_ptr<platform::MLMultiArray>& audioArray) const {
    auto features = runFbankBatch({audioArray});
    if (features.empty()) throw E::processingFailed("FBANK model produced no output");
    return features.front();
}

// Feeds filterbank features and weights to the embedding model. Only a float32 output is accepted;
// anything else throws processingFailed.
std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(
    const std::shared_ptr<platform::MLMultiArray>& fbankFeatures,
    const std::shared_ptr<platform::MLMultiArray>& weightsArray) const {
    ZeroCopyDiarizerFeatureProvider input({{fbankFeatureName, platform::MLFeatureValue(fbankFeatures)},
                                           {weightInputName, platform::MLFeatureValue(weightsArray)}});
    auto output = embeddingModel_->prediction(input);
    auto value = output ? output->featureValue(embeddingOutputName) : std::nullopt;
    if (!value || !value->multiArrayValue()) {
        throw E::processingFailed(std::string("Embedding model missing ") + embeddingOutputName + " output");
    }
    const auto& array = *value->multiArrayValue();
    if (array.dataType() != platform::MLMultiArrayDataType::float32) {
        throw E::processingFailed("Embedding output is " + std::string(platform::dataTypeName(array.dataType())) +
                                  ", expected float32");
    }
    return array.toFloatVector();  // logical order, through the strides
}

// Per-call mutable state, so the const extractor can serve several calls. pendingInputs and
// pendingInfos are parallel (index k of one belongs to index k of the other). The cache is keyed
// by the local speaker column index.
struct OfflineEmbeddingExtractor::Run {
    int64_t totalSamples = 0;
    std::vector<float> scratch;
    std::vector<std::shared_ptr<platform::MLMultiArray>> pendingInputs;
    std::vector<ChunkBatchInfo> pendingInfos;
    std::vector<Pending> pendingEmbeddings;
    std::vector<TimedEmbedding> results;
    std::map<int64_t, CachedSpeakerEmbedding> cache;
    double fbankMs = 0, maskMs = 0, resampleMs = 0, embeddingMs = 0, pldaMs = 0;
    int64_t windows = 0, evaluations = 0, validMasks = 0, emptyMasks = 0, fallbackMasks = 0, skipped = 0;
    int64_t fbankBatches = 0, pldaBatches = 0;
};

// Warm-up first: a zero-length window and all-zero weights go through both models. A failure there
// is only logged, and the real pass then raises its own errors.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, platform::Channel<SegmentationChunk>& stream) const {
    Run run;
    run.totalSamples = audioSource.sampleCount();
    run.scratch.assign(static_cast<size_t>(windowSamples_), 0.0f);

    try {
        auto zeros = prepareFbankInput(run.scratch.data(), 0);
        auto features = runFbankModel(zeros);
        (void)runEmbeddingModel(features, prepareWeightsInput(std::vector<float>(static_cast<size_t>(weightFrameCount_), 0.0f)));
    } catch (const std::exception& error) {
        logger_.warning("Embedding warmup skipped due to error: " + describe(error));
    }

    const double windowSeconds = config_.segmentation.windowDurationSeconds;
    const auto rate = static_cast<double>(config_.segmentation.sampleRate);
    while (auto chunk = stream.next()) {
        checkCancellation();
        const int64_t frames = chunk->speakerWeights.rows;
        // Chunks with no frames produce nothing and are skipped before any audio is read.
        if (frames == 0) continue;
        // With no positive frame duration, the window is spread evenly over the frames; 10 s over
        // 589 frames gives about 0.017 s per frame.
        const double frameDuration =
            chunk->frameDuration > 0 ? chunk->frameDuration : windowSeconds / static_cast<double>(frames);
        // A non-finite offset falls back to chunk index × window length.
        const double chunkStart = std::isfinite(chunk->chunkOffsetSeconds)
                                      ? chunk->chunkOffsetSeconds
                                      : windowSeconds * static_cast<double>(chunk->chunkIndex);
        // The end is at most one window past the start and never past the audio. With 200000
        // samples, a 160000-sample window and a start of 80000, the end is 200000 and the length
        // 120000.
        const int64_t start = clampedSample(chunkStart * rate, run.totalSamples);
        const int64_t end = std::min(run.totalSamples, start + std::min(windowSamples_, run.totalSamples - start));
        // Chunks starting at or beyond the end of the audio are dropped.
        if (start >= end) continue;
        // Zeroing first means that, for a short tail, the unread part of the scratch window is
        // zero; prepareFbankInput copies only end − start samples.
        std::fill(run.scratch.begin(), run.scratch.end(), 0.0f);
        audioSource.copySamples(run.scratch.data(), start, windowSamples_);
        run.pendingInputs.push_back(prepareFbankInput(run.scratch.data(), end - start));
        // The chunk's speaker weights are moved into the pending info; the chunk is not used
        // again.
        run.pendingInfos.push_back({chunk->chunkIndex, chunkStart, frameDuration, std::move(chunk->speakerWeights)});
        ++run.windows;
        // Flushing at the limit bounds the number of queued windows.
        if (static_cast<int64_t>(run.pendingInputs.size()) >= modelBatchLimit_) flushFbankBatch(run);
    }
    // The filterbank flush must come first, because processChunk is what fills pendingEmbeddings
    // for the final PLDA flush.
    flushFbankBatch(run);
    flushPlda(run);

    // Profiling runs only when at least one window was queued; per() returns 0 for a zero count
    // instead of dividing by zero.
    if (run.windows > 0) {
        const auto per = [](double total, int64_t n) { return n > 0 ? total / static_cast<double>(n) : 0.0; };
        using platform::text::formatFixed;
        std::string line = "Embedding timings: fbankTotal=" + formatFixed(run.fbankMs, 2) +
                           "ms (perWindow=" + formatFixed(per(run.fbankMs, run.windows), 3) +
                           "ms), maskPrepTotal=" + formatFixed(run.maskMs, 2) +
                           "ms (perEval=" + formatFixed(per(run.maskMs, run.evaluations), 3) +
                           "ms), resampleTotal=" + formatFixed(run.resampleMs, 2) +
                           "ms (perValid=" + formatFixed(per(run.resampleMs, run.validMasks), 3) +
                           "ms), embeddingTotal=" + formatFixed(run.embeddingMs, 2) +
                           "ms (perValid=" + formatFixed(per(run.embeddingMs, run.validMasks), 3) +
                           "ms), pldaTotal=" + formatFixed(run.pldaMs, 2) +
                           "ms (perValid=" + formatFixed(per(run.pldaMs, run.validMasks), 3) +
                           "ms), batches(fbank=" + std::to_string(run.fbankBatches) +
                           ", plda=" + std::to_string(run.pldaBatches) + ")";
        if (run.skipped >= 1) line += ", skipped=" + std::to_string(run.skipped) + "/" + std::to_string(run.validMasks);
        const std::string text = "[Profiling] " + line + "\n";
        // The line goes straight to stderr; a failed write or flush is reported through a logger
        // with errno's text.
        if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
            static const AppLogger profilingLogger("OfflineEmbedding");
            profilingLogger.error("Failed to write profiling log: " + std::string(std::strerror(errno)));
        }
    }
    return std::move(run.results);
}

// Adapts a whole SegmentationOutput by queueing every non-empty chunk and finishing the channel
// before consuming it. Only indices below both numChunks and the weights count are used, and
// missing offsets default to index × window length.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation) const {
    platform::Channel<SegmentationChunk> stream;
    const auto available = static_cast<int64_t>(segmentation.speakerWeights.size());
    for (int64_t i = 0; i < std::min(segmentation.numChunks, available); ++i) {
        const auto& weights = segmentation.speakerWeights[static_cast<size_t>(i)];
        if (weights.rows == 0) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        chunk.chunkOffsetSeconds = i < static_cast<int64_t>(segmentation.chunkOffsets.size())
                                       ? segmentation.chunkOffsets[static_cast<size_t>(i)]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
        chunk.frameDuration = segmentation.frameDuration;
        if (i < static_cast<int64_t>(segmentation.logProbs.size())) chunk.logProbs = segmentation.logProbs[static_cast<size_t>(i)];
        chunk.speakerWeights = weights;
        stream.yield(std::move(chunk));
    }
    stream.finish();
    return extractEmbeddings(audioSource, stream);
}

// Wraps a plain sample vector as an audio source.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation) const {
    return extractEmbeddings(ArrayAudioSampleSource(audio), segmentation);
}

// Processes the queued chunks in order against their filterbank features. When caching is enabled,
// the cache is cleared afterwards, so masks are only compared with ones from the same batch.
void OfflineEmbeddingExtractor::flushFbankBatch(Run& run) const {
    if (run.pendingInputs.empty()) return;
    const auto start = Clock::now();
    auto features = runFbankBatch(run.pendingInputs);
    run.fbankMs += msSince(start);
    ++run.fbankBatches;
    if (features.size() != run.pendingInfos.size()) {
        throw E::processingFailed("FBANK batch produced mismatched output count (" + std::to_string(features.size()) +
                                  " vs " + std::to_string(run.pendingInfos.size()) + ")");
    }
    for (size_t k = 0; k < features.size(); ++k) processChunk(run, run.pendingInfos[k], features[k]);
    if (config_.embedding.skipStrategy.kind != OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::none) run.cache.clear();
    run.pendingInputs.clear();
    run.pendingInfos.clear();
}

// Embeds each local speaker column of one chunk; chunks with zero frames or zero speakers produce
// nothing.
void OfflineEmbeddingExtractor::processChunk(Run& run, const ChunkBatchInfo& info,
                                             const std::shared_ptr<platform::MLMultiArray>& fbankFeatures) const {
    const int64_t frames = info.speakerWeights.rows;
    const int64_t speakers = info.speakerWeights.columns;
    if (frames == 0 || speakers == 0) return;
    if (frames > std::numeric_limits<int>::max()) {
        throw E::processingFailed("Segmentation chunk holds too many frames (" + std::to_string(frames) + ")");
    }
    const double frameDuration = info.frameDuration;
    // Minimum clean mass in frames. With a 1.0 s minimum and 0.017 s frames, ceil(58.8) gives 59;
    // a non-positive frame duration gives 1.
    const double minFrames =
        frameDuration > 0 ? std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration)) : 1.0;

    // A frame counts as overlapped when two or more speakers exceed 0.001 there; without
    // excludeOverlap, no frame is marked.
    std::vector<bool> overlapped(static_cast<size_t>(frames), false);
    if (config_.embedding.excludeOverlap) {
        for (int64_t f = 0; f < frames; ++f) {
            int active = 0;
            for (float w : info.speakerWeights.row(f)) active += w > 0.001f ? 1 : 0;
            overlapped[static_cast<size_t>(f)] = active >= 2;
        }
    }

    // Speaker rows by one stride-aware transpose of the pooled row-major buffer.
    auto rowMajor = memoryOptimizer_->getPooledBuffer(
        "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers), {frames, speakers},
        platform::MLMultiArrayDataType::float32);
    // The pooled buffers are keyed by shape. Every access goes through their strides, so any
    // padding in the layout is respected.
    auto transposed = memoryOptimizer_->getPooledBuffer(
        "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames), {speakers, frames},
        platform::MLMultiArrayDataType::float32);
    {
        float* r = rowMajor->data<float>();
        const int64_t r0 = rowMajor->strides()[0], r1 = rowMajor->strides()[1];
        for (int64_t f = 0; f < frames; ++f) {
            const auto row = info.speakerWeights.row(f);
            for (int64_t j = 0; j < speakers; ++j) r[f * r0 + j * r1] = row[static_cast<size_t>(j)];
        }
        float* t = transposed->data<float>();
        const int64_t t0 = transposed->strides()[0], t1 = transposed->strides()[1];
        for (int64_t f = 0; f < frames; ++f) {
            for (int64_t j = 0; j < speakers; ++j) t[j * t0 + f * t1] = r[f * r0 + j * r1];
        }
    }
    const float* t = transposed->data<float>();
    const int64_t t0 = transposed->strides()[0], t1 = transposed->strides()[1];
    const auto& skip = config_.embedding.skipStrategy;
    const bool caching = skip.kind != OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::none;

    for (int64_t j = 0; j < speakers; ++j) {
        const auto maskStart = Clock::now();
        ++run.evaluations;
        std::vector<float> mask(static_cast<size_t>(frames));
        for (int64_t f = 0; f < frames; ++f) mask[static_cast<size_t>(f)] = t[j * t0 + f * t1];
        double maskSum = 0;
        for (float w : mask) maskSum += w;
        // Written as !(sum > 0) so that a NaN sum is also treated as an empty mask.
        if (!(maskSum > 0)) {
            ++run.emptyMasks;
            run.maskMs += msSince(maskStart);
            continue;
        }
        std::vector<float> clean = mask;
        if (config_.embedding.excludeOverlap) {
            for (int64_t f = 0; f < frames; ++f) {
                if (overlapped[static_cast<size_t>(f)]) clean[static_cast<size_t>(f)] = 0.0f;
            }
        }
        double cleanSum = 0;
        for (float w : clean) cleanSum += w;
        // The overlap-free mass must reach 20% of the frame count; for 589 frames that means at
        // least 117.8.
        if (cleanSum < 0.2 * static_cast<double>(frames)) {
            ++run.emptyMasks;
            run.maskMs += msSince(maskStart);
            continue;
        }
        // If the clean mass falls short of minFrames, the full mask, overlap included, is used
        // instead and the fallback is counted.
        const bool useClean = cleanSum >= minFrames;
        if (!useClean) ++run.fallbackMasks;
        const std::vector<float>& chosen = useClean ? clean : mask;

        const auto resampleStart = Clock::now();
        std::vector<float> resampled;
        // Masks already at the model's frame count are used as they are; other lengths are
        // interpolated to weightFrameCount_.
        if (frames == weightFrameCount_) {
            resampled = chosen;
        } else {
            WeightInterpolation::InterpolationCoefficients plan(static_cast<int>(frames), static_cast<int>(weightFrameCount_));
            resampled = plan.interpolate(chosen);
        }
        run.resampleMs += msSince(resampleStart);
        double resampledSum = 0;
        for (float w : resampled) resampledSum += w;
        run.maskMs += msSince(maskStart);
        // Resampling can zero out a mask, and such masks are skipped without calling the model.
        if (!(resampledSum > 0)) {
            ++run.emptyMasks;
            continue;
        }

        std::optional<std::vector<float>> embedding;
        // Reuse is decided by cosine similarity with the cached mask for the same column. For [1,
        // 1, 0] against [1, 0, 0], the value is 1 / √2 ≈ 0.707. With a zero norm or a length
        // mismatch, reuse happens only when the threshold is ≤ 0.
        if (skip.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) {
            auto cached = run.cache.find(j);
            if (cached != run.cache.end()) {
                const auto& previous = cached->second.mask;
                bool reuse = false;
                if (previous.size() == chosen.size()) {
                    double dot = 0, a = 0, b = 0;
                    for (size_t f = 0; f < chosen.size(); ++f) {
                        dot += static_cast<double>(chosen[f]) * previous[f];
                        a += static_cast<double>(chosen[f]) * chosen[f];
                        b += static_cast<double>(previous[f]) * previous[f];
                    }
                    const double norms = std::sqrt(a) * std::sqrt(b);
                    reuse = norms > 0 ? dot / norms >= skip.threshold : skip.threshold <= 0;
                } else {
                    reuse = skip.threshold <= 0;
                }
                if (reuse) {
                    embedding = cached->second.embedding;
                    ++run.skipped;
                }
            }
        }
        if (!embedding) {
            const auto embedStart = Clock::now();
            embedding = runEmbeddingModel(fbankFeatures, prepareWeightsInput(resampled));
            run.embeddingMs += msSince(embedStart);
            // The cache keeps the chosen mask at chunk resolution, not the resampled one, and is
            // only overwritten by a fresh model run.
            if (caching) run.cache[j] = {chosen, *embedding};
        }

        int64_t startFrame = 0, endFrame = 0;
        bool any = false;
        // Finds the first and last frames of the chosen mask above 0.001. endFrame is inclusive,
        // so endTime adds one frame: frames 10 to 49 at offset 20 s and 0.017 s per frame give
        // 20.17 s to 20.85 s.
        for (int64_t f = 0; f < frames; ++f) {
            if (chosen[static_cast<size_t>(f)] > 0.001f) {
                if (!any) startFrame = f;
                endFrame = f;
                any = true;
            }
        }
        // When no frame passes the 0.001 cutoff, the span collapses to frame 0 alone.
        if (!any) endFrame = startFrame;
        run.pendingEmbeddings.push_back({info.chunkIndex, j, startFrame, endFrame, chosen,
                                         info.chunkOffsetSeconds + frameDuration * static_cast<double>(startFrame),
                                         info.chunkOffsetSeconds + frameDuration * static_cast<double>(endFrame + 1),
                                         std::move(*embedding)});
        ++run.validMasks;
        // The PLDA batch can be flushed partway through a chunk, so results stay in the order they
        // were produced.
        if (static_cast<int64_t>(run.pendingEmbeddings.size()) >= modelBatchLimit_) flushPlda(run);
    }
}

// Transforms all pending embeddings as one batch. A result count that differs from the input count
// throws processingFailed; otherwise results are appended in pending order, moving the buffers.
void OfflineEmbeddingExtractor::flushPlda(Run& run) const {
    if (run.pendingEmbeddings.empty()) return;
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(run.pendingEmbeddings.size());
    for (const auto& p : run.pendingEmbeddings) embeddings.push_back(p.embedding256);
    const auto start = Clock::now();
    auto rho = pldaTransform_.transform(embeddings);
    run.pldaMs += msSince(start);
    ++run.pldaBatches;
    if (rho.size() != run.pendingEmbeddings.size()) {
        throw E::processingFailed("PldaRho batch size mismatch (expected " + std::to_string(run.pendingEmbeddings.size()) +
                                  ", got " + std::to_string(rho.size()) + ")");
    }
    for (size_t i = 0; i < rho.size(); ++i) {
        auto& p = run.pendingEmbeddings[i];
        run.results.push_back({p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame, std::move(p.frameWeights),
                               p.startTime, p.endTime, std::move(p.embedding256), std::move(rho[i])});
    }
    run.pendingEmbeddings.clear();
}

// Converts seconds to clamped sample positions and caps the length at one window. A NaN position,
// an end at or before the start, or a non-positive end leads to an empty span, which throws
// processingFailed.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
    const int64_t count = audioSource.sampleCount();
    const auto rate = static_cast<double>(config_.segmentation.sampleRate);
    const double startPosition = startSeconds * rate;
    const double endPosition = endSeconds * rate;
    int64_t length = 0, start = 0;
    if (!std::isnan(startPosition) && !std::isnan(endPosition)) {
        start = clampedSample(startPosition, count);
        const int64_t end = endPosition <= 0 ? 0 : clampedSample(endPosition, count);
        length = std::min(end - start, windowSamples_);
    }
    if (length < 1) {
        throw E::processingFailed("embedSpan: empty span [" + platform::text::formatDouble(startSeconds) + "s, " +
                                  platform::text::formatDouble(endSeconds) + "s)");
    }
    std::vector<float> buffer(static_cast<size_t>(windowSamples_), 0.0f);
    audioSource.copySamples(buffer.data(), start, length);
    auto features = runFbankModel(prepareFbankInput(buffer.data(), length));
    // The mask's leading ones are in proportion to how much of the window the span fills. A 2 s
    // span in a 10 s window with 589 frames gives 117.8, which rounds to 118 ones; the result is
    // at least 1 and never more than the frame count.
    const double share = static_cast<double>(length) / static_cast<double>(windowSamples_) *
                         static_cast<double>(weightFrameCount_);
    const int64_t ones = std::max<int64_t>(1, std::min<int64_t>(weightFrameCount_, std::llround(share)));
    std::vector<float> mask(static_cast<size_t>(weightFrameCount_), 0.0f);
    std::fill(mask.begin(), mask.begin() + ones, 1.0f);
    return runEmbeddingModel(features, prepareWeightsInput(mask));
}

}  // namespace sonavex
