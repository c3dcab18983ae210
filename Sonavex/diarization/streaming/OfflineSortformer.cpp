/*
 * Diarizes a whole recording with the offline Sortformer model, one fixed window at a time.
 * `OfflineSortformerModels` holds the model and two input arrays that are allocated once and
 * overwritten on every `runOffline` call, which copies one window of features into them and
 * returns the model's per-frame speaker probabilities. `processComplete` resamples the audio,
 * computes log-mel features, and walks windows that overlap by a fixed step. Each window after the
 * first is renamed by `SortformerSpeakerStitcher::alignment`, an exhaustive permutation search
 * over the overlap. Mapped rows are written or averaged into one frame-major buffer, which becomes
 * a finalized timeline.
 */
#include "Sonavex/diarization/streaming/OfflineSortformer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Clock.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using platform::MLMultiArrayDataType;

namespace {

const AppLogger& modelsLogger() {
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<platform::MLModel> main, double compilationDuration)
    : mainModel(std::move(main)),
      compilationDuration(compilationDuration),
      config(config),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    // Both inputs are sized for a full window here. `runOffline` reads `melArray`'s strides
    // instead of assuming a packed layout.
    melArray = memoryOptimizer->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                   MLMultiArrayDataType::float32);
    melLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      platform::MLComputeUnits computeUnits) {
    // The measured time covers both compilation (when needed) and loading, and is stored as
    // `compilationDuration`.
    const auto start = std::chrono::steady_clock::now();
    const auto compiled =
        modelPath.extension() == ".mlmodelc" ? modelPath : platform::MLModel::compileModel(modelPath);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto model = platform::MLModel::load(compiled, configuration);
    const double duration = platform::secondsSince(start);
    modelsLogger().info("Loaded offline Sortformer model from " + modelPath.string());
    return OfflineSortformerModels(config, std::move(model), duration);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       int64_t validMelFrames) const {
    const int64_t W = config.windowMelFrames();
    const int64_t B = config.melFeatures;
    if (validMelFrames < 0) throw SortformerError::invalidState("Negative valid mel frame count");
    // Caps the valid count at the window. For example, 5000 valid frames become 3072, while 1200
    // stay 1200 and frames 1200 to 3071 are zero-filled below.
    const int64_t n = std::min(W, validMelFrames);
    if (static_cast<int64_t>(melTimeMajor.size()) < n * B) {
        throw SortformerError::invalidState("Mel features hold " + std::to_string(melTimeMajor.size()) +
                                            " values, expected at least " + std::to_string(n * B));
    }
    auto& mel = *melArray;
    float* data = mel.data<float>();
    // The strides are used as element offsets from the float pointer.
    const int64_t binStride = mel.strides()[1];
    const int64_t frameStride = mel.strides()[2];
    for (int64_t b = 0; b < B; ++b) {
        float* row = data + b * binStride;
        // Transposes frame-major input to bin-major. Frame t=2, bin b=5 is read from index 2*128+5
        // = 261.
        for (int64_t t = 0; t < n; ++t) row[t * frameStride] = melTimeMajor[static_cast<size_t>(t * B + b)];
        for (int64_t t = n; t < W; ++t) row[t * frameStride] = 0.0f;
    }
    // `mel_length` receives the unpadded count n, so the zero tail is marked as padding.
    melLengthArray->set(int64_t{0}, static_cast<double>(n));

    platform::MLDictionaryFeatureProvider inputs({{"mel", melArray}, {"mel_length", melLengthArray}});
    const auto outputs = mainModel->prediction(inputs);
    const auto value = outputs->featureValue("speaker_preds");
    if (!value || !value->multiArrayValue() || value->multiArrayValue()->dataType() != MLMultiArrayDataType::float32) {
        throw SortformerError::inferenceFailed("Missing speaker_preds");
    }
    return value->multiArrayValue()->toFloatVector();
}

