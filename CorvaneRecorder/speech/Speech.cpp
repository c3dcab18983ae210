/*
 * Turns timed windows of meeting audio from the "mic" and "remote" streams into one transcript
 * with speaker labels. `prepare` must run first: it loads the Parakeet recogniser into `asr_` and
 * fills `diarizers_` with one `StreamDiarization` per stream, and `process` and `finish` throw
 * unavailable without them. Each `process` call feeds the window to its stream's diarizer,
 * transcribes audible windows, places the words on the meeting clock with provisional speakers,
 * may swap in aligned Canary text, and merges them into `words_` through `reconcile`. `finish`
 * then hands `words_` and both diarizations to `finishMeeting` for the final labels. All state
 * sits behind `mutex_`, which every public method takes.
 */
#include "CorvaneRecorder/speech/Speech.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/speech/FrontierAlignment.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRConfig.hpp"
#include "Sonavex/asr/TdtDecoderState.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "Sonavex/diarization/streaming/SortformerDiarizer.hpp"
#include "Sonavex/diarization/streaming/SortformerModels.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "Sonavex/hub/StorageFull.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Divides sample indices into seconds, e.g. a window start of 48000 samples is 3.0 s of meeting
// time.
constexpr double kSampleRate = 16000.0;
// Given to both diarizers as their timeline's `maxStoredFrames`.
constexpr std::int64_t kStoredDiarizerFrames = 750;  // 60 s of 80 ms frames
// A window with no sample above this magnitude is not transcribed, though it is still fed to the
// diarizer.
constexpr float kSilenceLevel = 1e-4f;
// Padding is appended with trailing zeros, e.g. a 0.4 s window of 6400 samples gets 9600 zeros, so
// word times still count from the window's start.
constexpr std::int64_t kMinimumSamples = 16000;     // 1 s: shorter windows are padded
constexpr std::size_t kDuplicateLookBack = 8;
constexpr double kDuplicateStartDistance = 0.35;
// Compared with a speaker's summed segment time in `roomHasSeveralSpeakers`.
constexpr double kSpeakerMinimumSeconds = 3.0;

// Lower-cased, punctuation trimmed from both ends (inner punctuation stays).
std::string duplicateKey(const std::string& word) {
    // Example: "Hello!" and "hello" both give "hello", while "e.g." gives "e.g"; a word made only
    // of punctuation gives an empty key, so such words match one another.
    auto scalars = platform::text::scalars(platform::text::lowercased(word));
    auto first = scalars.begin();
    auto last = scalars.end();
    while (first != last && platform::text::isPunctuation(*first)) ++first;
    while (last != first && platform::text::isPunctuation(*(last - 1))) --last;
    return platform::text::fromScalars(std::vector<char32_t>(first, last));
}

// The diarizer's index is zero-based, so index 0 becomes "Speaker 1".
std::string speakerLabel(std::int64_t index) { return "Speaker " + std::to_string(index + 1); }

void emitStage(const char* stage) { emit(host::events::modelStage(stage)); }

// What the recorder shows of the toolkit's download progress: the stages say what is loading, and a wait for another
// process that holds a model folder (another recorder or a "--models" run on the same storage root) is one more
// stage, since the other download can take minutes that would otherwise look like a hang.
const sonavex::DownloadProgressHandler& stageProgress() {
    // Static, so every caller gets the same handler object; progress in any phase other than
    // Waiting emits nothing.
    static const sonavex::DownloadProgressHandler handler = [](const sonavex::DownloadProgress& progress) {
        if (std::holds_alternative<sonavex::DownloadPhase::Waiting>(progress.phase.value))
            emitStage("waiting-for-another-download");
    };
    return handler;
}

}  // namespace

// The frame products are computed in float and only then widened and added to `origin`, e.g. start
// frame 25 at 0.08 s per frame with origin 3.0 gives 5.0 s.
DiarizedSegment meetingSegment(const sonavex::DiarizerSegment& segment, double origin) {
    const float start = static_cast<float>(segment.startFrame) * segment.frameDurationSeconds;
    const float end = static_cast<float>(segment.endFrame) * segment.frameDurationSeconds;
    return {origin + static_cast<double>(start), origin + static_cast<double>(end), segment.speakerIndex};
}

