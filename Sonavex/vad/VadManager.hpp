#pragma once
// The neural voice-activity detector: one recurrent voice-activity network run over 4096-sample chunks of 16 kHz mono
// audio (plus 64 samples of context), one speech probability per chunk. Batch processing of whole recordings, files
// and buffers; speech segmentation of a recording; speech start and end events for a stream.
//
// Public operations block and take the detector's lock, one at a time, so the pooled input arrays are never filled by
// two chunks at once. The recurrent state is not kept inside: callers pass it per chunk or per stream, so several
// streams may share one detector.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"
#include "Sonavex/vad/VadTypes.hpp"

namespace sonavex {

class VadManager {
public:
    static constexpr int64_t chunkSize = 4096;
    static constexpr int64_t sampleRate = 16000;

    // Loads the network through the model hub from "<Application Support>/Sonavex/Models", downloading what is
    // missing. Hub and runtime errors are thrown after the hub's recovery policy; a load that yields no network file
    // throws VadError::modelLoadingFailed.
    explicit VadManager(VadConfig config = VadConfig::defaults(), const DownloadProgressHandler& progressHandler = {});
    // The same with `modelDirectory` as the base folder: the network is looked for below its "Models" sub-folder.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadProgressHandler& progressHandler = {});
    // Uses the given loaded network; nothing is loaded or checked (a null network makes processing throw
    // VadError::notInitialized).
    VadManager(VadConfig config, std::shared_ptr<platform::MLModel> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    VadConfig currentConfig() const { return config_; }
    // The loaded network (null when none was given).
    std::shared_ptr<platform::MLModel> vadModel() const;
    // "<Application Support>/Sonavex", read at call time.
    static std::filesystem::path getDefaultBaseDirectory();

    // One chunk (cut to or padded by repetition of its last sample to 4096 samples) with a state (absent: initial).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096-sample chunk, the state carried from the initial one; the first failure is thrown.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    std::vector<VadResult> process(const std::vector<float>& samples);
    // A file of any format and rate, converted to 16 kHz mono first (conversion errors thrown unchanged).
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    // A buffer of any format, converted to 16 kHz mono first.
    std::vector<VadResult> process(const platform::audio::AudioPcmBuffer& buffer);

    // Segmentation and streaming (VadSegmentation.cpp)
    // The segmentation operations refuse a configuration outside its ranges, or whose durations in samples are not
    // finite (an infinite maximum aside) or do not fit 64 bits, with std::invalid_argument.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults());
    // From per-chunk results already computed, in chunk order. Needs no network.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults());
    // The audio of each speech segment.
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaults());

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One chunk of a stream. Errors of the per-chunk step are thrown and the caller's state is left as it was.
    // Event times, when `returnSeconds`, are rounded to `timeResolution` decimals (halves away from zero).
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                                          bool returnSeconds = false, int timeResolution = 1);

private:
    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const DownloadProgressHandler& progressHandler);
    // Unlocked steps shared by the public operations.
    VadResult processChunkUnlocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
    std::vector<VadResult> processAudioSamplesUnlocked(std::span<const float> samples);
    struct NetworkOutput {
        float probability;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };
    NetworkOutput processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                      const platform::MLModel& model);
    std::vector<VadSegment> segmentFromResults(const std::vector<VadResult>& results, int64_t totalSamples,
                                               const VadSegmentationConfig& config) const;

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<platform::MLModel> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace sonavex