namespace SortformerSpeakerStitcher {

namespace {

struct Search {
    const std::vector<float>& similarity;
    size_t n;
    std::vector<int64_t> permutation;
    std::vector<int64_t> best;
    float bestScore = std::numeric_limits<float>::lowest();

    // Enumerates every permutation by swapping each remaining slot into position d, so n=4 gives
    // 24 leaves. The first leaf is the identity, because i=0 swaps a slot with itself.
    void visit(size_t d) {
        if (d == n) {
            float score = 0;
            for (size_t j = 0; j < n; ++j) score += similarity[j * n + static_cast<size_t>(permutation[j])];
            // A NaN score never compares greater.
            if (score > bestScore) {
                bestScore = score;
                best = permutation;
            }
            return;
        }
        for (size_t i = 0; i < n - d; ++i) {
            std::swap(permutation[d], permutation[d + i]);
            visit(d + 1);
            std::swap(permutation[d], permutation[d + i]);
        }
    }
};

}  // namespace

std::vector<int64_t> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                               int64_t numSpeakers) {
    std::vector<int64_t> identity(static_cast<size_t>(std::max<int64_t>(numSpeakers, 0)));
    std::iota(identity.begin(), identity.end(), int64_t{0});
    if (frames <= 0 || numSpeakers <= 0) return identity;
    // The product is formed unsigned to avoid signed overflow. Both factors are positive at this
    // point.
    const auto needed = static_cast<uint64_t>(frames) * static_cast<uint64_t>(numSpeakers);
    if (global.size() < needed || window.size() < needed) return identity;

    const auto n = static_cast<size_t>(numSpeakers);
    // `similarity[j*n+k]` sums, over all frames, the global probability of slot j times the window
    // probability of slot k.
    std::vector<float> similarity(n * n, 0.0f);
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
        for (size_t j = 0; j < n; ++j) {
            const float g = global[i * n + j];
            if (g == 0) continue;
            for (size_t k = 0; k < n; ++k) {
                const float product = g * window[i * n + k];
                similarity[j * n + k] = product + similarity[j * n + k];
            }
        }
    }
    // `best` starts as the identity. If no score beats the lowest float (for example, all are
    // NaN), the identity is returned.
    Search search{similarity, n, identity, identity};
    search.visit(0);
    std::vector<int64_t> result(n);
    // Inverts the result. `best[j]` is the window slot paired with global slot j, while the result
    // is indexed by window slot. For example, `best` {2,0,1,3} gives {1,2,0,3}.
    for (size_t j = 0; j < n; ++j) result[static_cast<size_t>(search.best[j])] = static_cast<int64_t>(j);
    return result;
}

}  // namespace SortformerSpeakerStitcher

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timelineConfig_(timelineConfig ? *timelineConfig
                                     : DiarizerTimelineConfig::defaults(config.numSpeakers,
                                                                        config.frameDurationSeconds())),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>()) {}

OfflineSortformerDiarizer::~OfflineSortformerDiarizer() = default;

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

