#pragma once
// The Paraformer recognizer: fixed numbers, precision, model set (files, download, completeness, loading),
// continuous integrate-and-fire, the recognizer and its word timestamps.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

namespace ParaformerConfig {
inline constexpr int64_t featureDim = 560;
inline constexpr int64_t encoderDim = 512;
inline constexpr std::array<int64_t, 5> encoderBuckets = {128, 256, 512, 1024, 1800};
inline constexpr int64_t decoderEncFrames = 512;
inline constexpr int64_t decoderMaxTokens = 128;
inline constexpr int64_t blankId = 0;
inline constexpr int64_t sosId = 1;
inline constexpr int64_t eosId = 2;
inline constexpr float cifThreshold = 1.0f;
inline constexpr float cifTailThreshold = 0.45f;
inline constexpr int64_t sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
// The first bucket that holds the frames; the largest when none does.
int64_t pickEncoderBucket(int64_t frames);
}  // namespace ParaformerConfig

enum class ParaformerPrecision { fp16, int8 };
std::string_view rawValue(ParaformerPrecision precision);
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw);

struct ParaformerModels {
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> encoder;
    std::shared_ptr<platform::MLModel> cifAlphas;
    std::shared_ptr<platform::MLModel> decoder;
    std::map<int64_t, std::string> vocabulary;

    // Under the hub's load-or-download policy, from the models root.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});
    // From a model folder, without network access.
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    // The model folder once the set is present (forced: removed and downloaded again).
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);

    static std::filesystem::path modelsRootDirectory();
    static std::filesystem::path modelFolder();
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);
    // folder/<name>.mlmodelc, else the compiled folder/<name>.mlpackage; ASRError::processingFailed
    // "Paraformer model not found: <name>" when neither exists.
    static std::shared_ptr<platform::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                                        const platform::MLModelConfiguration& configuration);
    static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

// Continuous integrate-and-fire over encoder rows.
namespace ParaformerCif {
struct Result {
    std::vector<std::vector<float>> embeds;
    std::vector<int64_t> fireFrames;
};
// Rows must hold at least as many values as the first; `alphas` at least one weight per row (ASRError otherwise).
Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                      const std::vector<float>& alphas);
}  // namespace ParaformerCif

struct TimestampedSegment {
    double startTime = 0;
    double endTime = 0;
    std::string text;
    bool operator==(const TimestampedSegment&) const = default;
};

// Recognizes whole recordings. One operation at a time per manager (its own lock); the models are shared values.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);

    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    std::string transcribe(const std::filesystem::path& audioURL);
    std::string transcribe(const std::vector<float>& audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::vector<float>& audio);

    const ParaformerModels& models() const { return models_; }

    // Steps of a recognition, public so that each can be checked on its own.
    std::shared_ptr<platform::MLMultiArray> runPreprocessor(const std::vector<float>& audio) const;
    std::shared_ptr<platform::MLMultiArray> runEncoder(const platform::MLMultiArray& features, int64_t validLen,
                                                       int64_t bucket) const;
    std::vector<float> runCifAlphas(const std::shared_ptr<platform::MLMultiArray>& encOut, int64_t validLen) const;
    std::shared_ptr<platform::MLMultiArray> runDecoder(const std::vector<std::vector<float>>& encRows,
                                                       int64_t validLen, const std::vector<std::vector<float>>& embeds,
                                                       int64_t tokenCount) const;
    std::string decode(const platform::MLMultiArray& logits, int64_t tokenCount) const;
    static std::vector<std::vector<float>> rows(const platform::MLMultiArray& array, int64_t count, int64_t dim);

    // Word timing from the decoder's logits, the integrate-and-fire weights and the samples. Never fails.
    std::vector<TimestampedSegment> decodeWithTimestamps(const platform::MLMultiArray& logits, int64_t tokenCount,
                                                         const std::vector<float>& alphas,
                                                         const std::vector<float>& audio) const;
    static std::vector<int64_t> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold);
    static std::vector<float> energyEnvelope(const std::vector<float>& audio, double sampleRate, double hopSec);
    static std::vector<float> smooth(const std::vector<float>& values, int64_t window);
    static float percentile(std::vector<float> values, float q);

private:
    struct Recognition {
        std::shared_ptr<platform::MLMultiArray> logits;  // null when no token fired
        int64_t tokenCount = 0;
        std::vector<float> alphas;
    };
    Recognition recognize(const std::vector<float>& audio) const;

    ParaformerModels models_;
    AppLogger logger_;
    mutable std::mutex mutex_;
};

}  // namespace sonavex
