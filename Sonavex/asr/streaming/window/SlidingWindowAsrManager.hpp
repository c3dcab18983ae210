#pragma once
// A streaming recognizer over the batch Parakeet TDT recognizer. Audio buffers of any format are converted to 16 kHz
// mono and cut into overlapping windows (left context, chunk, right context); each window is transcribed with the
// decoder state and token history carried over from the previous one, and published as one update. The transcript
// has confirmed text (changed only at a window seam) and volatile text (which later windows extend or replace).
//
// Threads: streamAudio() may be called from any thread without waiting; it only queues the buffer. The stream loop
// runs on the recognizer's serial executor and takes the recognizer's lock for each buffer, so a window is never
// interleaved with reset() or cleanup(); every other operation takes the same lock. finish() ends the input and
// waits for the loop without holding the lock. Updates go to an unbounded channel; the window observer is called
// after the lock is released.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Channel.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Sonavex/asr/TdtDecoderState.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "Sonavex/asr/streaming/window/SlidingWindowAsrConfig.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/vocabulary/VocabularyBoostingSession.hpp"

namespace sonavex {

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using UpdateStream = std::shared_ptr<platform::Channel<SlidingWindowTranscriptionUpdate>>;
    using BufferPtr = std::shared_ptr<const platform::audio::AudioPcmBuffer>;
    // One window handed to the batch recognizer: its first stream sample, its length and the last-window flag.
    struct WindowEvent {
        int64_t startSample = 0;
        int64_t sampleCount = 0;
        bool isLastChunk = false;
        bool operator==(const WindowEvent&) const = default;
    };
    using WindowObserver = std::function<void(const WindowEvent&)>;

    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t samplesPerFrame = 1280;  // one 80 ms encoder frame

    // Loads nothing. The clock stamps updates and times windows.
    static std::shared_ptr<SlidingWindowAsrManager> make(
        SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults(),
        std::shared_ptr<platform::Clock> clock = platform::systemClockPtr());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    // Builds a boosting session and stores it; a failure passes on and keeps the previous session.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
    // Downloads (into `folder`, or the default models folder) and loads the Parakeet TDT v3 models with the int8
    // encoder, then loadModels(models).
    void loadModels(const std::optional<std::filesystem::path>& folder, const DownloadProgressHandler& progressHandler);
    // A new batch recognizer with config().asrConfig(), stored before it loads `models` (a failed load leaves it).
    void loadModels(const AsrModels& models);
    // Validates the configuration, makes a fresh decoder state and history, and starts the stream loop. Throws
    // SlidingWindowAsrError::invalidConfiguration, ASRError::notInitialized without a batch recognizer, and
    // SlidingWindowAsrError::streamAlreadyExists while a loop runs.
    void startStreaming(AudioSource source);

    // Queues the buffer (kept by reference until the loop takes it); no effect once the input has ended.
    void streamAudio(BufferPtr buffer);
    // A new update stream; the stream handed out before receives nothing more (it is not ended).
    UpdateStream transcriptionUpdates();
    // Ends the input, waits for the loop to flush and end, and returns the transcript. Throws the last window's
    // modelProcessingFailed error when no window succeeded.
    std::string finish();
    // Clears transcripts, history, buffer and counters and makes a fresh decoder state; the loop keeps running.
    void reset();
    // Ends the input (dropping queued buffers), cancels the loop's work and ends the current update stream.
    void cancel();
    // cancel(), then releases the batch recognizer.
    void cleanup();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    const SlidingWindowAsrConfig& config() const { return config_; }
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;
    void setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session);
    int64_t processedChunks() const;
    int64_t failedWindowCount() const;
    std::optional<SlidingWindowAsrError> lastWindowError() const;
    std::vector<int64_t> accumulatedTokens() const;
    std::vector<int64_t> accumulatedTokenTimestamps() const;
    // Called for every window before it is transcribed (diagnostics and tests).
    void setWindowObserver(WindowObserver observer);

    // Adds windowStartSample / 1280 to each frame (unchanged when that is 0 or there are none).
    static std::vector<int64_t> applyGlobalFrameOffset(const std::vector<int64_t>& frames, int64_t windowStartSample);
    // The non-empty ones of the two joined with one space.
    static std::string appendingVolatile(const std::string& current, const std::string& text);
    // The last word of the window as displayed: the replacement of the raw last word when an applied replacement
    // names it, else the rendered text's last word.
    static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                       const std::vector<VocabularyRescorer::RescoringResult>& replacements);
    // Removes the first candidate found at the end of the volatile, then the confirmed text (whole text, or after a
    // space); nothing when no candidate matches.
    static void trimSeamText(const std::vector<std::string>& candidates, std::string& volatileText,
                             std::string& confirmedText);
    // Received audio and confidence both reach their thresholds; NaN never confirms.
    static bool shouldConfirm(double receivedSeconds, float confidence, const SlidingWindowAsrConfig& config);
    // Confirmed text lags one window: a confirmed window promotes the volatile text and becomes the volatile text.
    static void updateTranscriptionState(const std::string& text, bool confirmed, std::string& volatileText,
                                         std::string& confirmedText);

private:
    SlidingWindowAsrManager(SlidingWindowAsrConfig config, std::shared_ptr<platform::Clock> clock);

    using Events = std::vector<WindowEvent>;
    void streamLoop(platform::CancellationToken token);
    std::vector<float> samplesOf(const platform::audio::AudioPcmBuffer& buffer) const;
    void appendSamplesAndProcessLocked(const std::vector<float>& samples, Events& events);
    void flushRemainingLocked(Events& events);
    void cutWindowLocked(int64_t start, int64_t end, bool isLast, Events& events);
    void trimBufferLocked();
    void processWindowLocked(const std::vector<float>& window, int64_t windowStartSample, bool isLastChunk);
    void attemptErrorRecoveryLocked(const std::exception_ptr& error);
    void resetDecoderForRecoveryLocked();
    int64_t decoderLayersLocked() const;
    void notify(const Events& events);

    AppLogger logger_{"SlidingWindowASR"};
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::Channel<BufferPtr>> input_;

    mutable std::mutex mutex_;
    UpdateStream updateContinuation_;
    std::shared_ptr<AsrManager> asrManager_;
    bool loopRunning_ = false;
    std::optional<platform::CancellationToken> loopToken_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int64_t> accumulatedTokens_;
    std::vector<int64_t> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<float> sampleBuffer_;
    int64_t bufferStartIndex_ = 0;
    int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    int64_t processedChunks_ = 0;
    int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    WindowObserver windowObserver_;
    // Runs the stream loops, one after another. A loop holds the recognizer until it ends, so the last owner may go
    // away on the executor's thread; the executor does not wait for its thread, which then finishes alone.
    platform::SerialExecutor loops_;
};

}  // namespace sonavex