StreamDiarization::StreamDiarization(std::shared_ptr<sonavex::Diarizer> diarizer) : diarizer_(std::move(diarizer)) {}

// `cursor_` is the sample index up to which this diarizer has been fed. Example: a first window at
// 0 with 48000 samples leaves the cursor at 48000; a next window at 32000 with 48000 samples skips
// its first 16000 and moves the cursor to 80000; a window starting at 100000 is preceded by 20000
// zero samples.
void StreamDiarization::add(const AudioWindow& window) {
    const std::int64_t s = window.start;
    const auto n = static_cast<std::int64_t>(window.samples.size());
    if (!origin_) {
        // The diarizer's frame 0 lies at the first window's start, which is therefore where feeding stands. (Left at
        // 0, a first window whose processing failed would make the next window feed silence from meeting time 0.)
        origin_ = static_cast<double>(s) / kSampleRate;
        cursor_ = s;
    } else if (cursor_ < s) {
        // Missing audio between the windows: silence in blocks of at most 10 s, each processed.
        const std::vector<float> zeros(static_cast<std::size_t>(std::min(s - cursor_, maxGapBlock)), 0.0f);
        // The zero buffer is sized to the largest block, so one buffer serves every block; a
        // 250000-sample gap becomes blocks of 160000 and 90000.
        for (std::int64_t fed = cursor_; fed < s;) {
            const std::int64_t block = std::min(s - fed, maxGapBlock);
            diarizer_->addAudio(std::span<const float>(zeros.data(), static_cast<std::size_t>(block)), std::nullopt);
            diarizer_->process();
            fed += block;
        }
        cursor_ = s;
    }
    // The overlap with audio already fed is skipped; a window lying wholly before the cursor feeds
    // nothing and leaves the cursor as it was.
    const std::int64_t skip = std::max<std::int64_t>(cursor_ - s, 0);
    if (skip < n) {
        diarizer_->addAudio(std::span<const float>(window.samples.data() + skip, static_cast<std::size_t>(n - skip)),
                            std::nullopt);
        diarizer_->process();
        // The cursor moves only after `process` returns, so a throwing diarizer leaves it before
        // this window.
        cursor_ = s + n;
    }
}

// Without an origin nothing was fed, so the diarizer is not finalised at all. Segments come
// grouped by speaker, not sorted by time.
std::vector<DiarizedSegment> StreamDiarization::segments() {
    if (!origin_) return {};
    diarizer_->finalizeSession();
    std::vector<DiarizedSegment> out;
    for (const auto& [index, speaker] : diarizer_->timeline()->speakers())
        for (const auto& segment : speaker->finalizedSegments()) out.push_back(meetingSegment(segment, *origin_));
    return out;
}

void StreamDiarization::reset() {
    cursor_ = 0;
    // Clearing the origin makes the next `add` re-anchor frame 0 at that window's start.
    origin_.reset();
    diarizer_->reset();
}

// Words from `words` are appended one at a time, so the look-back also sees words added earlier in
// the same call. Example: if the transcript ends with "Hello," at 5.10 s on the same stream, a new
// "hello" at 5.30 s (0.20 s away) is dropped, while one at 5.50 s (0.40 s away) is kept.
void reconcile(const std::vector<TranscriptWord>& words, std::vector<TranscriptWord>& transcript,
               const AudioWindow& window) {
    for (const auto& word : words) {
        const double midpoint = (word.start + word.end) * 0.5;
        // The midpoint test keeps only the words this window owns, e.g. a word from 4.9 to 5.3 s
        // (midpoint 5.1) belongs to a window with lower 5.0.
        if (!(window.lower <= midpoint && midpoint < window.upper)) continue;
        const std::string key = duplicateKey(word.text);
        // With fewer than 8 words, the whole transcript is searched.
        const std::size_t from = transcript.size() > kDuplicateLookBack ? transcript.size() - kDuplicateLookBack : 0;
        const bool duplicate = std::any_of(transcript.begin() + static_cast<std::ptrdiff_t>(from), transcript.end(),
                                           [&](const TranscriptWord& earlier) {
                                               return earlier.stream == word.stream &&
                                                      std::abs(earlier.start - word.start) < kDuplicateStartDistance &&
                                                      duplicateKey(earlier.text) == key;
                                           });
        if (!duplicate) transcript.push_back(word);
    }
}

