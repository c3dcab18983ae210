#pragma once
// The synthetic meeting check (`--self-test`): an English and a German text are spoken into memory, file writes are
// denied for the rest of the process, and the audio goes through the recorder's own rolling buffers and speech
// processor in three passes (a remote meeting of two alternating speakers, the two languages on separate streams at
// once, an in-person room on the microphone with a 20 s pause). Each pass ends with a verdict that reports its
// figures as a "synthetic-results" event and stops the check with CorvaneError when a criterion fails.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRecorder/checks/CheckTask.hpp"
#include "CorvaneRecorder/core/Core.hpp"

namespace corvane {
class RollingAudio;
class SpeechProcessor;
}

namespace corvane::checks {

/// What the long checks need around them: the main loop they run on, the worker that runs the speech processor's
/// blocking operations, and the storage root.
struct CheckEnvironment {
    std::shared_ptr<MainLoop> loop;
    std::shared_ptr<platform::SerialExecutor> worker = std::make_shared<platform::SerialExecutor>();
    std::filesystem::path root;
};

/// Denies every file write for the rest of the process; a refusal is CorvaneError::unavailable.
void denyFileWrites();

/// Hands every window `buffer` has ready (all that is left when `final`) to `processor` on the environment's worker,
/// one after another, as `stream`.
CheckTask<void> processReady(const CheckEnvironment& env, SpeechProcessor& processor, RollingAudio& buffer,
                             const char* stream, bool final);

struct SyntheticCheck {
    static constexpr const char* englishText =
        "We agreed to test the microphone on Friday. Anna will prepare the report. The budget is still an open "
        "question.";
    static constexpr const char* germanText =
        "Wir testen das Mikrofon am Freitag. Jonas schreibt den Bericht. Über das Budget haben wir noch nicht "
        "entschieden.";
    static constexpr const char* englishLanguage = "en-GB";
    static constexpr const char* germanLanguage = "de-DE";
    static constexpr std::size_t chunk = 4000;
    static constexpr std::size_t silence = 16000;

    /// The whole check; throws CorvaneError (or the processor's error) at the first failure.
    static CheckTask<void> run(CheckEnvironment environment, SpeechProcessor& processor);

    // Scoring.
    /// The word tokens of a text: lower-cased, split into runs of letters and numbers (by grapheme cluster).
    static std::vector<std::string> tokens(std::string_view text);
    /// Token edit distance over the number of reference tokens (at least 1).
    static double wordErrorRate(std::string_view reference, std::string_view actual);
    /// The most frequent speaker among the certain words wholly inside [lower, upper]; none without such words.
    static std::optional<std::string> majority(const std::vector<TranscriptWord>& words, double lower, double upper);

    // Verdicts (pure: the run emits the event and throws).
    struct Pass1Inputs {
        double englishSeconds = 0;
        double germanSeconds = 0;
        std::int64_t peakSamples = 0;
        std::int64_t arraySamples = 0;
        TranscriptionMode mode = TranscriptionMode::standard;
        std::int64_t frontierWindows = 0;
        double processingSeconds = 0;
    };
    struct Pass1Verdict {
        std::string event;  // serialised "synthetic-results" object
        bool passed = false;
        bool stableReturningSpeakers = false;
    };
    static Pass1Verdict verdict1(const std::vector<TranscriptWord>& words, const Pass1Inputs& inputs);
    /// Pass 1's criteria over its figures: both languages recognised, the final speech flushed, the buffer bounded,
    /// a word error rate under 0.25 and, in the Frontier mode, at least one Frontier window.
    struct Pass1Criteria {
        bool english = false;
        bool german = false;
        bool finalSpeechFlushed = false;
        std::int64_t peakSamples = 0;
        double wordErrorRate = 1;
        TranscriptionMode mode = TranscriptionMode::standard;
        std::int64_t frontierWindows = 0;
    };
    static bool passesPassOne(const Pass1Criteria& criteria);

    struct Pass2Inputs {
        std::int64_t englishSamples = 0;
        std::int64_t germanSamples = 0;
        std::int64_t frontierWindows = 0;
        double processingSeconds = 0;
    };
    struct Pass2Verdict {
        std::string event;
        bool passed = false;
    };
    static Pass2Verdict verdict2(const std::vector<TranscriptWord>& words, const Pass2Inputs& inputs);

    struct Pass3Inputs {
        double englishSeconds = 0;
        double germanSeconds = 0;
        double partASeconds = 0;
    };
    struct Pass3Verdict {
        std::string event;
        bool passed = false;
        bool stableAcrossGap = false;
    };
    static Pass3Verdict verdict3(const std::vector<TranscriptWord>& words, const Pass3Inputs& inputs);

    /// The two microphone packet checks of the core checks, run after the write probe.
    static void nativeMicrophonePacketChecks();
};

}  // namespace corvane::checks
