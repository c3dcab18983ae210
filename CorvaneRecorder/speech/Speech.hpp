#pragma once
// Speech processing of a meeting: the Parakeet TDT recogniser, one streaming Sortformer diarizer per stream and, in
// the Frontier mode, the Canary engine. Windows of the two rolling buffers come in one at a time; each is fed to its
// stream's diarizer, transcribed, given meeting times and provisional speakers, optionally rewritten by Canary, and
// merged into the transcript without repeating the words of the overlap between windows. At the end of a meeting
// the diarizations assign numbered speakers.
//
// The processor's operations block and are meant for one worker thread at a time; they also hold the processor's
// own lock, so two `process` calls never overlap. That matters: both diarizers share one loaded Sortformer record,
// which is safe only while their calls never run at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/speech/FrontierSpeech.hpp"
#include "Platform/desktop/LanguageRecognizer.hpp"
#include "Platform/system/Clock.hpp"

namespace sonavex {
class AsrManager;
class Diarizer;
struct DiarizerSegment;
}  // namespace sonavex

namespace corvane {

inline constexpr const char* micStream = "mic";
inline constexpr const char* remoteStream = "remote";

/// A speaker segment in meeting time.
struct DiarizedSegment {
    double start = 0;
    double end = 0;
    std::int64_t speaker = 0;  // the diarizer's index, from 0

    friend bool operator==(const DiarizedSegment&, const DiarizedSegment&) = default;
};

/// A diarizer segment placed on the meeting clock: frames × frame duration in single precision, added to `origin`.
DiarizedSegment meetingSegment(const sonavex::DiarizerSegment& segment, double origin);

/// Keeps one stream's diarizer fed with the stream's audio on the meeting clock: overlapping windows are fed once,
/// gaps between windows as silence, so the diarizer sees each instant exactly once and in order.
class StreamDiarization {
public:
    /// Zero blocks for a gap are at most this long (10 s).
    static constexpr std::int64_t maxGapBlock = 160000;

    explicit StreamDiarization(std::shared_ptr<sonavex::Diarizer> diarizer);

    /// Feeds the part of the window not fed yet (after silence for any gap since the last one). The diarizer's
    /// errors are thrown; the cursor then stays where it was, so a later window feeds that audio again.
    void add(const AudioWindow& window);
    /// Finalises the diarizer and returns its speaker segments in meeting time; none when nothing was ever fed.
    std::vector<DiarizedSegment> segments();
    /// Cursor 0, no origin, and a fresh diarizer.
    void reset();

    std::int64_t cursor() const { return cursor_; }
    std::optional<double> origin() const { return origin_; }
    sonavex::Diarizer& diarizer() { return *diarizer_; }

private:
    std::shared_ptr<sonavex::Diarizer> diarizer_;
    std::int64_t cursor_ = 0;
    std::optional<double> origin_;
};

/// Merges a window's words into a transcript in order: a word is kept when its midpoint lies in
/// [window.lower, window.upper) and no word among the transcript's last 8 has the same stream, a start less than
/// 0.35 s away and the same text (lower-cased, punctuation trimmed from both ends).
void reconcile(const std::vector<TranscriptWord>& words, std::vector<TranscriptWord>& transcript,
               const AudioWindow& window);

/// Relabels the words of `stream` in `transcript` from speaker segments (see `SpeechProcessor::finish`).
void assignSpeakers(std::vector<TranscriptWord>& transcript, const std::string& stream,
                    const std::vector<DiarizedSegment>& segments);

/// Whether the microphone's speakers make a room of several people: at least two speakers with 3.0 s or more of
/// speech each.
bool roomHasSeveralSpeakers(const std::vector<DiarizedSegment>& segments);

/// The end of a meeting over its two diarizations: remote words get numbered speakers; microphone words do too, but
/// only when the meeting has no remote word and the room holds several speakers (the microphone diarizer is not
/// even finalised otherwise). Relabels `transcript` in place and returns a copy sorted by start (stable).
std::vector<TranscriptWord> finishMeeting(std::vector<TranscriptWord>& transcript, StreamDiarization& remote,
                                          StreamDiarization& mic);

class SpeechProcessor {
public:
    static constexpr const char* frontierWarning =
        "Frontier used experimental Canary v2 with Parakeet language detection and timing. Changed words have "
        "approximate timestamps. Mixed speech within a sentence may be transcribed incorrectly.";
    static constexpr const char* mixedLanguageWarning =
        "Parakeet handled windows with mixed or uncertain language to avoid requesting a translation from Canary.";
    static constexpr const char* canaryFailedWarning =
        "Canary failed during this meeting. Parakeet handled that window and the remaining speech.";
    static constexpr const char* notAlignedWarning =
        "Some Frontier windows retained Parakeet text because Canary could not be aligned or did not support the "
        "detected language.";
    static constexpr const char* noTimestampsWarning =
        "A transcription window had no word timestamps; its text has approximate timing.";
    static constexpr const char* readinessMarker = "sortformer-ready";
    static constexpr const char* parakeetFolder = "parakeet-tdt-0.6b-v3";