// `emplace` destroys any installed models before constructing the new ones.
void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           platform::MLComputeUnits computeUnits) {
    // Loading finishes before the inner `initialize` takes the lock.
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    std::span<const float> input, std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();

    std::vector<float> samples(input.begin(), input.end());
    // Resamples only when a rate is given, it differs from 16 kHz, and there are samples to
    // convert.
    if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate) && !samples.empty()) {
        samples = AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
    }
    // Empty audio, or audio too short for any feature frame, yields an empty timeline with the
    // configured settings.
    if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const auto features = melSpectrogram_->computeFlatTransposed(samples, 0.0f);
    const int64_t F = features.numFrames;
    if (F < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const int64_t O = config_.windowOutputFrames;
    const int64_t S = config_.subsamplingFactor;
    const int64_t n = config_.numSpeakers;
    const int64_t B = config_.melFeatures;
    const int64_t W = config_.windowMelFrames();
    // Overlap is clamped to the range 0 to O-1, so the step is at least S mel frames. The default
    // overlap of 100 gives a step of (384-100)*8 = 2272.
    const int64_t overlap = std::max<int64_t>(0, std::min(O - 1, config_.overlapOutputFrames));
    const int64_t step = (O - overlap) * S;
    // Output frames are rounded up: F=5000 gives T=625.
    const int64_t T = (F + S - 1) / S;
    std::vector<float> stitched(static_cast<size_t>(T * n), 0.0f);
    std::vector<bool> filled(static_cast<size_t>(T), false);

    int64_t windows = 0;
    // K is the window's first mel frame. Because the step is a multiple of S, the output offset
    // P=K/S is exact.
    for (int64_t K = 0;; ++windows) {
        // Example with F=5000: the first window has K=0 and L=3072. The second has K=2272, L=2728,
        // Q=341 and P=284, and ends exactly at T=625.
        const int64_t L = std::min(F - K, W);
        const std::span<const float> melWindow(features.mel.data() + K * B, static_cast<size_t>(L * B));
        const auto predictions = models_->runOffline(melWindow, L);
        const int64_t Q = std::min((L + S - 1) / S, O);
        const int64_t P = K / S;
        if (static_cast<int64_t>(predictions.size()) < Q * n) {
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(predictions.size()) +
                                                   " values, expected at least " + std::to_string(Q * n));
        }

        std::vector<int64_t> mapping(static_cast<size_t>(n));
        std::iota(mapping.begin(), mapping.end(), int64_t{0});
        if (windows > 0 && overlap > 0) {
            // Only frames both already stitched and covered by this window are compared. In the
            // example, m = min(341, 341, 100) = 100 output frames, namely 284 to 383.
            const int64_t m = std::min(T - P, std::min(Q, overlap));
            if (m > 0) {
                mapping = SortformerSpeakerStitcher::alignment(
                    std::span<const float>(stitched.data() + P * n, static_cast<size_t>(m * n)),
                    std::span<const float>(predictions.data(), static_cast<size_t>(m * n)), m, n);
            }
        }
        // Frames beyond T are dropped. The first writer of a frame sets it. Later writers average
        // pairwise, so with three covering windows a, b, c the result is ((a+b)/2+c)/2, weighting
        // later windows more.
        for (int64_t i = 0; i < Q && P + i < T; ++i) {
            const int64_t c = P + i;
            float* row = stitched.data() + c * n;
            const float* source = predictions.data() + i * n;
            if (!filled[static_cast<size_t>(c)]) {
                // Window slot k lands in stitched slot `mapping[k]`.
                for (int64_t k = 0; k < n; ++k) row[mapping[static_cast<size_t>(k)]] = source[k];
                filled[static_cast<size_t>(c)] = true;
            } else {
                for (int64_t k = 0; k < n; ++k) {
                    float& slot = row[mapping[static_cast<size_t>(k)]];
                    slot = (slot + source[k]) * 0.5f;
                }
            }
        }
        // A window shorter than W has reached the end of the features, so it is the last one.
        if (F - K < W) {
            ++windows;
            break;
        }
        K += step;
        // Prevents a zero-length window when the step lands exactly on F. This happens when F-K
        // equals W and the overlap is 0.
        if (K >= F) {
            ++windows;
            break;
        }
    }
    logger_.info("Offline Sortformer diarized " + std::to_string(T) + " frames in " + std::to_string(windows) +
                 " windows");
    // `stitched` holds T rows of `numSpeakers` probabilities, frame-major.
    return std::make_shared<DiarizerTimeline>(std::move(stitched), std::vector<float>{}, timelineConfig_, true);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFile) {
    // The file is converted to 16 kHz before the lock is taken. No source rate is passed on, so no
    // second resample happens.
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
    return processComplete(samples, std::nullopt);
}

}  // namespace sonavex