void assignSpeakers(std::vector<TranscriptWord>& transcript, const std::string& stream,
                    const std::vector<DiarizedSegment>& segments) {
    // The midpoint counts as covered at both segment ends. Covering speakers go into a set, so two
    // segments of one speaker count once and joined labels come out in ascending index order, e.g.
    // "Speaker 1 / Speaker 3".
    for (auto& word : transcript) {
        if (word.stream != stream) continue;
        const double midpoint = (word.start + word.end) * 0.5;
        std::set<std::int64_t> covering;
        for (const auto& segment : segments)
            if (segment.start <= midpoint && midpoint <= segment.end) covering.insert(segment.speaker);
        if (covering.size() == 1) {
            word.speaker = speakerLabel(*covering.begin());
            // A single clear speaker makes the word certain unless its timing is marked
            // approximate.
            word.uncertain = word.approximateTiming.value_or(false);
        } else if (covering.size() > 1) {
            std::string label;
            for (const auto index : covering) label += (label.empty() ? "" : " / ") + speakerLabel(index);
            word.speaker = label;
            word.uncertain = true;
        } else if (stream == micStream) {
            word.speaker = "Room unknown";
            word.uncertain = true;
        }
    }
}

// Durations are summed per speaker across all of that speaker's segments. Example: speaker 0 with
// 10 s and speaker 1 with 2.5 s gives only one speaker at 3 s or more, so false; no segments also
// gives false.
bool roomHasSeveralSpeakers(const std::vector<DiarizedSegment>& segments) {
    std::map<std::int64_t, double> seconds;
    for (const auto& segment : segments) seconds[segment.speaker] += segment.end - segment.start;
    const auto speaking = std::count_if(seconds.begin(), seconds.end(),
                                        [](const auto& entry) { return entry.second >= kSpeakerMinimumSeconds; });
    return speaking >= 2;
}

std::vector<TranscriptWord> finishMeeting(std::vector<TranscriptWord>& transcript, StreamDiarization& remote,
                                          StreamDiarization& mic) {
    // The remote diarizer is finalised in every case, even when no remote word exists.
    assignSpeakers(transcript, remoteStream, remote.segments());
    const bool anyRemote = std::any_of(transcript.begin(), transcript.end(),
                                       [](const TranscriptWord& word) { return word.stream == remoteStream; });
    // When remote words exist, microphone words keep "You".
    if (!anyRemote) {
        // Microphone speech is attributed only when the room clearly holds several speakers.
        const auto segments = mic.segments();
        if (roomHasSeveralSpeakers(segments)) assignSpeakers(transcript, micStream, segments);
    }
    // `transcript` keeps its insertion order and only gets new labels; the stable sort keeps that
    // order among words with equal starts.
    std::vector<TranscriptWord> sorted = transcript;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TranscriptWord& a, const TranscriptWord& b) { return a.start < b.start; });
    return sorted;
}

SpeechProcessor::SpeechProcessor(fs::path root) : SpeechProcessor(std::move(root), Options{}) {}

SpeechProcessor::SpeechProcessor(fs::path root, Options options) : root_(std::move(root)), options_(std::move(options)) {}

SpeechProcessor::~SpeechProcessor() = default;

fs::path SpeechProcessor::modelsRoot() const {
    if (const auto models = platform::env::get("CORVANE_MODELS")) return fs::path(*models);
    return root_ / "models";
}

std::string SpeechProcessor::missingModelsAdvice() const {
    return "Corvane looks for its speech models (Parakeet v3 and Sortformer) in " + modelsRoot().string() +
           ". Run it once with --models to download them from the model hub, then restart it.";
}