    struct Options {
        /// System uptime, for `processingSeconds`.
        std::shared_ptr<const platform::Clock> clock = platform::systemClockPtr();
        /// Decides the language of a window's text in the Frontier mode.
        const platform::desktop::LanguageRecognizer* recognizer = &platform::desktop::LanguageRecognizer::standard();
        /// Free space of the Canary download's volume.
        FrontierSpeech::FreeSpaceQuery freeSpace = FrontierSpeech::defaultFreeSpace();
    };

    explicit SpeechProcessor(std::filesystem::path root);
    SpeechProcessor(std::filesystem::path root, Options options);
    ~SpeechProcessor();
    SpeechProcessor(const SpeechProcessor&) = delete;
    SpeechProcessor& operator=(const SpeechProcessor&) = delete;

    /// Loads the Parakeet recogniser and both diarizers. With `download` whatever the Parakeet set lacks (also after
    /// a download that was cut short) is fetched, and a set that fails to load is fetched again once. Without it
    /// nothing is fetched: an incomplete Parakeet set or a missing readiness marker is CorvaneError::unavailable.
    /// A full device ends it with sonavex::StorageFullError (where, and how much more is needed when known). Sets
    /// the toolkit's offline mode to !download and leaves it so.
    void prepare(bool download);
    /// Switches between the standard and the Frontier mode, loading Canary when needed. Refused (unavailable) while
    /// the transcript holds words. Offline mode is on afterwards, whatever happened.
    void setMode(TranscriptionMode mode, bool download);
    /// Prepares for a new meeting.
    void reset();
    /// Handles one window of the stream "mic" or "remote".
    void process(const AudioWindow& window, const std::string& stream);
    /// Finalises diarization, assigns final speakers and returns the words sorted by start (stable).
    std::vector<TranscriptWord> finish();

    std::vector<TranscriptWord> words() const;
    std::vector<std::string> warnings() const;
    TranscriptionMode mode() const;
    double processingSeconds() const;
    std::int64_t frontierWindows() const;
    bool frontierLoaded() const;

    /// CORVANE_MODELS when set, else root/"models" (read at each call).
    std::filesystem::path modelsRoot() const;
    /// What a user reads when the standard models did not load: which models, where they are looked for and how
    /// they arrive.
    std::string missingModelsAdvice() const;
    /// Where the Canary set lives: always root/"models".
    std::filesystem::path frontierRoot() const { return root_ / "models"; }

private:
    void prepareLocked(bool download, const std::filesystem::path& models);
    void addWarningOnce(const std::string& warning);
    std::vector<TranscriptWord> transcribeLocked(const AudioWindow& window, const std::string& stream);

    mutable std::mutex mutex_;
    std::shared_ptr<sonavex::AsrManager> asr_;
    std::map<std::string, std::shared_ptr<StreamDiarization>> diarizers_;
    std::shared_ptr<FrontierSpeech> frontier_;
    bool frontierFailed_ = false;
    TranscriptionMode mode_ = TranscriptionMode::standard;
    std::int64_t frontierWindows_ = 0;
    double processingSeconds_ = 0;
    std::vector<TranscriptWord> words_;
    std::vector<std::string> warnings_;
    const std::filesystem::path root_;
    Options options_;
};

}  // namespace corvane
