#pragma once
// Fixtures of the recorder's speech processing.
//
// - EventCapture points the recorder's event writer at a pipe for its lifetime and hands back the events written.
// - A models root as the recorder expects it: the synthetic Parakeet v3 int8 folder, the synthetic Sortformer bundle
//   in its repository folder (with the revision marker of the pinned revision) and the readiness marker; or the same
//   sets published on a loopback hub.
// - Meeting audio for the synthetic models: designed words (tone bursts) where low-slot words ("hello", "world",
//   "this", "is" – tones below 0.9 kHz) and high-slot words ("go", "saw", "we" – above 1.9 kHz) fall into the
//   Sortformer fixture's low and high bands, so they come out as two speakers.
// - ScriptedLanguageRecognizer answers from a table keyed by text; RecordingDiarizer logs what it is fed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/desktop/LanguageRecognizer.hpp"
#include "Sonavex/diarization/streaming/Diarizer.hpp"

namespace sonavex::testing {
class LoopbackHub;
}

namespace corvane::testsupport {

/// Captures the events `emit` writes while it lives (the previous descriptor is restored afterwards).
class EventCapture {
public:
    EventCapture();
    ~EventCapture();
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    /// Every event written since the last call, in order.
    std::vector<nlohmann::json> take();
    /// The "stage" values of the "model-stage" events among `events`.
    static std::vector<std::string> stages(const std::vector<nlohmann::json>& events);

private:
    int read_ = -1, write_ = -1, previous_ = -1;
    std::string pending_;
};

/// Registers the synthetic Parakeet, Sortformer and Canary kernels (idempotent).
void registerSpeechKernels();

struct ModelsRootOptions {
    bool parakeet = true;
    bool sortformer = true;
    bool marker = true;
};
/// Fills `root` (the recorder's models root) with the synthetic sets.
void writeModelsRoot(const std::filesystem::path& root, const ModelsRootOptions& options = {});
/// The Sortformer bundle's path inside the models root.
std::filesystem::path sortformerBundlePath(const std::filesystem::path& root);

/// The Canary vocabulary of the Frontier tests: language pieces <|en|> = 20, <|de|> = 21 (and "<|eng|>" = 22, which
/// is no two-letter code), and the words the scripted models read from the speech fixtures' tones: amplitude 0.3 →
/// id 150 "\u2581Hello,", amplitude 0.2 → id 100 "\u2581World!".
std::map<std::int64_t, std::string> frontierVocabulary();
struct CanarySetOptions {
    /// A decoder whose output the recogniser refuses, so every transcription fails.
    bool brokenDecoder = false;
    std::map<std::int64_t, std::string> vocabulary = frontierVocabulary();
    /// Written in place of vocab.json when present.
    std::optional<std::string> rawVocabulary;
};
/// Writes the 4-bit Canary set into `folder` (the "canary-1b-v2" folder itself).
void writeCanarySet(const std::filesystem::path& folder, const CanarySetOptions& options = {});

/// Publishes the Parakeet v3 and Sortformer repositories on the hub.
void publishSpeechModels(sonavex::testing::LoopbackHub& hub, const std::filesystem::path& scratch);

/// A designed word spoken at a meeting time (seconds from the start of the audio, rounded to 80 ms frames).
struct SpokenWord {
    std::string piece;  // a designed piece such as "\u2581hello"
    double at = 0;
    std::int64_t frames = 4;
    float amplitude = 0.3f;  // the scripted Canary models read amplitude × 500 as a token id
};
/// 16 kHz audio of `seconds` holding the words.
std::vector<float> speak(const std::vector<SpokenWord>& words, double seconds);
/// Low- and high-band designed pieces.
const std::vector<std::string>& lowPieces();
const std::vector<std::string>& highPieces();

/// Answers each text from a table keyed by the text trimmed of white space; texts not in it get `fallback`.
/// Thread-safe; records what it was asked.
class ScriptedLanguageRecognizer final : public platform::desktop::LanguageRecognizer {
public:
    std::map<std::string, std::optional<platform::desktop::LanguageHypothesis>> answers;
    std::optional<platform::desktop::LanguageHypothesis> fallback;

    std::optional<platform::desktop::LanguageHypothesis> dominantLanguage(std::string_view text) const override;
    std::vector<std::string> asked() const;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

/// A diarizer that records what it is fed: the size of each `addAudio` block (with the block's largest magnitude)
/// and each `process` call, in order. `failProcessAt` makes the n-th `process` call (from 1) throw. When
/// `finalizeSession` runs, its timeline becomes the scripted segments (slot, start frame, end frame; 80 ms frames).
class RecordingDiarizer final : public sonavex::Diarizer {
public:
    struct Event {
        std::string kind;  // "add", "process", "finalize", "reset"
        std::int64_t samples = 0;
        float peak = 0;
        friend bool operator==(const Event&, const Event&) = default;
    };
    std::vector<Event> events;
    std::optional<int> failProcessAt;
    int processCalls = 0;
    struct ScriptedSegment {
        std::int64_t slot, startFrame, endFrame;
    };
    std::vector<ScriptedSegment> scriptedSegments;

    std::vector<std::int64_t> addedBlocks() const;
    std::int64_t addedSamples() const;

    bool isAvailable() const override { return true; }
    std::int64_t numFramesProcessed() const override { return 0; }
    std::optional<std::int64_t> targetSampleRate() const override { return 16000; }
    std::optional<double> modelFrameHz() const override { return 12.5; }
    std::optional<std::int64_t> numSpeakers() const override { return 4; }
    std::shared_ptr<sonavex::DiarizerTimeline> timeline() const override;
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<sonavex::DiarizerTimelineUpdate> process() override;
    std::optional<sonavex::DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate) override;
    std::shared_ptr<sonavex::DiarizerTimeline> processComplete(std::span<const float>, std::optional<double>,
                                                               std::optional<bool>, bool,
                                                               const ProgressCallback&) override;
    std::shared_ptr<sonavex::DiarizerTimeline> processComplete(const std::filesystem::path&, std::optional<bool>, bool,
                                                               const ProgressCallback&) override;
    void reset() override;
    void cleanup() override {}
    std::shared_ptr<sonavex::DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>,
                                                            std::optional<std::string>, bool) override {
        return nullptr;
    }
    std::optional<sonavex::DiarizerTimelineUpdate> finalizeSession() override;

private:
    mutable std::shared_ptr<sonavex::DiarizerTimeline> timeline_;
};

}  // namespace corvane::testsupport