// Offline mode is set before anything loads, and the lock is held for the whole preparation. A
// StorageFullError passes through unchanged; any other error passes through as it is unless the
// toolkit recognises it as a full device, in which case it is wrapped with the models folder, no
// amount needed, and the original error.
void SpeechProcessor::prepare(bool download) {
    std::lock_guard guard(mutex_);
    sonavex::ModelHub::setOfflineMode(!download);
    const fs::path models = modelsRoot();
    try {
        prepareLocked(download, models);
    } catch (const sonavex::StorageFullError&) {
        throw;
    } catch (...) {
        // A full device says so, and where, instead of passing on a bare file-system error.
        const std::exception_ptr error = std::current_exception();
        if (!sonavex::StorageFullError::isStorageFull(error)) throw;
        throw sonavex::StorageFullError(models, std::nullopt, error);
    }
}

// Parakeet loads first and Sortformer second. `asr_` is replaced only after Parakeet has loaded,
// and `diarizers_` only after both diarizers are initialised, so a Sortformer failure leaves the
// new recogniser alongside the previous diarizers.
void SpeechProcessor::prepareLocked(bool download, const fs::path& models) {
    emitStage("loading-parakeet-v3");
    const fs::path parakeet = models / parakeetFolder;
    using sonavex::AsrModelVersion;
    using sonavex::ParakeetEncoderPrecision;
    constexpr auto version = AsrModelVersion::v3;
    constexpr auto precision = ParakeetEncoderPrecision::int8;
    if (download) {
        // The hub's download checks every file of the set and resumes one that was cut short; a complete set costs
        // nothing. Whether the folder exists says nothing: a cut download leaves it behind.
        sonavex::AsrModels::download(parakeet, false, version, precision, stageProgress());
    } else if (!sonavex::AsrModels::modelsExist(parakeet, version, precision)) {
        throw CorvaneError::unavailable("The Parakeet models are not installed");
    }
    // Kept as a lambda so that the retry below loads exactly as the first attempt did.
    auto loadParakeet = [&] { return sonavex::AsrModels::loadLocal(parakeet, version, std::nullopt, precision); };
    std::optional<sonavex::AsrModels> loaded;
    try {
        loaded.emplace(loadParakeet());
    } catch (...) {
        // A retry happens only when downloading and only when the failure was not a cancellation;
        // a second load failure propagates.
        if (!download || sonavex::RetryPolicy::isCancellation(std::current_exception())) throw;
        // A set damaged in a way no check sees (one cut before cuts were recorded): fetch it again and load once
        // more; the first error is dropped.
        sonavex::AsrModels::download(parakeet, true, version, precision, stageProgress());
        loaded.emplace(loadParakeet());
    }
    auto asr = std::make_shared<sonavex::AsrManager>(sonavex::ASRConfig::defaults());
    asr->loadModels(*loaded);
    // `asr_` is assigned only after `loadModels` succeeds, so a failure keeps the earlier
    // recogniser.
    asr_ = std::move(asr);

    emitStage("loading-sortformer");
    auto timeline = sonavex::DiarizerTimelineConfig::sortformerDefault();
    timeline.maxStoredFrames = kStoredDiarizerFrames;
    const auto config = sonavex::SortformerConfig::defaults();
    auto remote = std::make_shared<sonavex::SortformerDiarizer>(config, timeline);
    if (!download && !platform::fs::exists(models / readinessMarker))
        throw CorvaneError::unavailable("The diarizer model was never prepared");
    // One loaded record serves both diarizers: safe because this processor never runs two operations at once.
    const auto sortformer =
        sonavex::SortformerModels::loadFromHuggingFace(config, models, std::nullopt, stageProgress());
    remote->initialize(sortformer);
    auto mic = std::make_shared<sonavex::SortformerDiarizer>(config, timeline);
    mic->initialize(sortformer);
    // `process` and `finish` look the diarizations up under exactly these two stream names.
    diarizers_.clear();
    diarizers_[remoteStream] = std::make_shared<StreamDiarization>(remote);
    diarizers_[micStream] = std::make_shared<StreamDiarization>(mic);
    emitStage("models-ready");
    // Written last, and only after a download, so that a later `prepare(false)` finds the marker
    // only once a complete preparation has succeeded.
    if (download) platform::fs::atomicWrite(models / readinessMarker, "ready");
}

