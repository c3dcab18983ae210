#pragma once
// What the unified recognizers share: the frame geometry and decoder sizes of one model form, the log-mel front end
// with per-feature normalisation, the feature providers handed to the model runtime, and the planner that cuts a
// stream into streaming encoder windows. None of these types locks; each lives inside one recognizer.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"
#include "Sonavex/hub/names/UnifiedEncoderPrecision.hpp"

namespace sonavex {

struct UnifiedConfig {
    int64_t leftFrames = 0;
    int64_t chunkFrames = 0;
    int64_t rightFrames = 0;
    int64_t sampleRate = 0;
    int64_t frameSamples = 0;
    int64_t melFeatures = 0;
    int64_t decoderLayers = 0;
    int64_t decoderHidden = 0;
    int64_t blankIdx = 0;
    int64_t maxSymbolsPerFrame = 0;

    // "left_chunk_right", e.g. "70_13_13".
    std::string contextSuffix() const;
    // Derived sample counts and the latency; each throws ASRError::processingFailed when it overflows.
    int64_t windowSamples() const;
    int64_t chunkSamples() const;
    int64_t rightSamples() const;
    int64_t latencyMs() const;

    // Throws ASRError::processingFailed naming the first field that would make planning or framing impossible
    // (chunkFrames below 1, a negative left or right context, a non-positive frameSamples or sampleRate).
    void validate() const;

    // The configuration every streaming form of the family uses, for a chunk and look-ahead.
    static UnifiedConfig streaming(int64_t chunkFrames, int64_t rightFrames);
    // The offline form.
    static UnifiedConfig offline();

    bool operator==(const UnifiedConfig&) const = default;
};

// The log-mel front end of the encoders: one fixed window of `windowSamples` samples per call.
struct UnifiedMelExtractor {
    struct Features {
        std::shared_ptr<platform::MLMultiArray> mel;     // float32 [1, nMels, totalFrames]
        std::shared_ptr<platform::MLMultiArray> length;  // int32 [1], valid mel frames
    };

    UnifiedMelExtractor(int64_t nMels, int64_t windowSamples);

    std::shared_ptr<AudioMelSpectrogram> mel;
    int64_t nMels = 128;
    int64_t hopLength = 160;
    int64_t windowSamples = 0;
    int64_t totalFrames = 0;

    // `window` holds exactly `windowSamples` samples, the real audio first; `validCount` is the real sample count.
    // `streamStart`, when given, is where the window starts in its stream (in samples, a multiple of the hop): the
    // frames that lie wholly inside real audio are then kept, and the next window of the same stream takes them
    // instead of computing them again (successive streaming windows share all but one chunk). The arrays returned
    // are reused by the next call once the caller has let them go. Throws ASRError::processingFailed for a window
    // of another size.
    Features features(const std::vector<float>& window, int64_t validCount,
                      std::optional<int64_t> streamStart = std::nullopt);
    // Drops the kept frames: the next window begins another stream.
    void forgetFrames();

private:
    // Log-mel rows by stream frame, time-major: row r holds stream frame storeBase_ + r, room for two windows so that
    // the rows slide down only once every window's worth of frames. The rows of stream frames [keptFirst_, keptEnd_)
    // were computed wholly inside real audio by the last window; the next window of the same stream takes them where
    // they lie.
    std::vector<float> store_;
    int64_t storeBase_ = 0;
    int64_t keptFirst_ = 0;
    int64_t keptEnd_ = 0;
    std::shared_ptr<platform::MLMultiArray> melOut_, lengthOut_;
    std::vector<float> mean_, scale_;  // per band
};

// The named inputs of one prediction. Each answers by the length or first character of the requested name, as
// the runtime asks only for declared input names.
class UnifiedEncoderFeatureProvider final : public platform::MLFeatureProvider {
public:
    UnifiedEncoderFeatureProvider(std::shared_ptr<platform::MLMultiArray> mel,
                                  std::shared_ptr<platform::MLMultiArray> melLength);
    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    platform::MLFeatureValue mel_;
    platform::MLFeatureValue melLength_;
};

class UnifiedDecoderFeatureProvider final : public platform::MLFeatureProvider {
public:
    UnifiedDecoderFeatureProvider(std::shared_ptr<platform::MLMultiArray> hIn, std::shared_ptr<platform::MLMultiArray> cIn,
                                  std::shared_ptr<platform::MLMultiArray> targets,
                                  std::shared_ptr<platform::MLMultiArray> targetLength);
    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    platform::MLFeatureValue hIn_;
    platform::MLFeatureValue cIn_;
    platform::MLFeatureValue targets_;
    platform::MLFeatureValue targetLength_;
};

class UnifiedJointDecisionFeatureProvider final : public platform::MLFeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(std::shared_ptr<platform::MLMultiArray> encoderStep,
                                        std::shared_ptr<platform::MLMultiArray> decoderStep);
    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    platform::MLFeatureValue encoderStep_;
    platform::MLFeatureValue decoderStep_;
};

// Plans streaming encoder windows: the first needs its chunk and look-ahead, every later one one more chunk; a
// final call flushes the rest. Positions count samples from the start of the stream.
struct UnifiedStreamingWindower {
    struct Plan {
        int64_t startSample = 0;
        int64_t endSample = 0;
        int64_t startFrame = 0;
        int64_t rightContextFrames = 0;
        bool operator==(const Plan&) const = default;
    };

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config(config) {}

    UnifiedConfig config;
    int64_t consumedSamples = 0;
    int64_t decodedFrames = 0;
    bool finalFlushEmitted = false;

    std::optional<Plan> nextWindow(int64_t totalSamples, bool isFinal);
};

}  // namespace sonavex
