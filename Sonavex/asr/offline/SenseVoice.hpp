#pragma once
// The SenseVoice recognizer: fixed numbers, precision, model set and the CTC recognizer with tag removal.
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

namespace SenseVoiceConfig {
inline constexpr int64_t featureDim = 560;
inline constexpr std::array<int64_t, 5> buckets = {128, 256, 512, 1024, 1800};
inline constexpr int64_t numQueryTokens = 4;
inline constexpr int64_t blankId = 0;
inline constexpr int32_t defaultLanguage = 0;
inline constexpr int32_t defaultTextNorm = 15;
inline constexpr int64_t sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
inline constexpr int64_t maxFrames = 1800;
int64_t pickBucket(int64_t frames);
}  // namespace SenseVoiceConfig

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };
std::string_view rawValue(SenseVoiceEncoderPrecision precision);
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(std::string_view raw);

struct SenseVoiceModels {
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> encoder;
    std::map<int64_t, std::string> vocabulary;

    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

    static std::filesystem::path modelsRootDirectory();
    static std::filesystem::path modelFolder();
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
    static std::shared_ptr<platform::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                                        const platform::MLModelConfiguration& configuration);
    static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm);

    // Downloads and loads the set; the manager sends the default language (0) and normalisation (15).
    static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    std::string transcribe(const std::filesystem::path& audioURL);
    std::string transcribe(const std::vector<float>& audio);

    const SenseVoiceModels& models() const { return models_; }
    int32_t language() const { return language_; }
    int32_t textNorm() const { return textNorm_; }

    std::shared_ptr<platform::MLMultiArray> runPreprocessor(const std::vector<float>& audio) const;
    // The logits and the rows taken as valid (frames plus the four query positions).
    std::pair<std::shared_ptr<platform::MLMultiArray>, int64_t> runEncoder(const platform::MLMultiArray& features) const;
    std::string decode(const platform::MLMultiArray& logits, int64_t validFrames) const;

    // Keeps an id that is not blank and differs from the previous row's id (blank rows included).
    static std::vector<int64_t> ctcCollapse(const std::vector<int64_t>& ids);
    // Removes every "<|…|>" tag (no "|" inside), then trims spaces and tabs.
    static std::string removeTags(std::string_view text);

private:
    SenseVoiceModels models_;
    int32_t language_;
    int32_t textNorm_;
    AppLogger logger_;
    mutable std::mutex mutex_;
};

}  // namespace sonavex
