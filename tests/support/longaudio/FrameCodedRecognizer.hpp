#pragma once
// A recording whose every 80 ms frame carries one known token, written as the frame's sample level, and a scripted
// recognizer that reads the tokens back. The truth of any recording is known, so every chunk seam can be checked.
// Like the TDT decoder, the recognizer emits the token of a window's final usable frame only in the last-chunk
// flush: in its main loop that token's advance reaches the end of the window.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Sonavex/asr/longaudio/ChunkRecognizer.hpp"
#include "Sonavex/foundation/AudioSampleSource.hpp"

namespace sonavex::testsupport {

constexpr int64_t kCodedFrame = 1280;

int64_t codedToken(int64_t frame);
// Levels from 0.2 to 0.33: loud everywhere and too even for any frame to pass as a quiet seam point.
float codedLevel(int64_t token);
int64_t tokenOfCodedLevel(float level);

// Frames in [silentFrom, silentTo) are silent.
std::vector<float> frameCodedRecording(int64_t samples, int64_t silentFrom = -1, int64_t silentTo = -1);
std::vector<int64_t> frameCodedTruth(int64_t samples, int64_t silentFrom = -1, int64_t silentTo = -1);

// The same recording computed on the fly, for lengths that should not sit in memory.
class FrameCodedSource final : public AudioSampleSource {
public:
    explicit FrameCodedSource(int64_t samples) : samples_(samples) {}
    int64_t sampleCount() const override { return samples_; }
    void copySamples(float* into, int64_t offset, int64_t count) const override;

private:
    int64_t samples_;
};

struct DecodeScript {
    AsrModelVersion version = AsrModelVersion::v3;
    ASRConfig config;
    // Frames at the end of a non-last window that the recognizer misses (losses at seams).
    int64_t missTailFrames = 0;
    // Windows starting before frame 200 wait until one starting at or after it has been decoded, so that later
    // chunks finish first (a driver that never runs one leaves them waiting 20 s, then going on).
    bool holdEarlyWindows = false;
    std::function<void()> onDecode;
    std::atomic<int> decodes{0};
    std::atomic<int> clones{0};
    std::mutex mutex;
    std::condition_variable laterWindowDecoded;
    // The global frame offsets of the windows in the order their decodes ended.
    std::vector<int64_t> finishOrder;
    struct Window {
        int64_t globalFrameOffset;
        int64_t originalLength;
        bool isLastChunk;
        bool operator==(const Window&) const = default;
        bool operator<(const Window& o) const { return globalFrameOffset < o.globalFrameOffset; }
    };
    std::vector<Window> windows;
};

class FrameCodedRecognizer final : public ChunkRecognizer {
public:
    explicit FrameCodedRecognizer(std::shared_ptr<DecodeScript> script) : s_(std::move(script)) {}
    ASRConfig config() const override { return s_->config; }
    std::optional<AsrModelVersion> loadedModelVersion() const override { return s_->version; }
    std::shared_ptr<ChunkRecognizer> makeWorkerClone() override;
    // One word per id: "▁w<id>".
    TokenVocabulary vocabulary() const override;
    ChunkInference executeMLInferenceWithTimings(const std::vector<float>& samples, TdtDecoderState& state,
                                                 const InferenceRequest& request) override;
    std::string convertTokensToText(const std::vector<int64_t>& ids) const override;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& ids, const std::vector<int64_t>& timestamps,
                                               const std::vector<float>& confidences,
                                               const std::vector<int64_t>& durations) const override;
    float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& confidences) const override;

private:
    std::shared_ptr<DecodeScript> s_;
};

}  // namespace sonavex::testsupport