// `reset` empties `words_`, so the mode can change between meetings. Canary is loaded only when
// switching to Frontier while it is not loaded yet, and switching to standard drops it. On a load
// failure `mode_` stays as it was.
void SpeechProcessor::setMode(TranscriptionMode mode, bool download) {
    std::lock_guard guard(mutex_);
    if (!words_.empty()) throw CorvaneError::unavailable("The transcription mode cannot change during a meeting");
    sonavex::ModelHub::setOfflineMode(!download);
    if (mode == TranscriptionMode::standard) {
        frontier_.reset();
    } else if (!frontier_) {
        emitStage("loading-canary-v2");
        try {
            frontier_ = FrontierSpeech::load(frontierRoot(), download, options_.freeSpace, stageProgress());
        } catch (...) {
            sonavex::ModelHub::setOfflineMode(true);
            throw;
        }
    }
    mode_ = mode;
    // A fresh engine or mode gets another chance after an earlier Canary failure.
    frontierFailed_ = false;
    sonavex::ModelHub::setOfflineMode(true);
}

void SpeechProcessor::reset() {
    std::lock_guard guard(mutex_);
    words_.clear();
    warnings_.clear();
    frontierFailed_ = false;
    // In Frontier mode, every meeting's warnings start with this notice.
    if (mode_ == TranscriptionMode::frontier) warnings_.emplace_back(frontierWarning);
    // Counts the windows whose words came from Canary during this meeting.
    frontierWindows_ = 0;
    processingSeconds_ = 0;
    for (auto& [stream, diarization] : diarizers_) diarization->reset();
}

void SpeechProcessor::addWarningOnce(const std::string& warning) {
    // A linear search, fine for a handful of warnings; `noTimestampsWarning` bypasses this method
    // and can appear once per window.
    if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) warnings_.push_back(warning);
}

