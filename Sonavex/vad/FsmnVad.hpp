#pragma once
// The FSMN voice-activity detector: a preprocessor (waveform to 400 features per 10 ms frame) and a scorer (features
// to per-frame class scores, class 0 = silence), chunked over long audio, and a small state machine over the
// silence probabilities that opens and closes speech segments in milliseconds.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

struct FsmnVadSegment {
    int64_t startMs = 0;
    int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

struct FsmnVadModels {
    std::shared_ptr<platform::MLModel> preprocessor;  // CPU only
    std::shared_ptr<platform::MLModel> scorer;        // CPU and Neural Engine

    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // The model folder once both compiled bundles are there (forced: removed and downloaded again).
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    static FsmnVadModels load(const std::filesystem::path& folder);
    // Both compiled bundles exist in the folder (packages do not count).
    static bool modelsExist(const std::filesystem::path& folder);
    static std::filesystem::path modelsRootDirectory();
    // ASRError::processingFailed "FSMN-VAD model not found: <name>" when neither form exists.
    static std::shared_ptr<platform::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                                        const platform::MLModelConfiguration& configuration);
};

class FsmnVadManager {
public:
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t frameSamples = 160;
    static constexpr int64_t chunkSamples = 488320;
    static constexpr int64_t droppedFrames = 2;
    static constexpr int64_t maxScorerFrames = 3072;

    explicit FsmnVadManager(FsmnVadModels models);
    static std::unique_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = {});

    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);
    std::vector<FsmnVadSegment> detect(const std::vector<float>& audio);

    const FsmnVadModels& models() const { return models_; }

    // One silence probability per 10 ms frame of the whole recording.
    std::vector<float> silenceProbabilities(const std::vector<float>& audio) const;
    // The silence probabilities of one chunk's frames. A preprocessor giving more frames than the scorer's largest
    // input (3072) is refused with ASRError::processingFailed.
    std::vector<float> chunkSilence(const std::vector<float>& chunk) const;
    // Segments from per-frame silence probabilities.
    static std::vector<FsmnVadSegment> decide(const std::vector<float>& silence);

private:
    FsmnVadModels models_;
    mutable std::mutex mutex_;
};

}  // namespace sonavex