void SpeechProcessor::process(const AudioWindow& window, const std::string& stream) {
    std::lock_guard guard(mutex_);
    const double started = options_.clock->monotonicSeconds();
    // The destructor adds the elapsed time on every exit, including the silent-window return and
    // thrown errors.
    struct Elapsed {
        const platform::Clock& clock;
        double started;
        double& total;
        ~Elapsed() { total += clock.monotonicSeconds() - started; }
    } elapsed{*options_.clock, started, processingSeconds_};

    const auto diarization = diarizers_.find(stream);
    // An unknown stream name is refused before anything is fed.
    if (!asr_ || diarization == diarizers_.end())
        throw CorvaneError::unavailable("Speech processing is not prepared for the stream " + stream);
    // The diarizer is fed before the silence check, so silent windows still advance its timeline.
    diarization->second->add(window);

    const bool audible = std::any_of(window.samples.begin(), window.samples.end(),
                                     [](float v) { return std::abs(v) > kSilenceLevel; });
    if (!audible) return;
    std::vector<float> samples = window.samples;
    if (samples.size() < static_cast<std::size_t>(kMinimumSamples)) samples.resize(kMinimumSamples, 0.0f);

    // Each window decodes from a fresh state, so nothing carries over from the previous window.
    sonavex::TdtDecoderState state(2);
    const sonavex::ASRResult result = asr_->transcribe(samples, state, std::nullopt);
    // Without token timings the list is empty and no words are made here.
    const auto timings = sonavex::buildWordTimings(result.tokenTimings.value_or(std::vector<sonavex::TokenTiming>{}));
    const bool mic = stream == micStream;
    // Example: a window starting at sample 160000 has an offset of 10.0 s, so a word timed at 1.2
    // s starts at 11.2 s.
    const double offset = static_cast<double>(window.start) / kSampleRate;
    std::vector<TranscriptWord> words;
    words.reserve(timings.size());
    for (const auto& timing : timings) {
        TranscriptWord word;
        word.start = offset + timing.startTime;
        word.end = offset + timing.endTime;
        word.text = timing.word;
        // The microphone is taken as the local user and marked certain; remote words stay
        // uncertain until `finish` assigns them.
        word.speaker = mic ? "You" : "Remote unknown";
        word.uncertain = !mic;
        word.stream = stream;
        words.push_back(std::move(word));
    }

    // Canary runs only when it is loaded, has not failed yet in this meeting, and Parakeet heard
    // words that it can align against.
    if (frontier_ && !frontierFailed_ && !words.empty()) {
        const auto language = FrontierAlignment::language(result.text, *options_.recognizer);
        // With no single language found, the Parakeet words are kept.
        if (!language) {
            addWarningOnce(mixedLanguageWarning);
        } else {
            std::optional<std::string> canaryText;
            bool failed = false;
            try {
                canaryText = frontier_->transcribe(samples, *language);
            } catch (...) {
                // Canary never fails a window: Parakeet handles it and the rest of the meeting.
                failed = true;
                // The flag persists until `reset` or `setMode`, so the rest of the meeting skips
                // Canary.
                frontierFailed_ = true;
                addWarningOnce(canaryFailedWarning);
                emit(host::events::captureDiagnostic("frontier-fell-back-to-parakeet"));
            }
            if (!failed) {
                // No Canary text or a failed alignment leaves the Parakeet words in place.
                auto aligned = canaryText ? FrontierAlignment::align(*canaryText, words) : std::nullopt;
                if (!aligned) {
                    addWarningOnce(notAlignedWarning);
                } else {
                    words = std::move(*aligned);
                    ++frontierWindows_;
                }
            }
        }
    }

    reconcile(words, words_, window);

    // Text without timings becomes a single word covering the window, from max(lower, offset) to
    // upper, e.g. offset 5 s, lower 7 s and upper 15 s give 7 to 15 s. It is appended directly,
    // skipping `reconcile`'s midpoint and duplicate checks.
    if (timings.empty() && !platform::text::trimmedWhitespace(result.text).empty()) {
        warnings_.emplace_back(noTimestampsWarning);
        TranscriptWord word;
        word.start = std::max(window.lower, offset);
        word.end = window.upper;
        word.text = result.text;
        word.speaker = mic ? "You" : "Remote unknown";
        word.uncertain = true;
        word.stream = stream;
        words_.push_back(std::move(word));
    }
}

std::vector<TranscriptWord> SpeechProcessor::finish() {
    std::lock_guard guard(mutex_);
    const auto remote = diarizers_.find(remoteStream);
    const auto mic = diarizers_.find(micStream);
    if (remote == diarizers_.end() || mic == diarizers_.end())
        throw CorvaneError::unavailable("Speech processing is not prepared");
    // `words_` is relabelled in place and not cleared, so later `words()` calls see the final
    // speakers, though still in insertion order.
    return finishMeeting(words_, *remote->second, *mic->second);
}

std::vector<TranscriptWord> SpeechProcessor::words() const {
    std::lock_guard guard(mutex_);
    // Returns a copy in insertion order with the labels as they currently stand.
    return words_;
}

std::vector<std::string> SpeechProcessor::warnings() const {
    std::lock_guard guard(mutex_);
    return warnings_;
}

TranscriptionMode SpeechProcessor::mode() const {
    std::lock_guard guard(mutex_);
    return mode_;
}

double SpeechProcessor::processingSeconds() const {
    std::lock_guard guard(mutex_);
    // Cumulative since the last `reset`, including windows that threw.
    return processingSeconds_;
}

std::int64_t SpeechProcessor::frontierWindows() const {
    std::lock_guard guard(mutex_);
    return frontierWindows_;
}

bool SpeechProcessor::frontierLoaded() const {
    std::lock_guard guard(mutex_);
    return frontier_ != nullptr;
}

}  // namespace corvane
