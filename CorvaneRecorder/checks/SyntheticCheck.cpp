/*
 * Scores and drives the synthetic meeting check. run renders English and German speech into
 * memory, denies file writes and proves the denial with a probe, then pushes the audio through
 * RollingAudio buffers and the SpeechProcessor in three passes. Each pass feeds chunks (feed or
 * processReady), seals and drains its buffer (finalDrain), collects the words (finish) and resets
 * the processor so the next pass starts clean. The verdict functions only turn words into a JSON
 * event and pass flags; run emits the event and throws CorvaneError when a pass fails. Every
 * blocking processor call goes through offMain onto the environment's worker and is awaited before
 * the next.
 */
#include "CorvaneRecorder/checks/SyntheticCheck.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "CorvaneRecorder/checks/MemorySpeech.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "Platform/system/Uuid.hpp"
#include "Platform/text/Unicode.hpp"
#include "WriteGuard/WriteGuard.h"

namespace corvane::checks {

namespace {

using json = nlohmann::json;

// Only the first scalar decides, so a letter followed by combining marks stays one word character;
// an empty cluster is not one.
bool isWordCharacter(const std::string& cluster) {
    const auto scalars = platform::text::scalars(cluster);
    return !scalars.empty() && (platform::text::isLetter(scalars.front()) || platform::text::isNumber(scalars.front()));
}

// Words are joined by single spaces and then lower-cased, so the keyword search in containsAll
// matches regardless of case.
std::string transcriptText(const std::vector<TranscriptWord>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word.text;
    }
    return platform::text::lowercased(text);
}

// A substring test, not a token match: "budgets" also contains "budget". An empty keyword list
// gives true.
bool containsAll(const std::string& text, std::initializer_list<const char*> keywords) {
    return std::all_of(keywords.begin(), keywords.end(),
                       [&](const char* keyword) { return text.find(keyword) != std::string::npos; });
}

// Uncertain words count only when certainOnly is false; no words gives 0.
std::int64_t distinctSpeakers(const std::vector<TranscriptWord>& words, bool certainOnly) {
    std::set<std::string> labels;
    for (const auto& word : words)
        if (!certainOnly || !word.uncertain) labels.insert(word.speaker);
    return static_cast<std::int64_t>(labels.size());
}

// rfind at position 0 is a prefix test; an absent label is never a numbered speaker.
bool startsWithSpeaker(const std::optional<std::string>& label) {
    return label && label->rfind("Speaker ", 0) == 0;
}

// One second of silence: `silence` samples at the 16 kHz rate used for every time below.
std::vector<float> silenceBlock() { return std::vector<float>(SyntheticCheck::silence, 0.0f); }

// Parts are appended in the given order; the pointed-to vectors must outlive the call.
std::vector<float> concatenate(std::initializer_list<const std::vector<float>*> parts) {
    std::vector<float> out;
    for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

// Appends `samples` chunk by chunk from `offset` seconds, processing every ready window after each chunk.
CheckTask<void> feed(const CheckEnvironment& env, SpeechProcessor& processor, RollingAudio& buffer,
                     const std::vector<float>& samples, double offset, const char* stream) {
    // Each chunk is stamped offset + k / 16000 s: with chunk 4000, the second chunk starts 0.25 s
    // after offset. The last chunk is shorter; 10,000 samples go as 4000, 4000 and 2000. Windows
    // that are not ready stay buffered for the next chunk or finalDrain.
    for (std::size_t k = 0; k < samples.size(); k += SyntheticCheck::chunk) {
        const std::size_t count = std::min(SyntheticCheck::chunk, samples.size() - k);
        buffer.append(samples.data() + k, count, offset + static_cast<double>(k) / 16000.0);
        co_await processReady(env, processor, buffer, stream, false);
    }
}

// Sealing comes before the final take so that, per processReady, the audio still buffered is
// handed over as well.
CheckTask<void> finalDrain(const CheckEnvironment& env, SpeechProcessor& processor, RollingAudio& buffer,
                           const char* stream) {
    buffer.seal();
    co_await processReady(env, processor, buffer, stream, true);
}

CheckTask<std::vector<TranscriptWord>> finish(const CheckEnvironment& env, SpeechProcessor& processor) {
    // The processor is captured by reference; the coroutine frame keeps the reference valid while
    // the worker runs.
    auto finishing = offMain(*env.loop, *env.worker, [&processor] { return processor.finish(); });
    co_return co_await finishing;
}

CheckTask<void> reset(const CheckEnvironment& env, SpeechProcessor& processor) {
    auto step = offMain(*env.loop, *env.worker, [&processor] { processor.reset(); });
    co_await step;
}

// The write probe under the storage root must be refused. Only a permission refusal of a write that could otherwise
// succeed proves the guard: without the "tmp" folder, or with any other error, the probe proves nothing and the
// check cannot go on. A probe that got written stays where it is.
void writeProbe(const std::filesystem::path& root) {
    // The error_code overload reports failure as false, so a root that cannot be inspected is
    // treated like a missing tmp folder.
    std::error_code error;
    if (!std::filesystem::is_directory(root / "tmp", error))
        throw CorvaneError::unavailable("no tmp folder under the storage root for the write probe");
    const auto path = root / "tmp" / ("write-audit-" + platform::makeUuidString());
    // Opening with O_CREAT and O_TRUNC is the write itself: if the descriptor opens, the guard let
    // a file be created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        static constexpr char text[] = "controlled-write-probe";
        // The write result is ignored; the successful open already fails the probe.
        [[maybe_unused]] const ssize_t written = ::write(fd, text, sizeof text - 1);
        ::close(fd);
        throw CorvaneError::invalidAudio("the write probe was written");
    }
    // errno is read straight after the failed open, before any other call could change it.
    if (errno != EACCES && errno != EPERM) throw CorvaneError::unavailable("the write probe could not be attempted");
}

}  // namespace

CheckTask<void> processReady(const CheckEnvironment& env, SpeechProcessor& processor, RollingAudio& buffer,
                             const char* stream, bool final) {
    // take(final) returns one window at a time until none is ready. Each window is moved into the
    // worker's lambda and awaited before the next take, so windows reach the processor in buffer
    // order; the stream name becomes a std::string on the worker.
    for (auto window = buffer.take(final); window; window = buffer.take(final)) {
        auto step = offMain(*env.loop, *env.worker,
                            [&processor, window = std::move(*window), stream] { processor.process(window, std::string(stream)); });
        co_await step;
    }
}

void denyFileWrites() {
    // Any non-zero return is treated as a refusal.
    if (corvane_deny_file_writes() != 0) throw CorvaneError::unavailable("file writes could not be denied");
}

std::vector<std::string> SyntheticCheck::tokens(std::string_view text) {
    // Punctuation and spaces end a token: "Über das Budget." gives "über", "das", "budget", and
    // "don't" gives "don" and "t".
    std::vector<std::string> out;
    std::string current;
    for (const auto& cluster : platform::text::graphemes(platform::text::lowercased(text))) {
        if (isWordCharacter(cluster)) {
            current += cluster;
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Levenshtein distance over tokens, divided by the reference length: reference "a b c" against "a
// c" costs one deletion, so 1/3. An empty reference divides by 1, making the rate the count of
// actual tokens, and a rate can exceed 1.
double SyntheticCheck::wordErrorRate(std::string_view reference, std::string_view actual) {
    std::vector<std::string> r = tokens(reference), a = tokens(actual);
    // Canonically equivalent tokens are equal.
    for (auto* list : {&r, &a})
        for (auto& token : *list) token = platform::text::nfc(token);
    // row holds the distances from the first i reference tokens to each prefix of the actual
    // tokens; only two rows are kept.
    std::vector<std::size_t> row(a.size() + 1);
    for (std::size_t j = 0; j <= a.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        std::vector<std::size_t> next(a.size() + 1);
        next[0] = i;
        for (std::size_t j = 1; j <= a.size(); ++j)
            next[j] = std::min({row[j - 1] + (r[i - 1] == a[j - 1] ? 0 : 1), row[j] + 1, next[j - 1] + 1});
        row = std::move(next);
    }
    return static_cast<double>(row.back()) / static_cast<double>(std::max<std::size_t>(r.size(), 1));
}

std::optional<std::string> SyntheticCheck::majority(const std::vector<TranscriptWord>& words, double lower,
                                                    double upper) {
    // A word must lie wholly inside [lower, upper]; uncertain words are skipped. The map iterates
    // labels in sorted order and only a strictly larger count replaces the best, so the
    // alphabetically first label wins a tie; no qualifying words gives none.
    std::map<std::string, std::int64_t> counts;
    for (const auto& word : words)
        if (!word.uncertain && lower <= word.start && word.end <= upper) ++counts[word.speaker];
    std::optional<std::string> best;
    std::int64_t bestCount = 0;
    for (const auto& [label, count] : counts) {
        if (count > bestCount) {
            best = label;
            bestCount = count;
        }
    }
    return best;
}

SyntheticCheck::Pass1Verdict SyntheticCheck::verdict1(const std::vector<TranscriptWord>& words,
                                                      const Pass1Inputs& in) {
    const std::string text = transcriptText(words);
    const std::string reference = std::string(englishText) + " " + germanText + " " + englishText + " " + germanText;
    const double E = in.englishSeconds, D = in.germanSeconds;
    // The meeting is S en S de S en S de S with S one second, so the first English turn spans [1,
    // E+1], the first German turn [E+2, E+D+2], and each later turn is shifted by the speech and
    // the silences before it.
    const auto english1 = majority(words, 1, E + 1);
    const auto german1 = majority(words, E + 2, E + D + 2);
    const auto english2 = majority(words, E + D + 3, 2 * E + D + 3);
    const auto german2 = majority(words, 2 * E + D + 4, 2 * E + 2 * D + 4);
    // Stable needs all four turns to have a majority, the two languages to differ, and each
    // returning voice to keep its first label.
    const bool stable = english1 && german1 && english2 && german2 && *english1 != *german1 &&
                        *english2 == *english1 && *german2 == *german1;
    const double audioSeconds = static_cast<double>(in.arraySamples) / 16000.0;
    // The last word is the one with the latest start (words come sorted by start; the last of equals).
    const TranscriptWord* last = nullptr;
    for (const auto& word : words)
        if (!last || word.start >= last->start) last = &word;
    // The last word must end within 6 s of the audio's end: for 30 s of audio it must end after 24
    // s. No words means not flushed.
    const bool flushed = last && last->end > audioSeconds - 6;
    std::int64_t uncertain = 0;
    for (const auto& word : words) uncertain += word.uncertain ? 1 : 0;
    // The reference repeats both texts in meeting order, so skipped turns raise the rate.
    const double wer = wordErrorRate(reference, text);
    const bool english = containsAll(text, {"microphone", "friday", "budget"});
    const bool german = containsAll(text, {"mikrofon", "freitag", "bericht"});
    const bool frontier = in.mode == TranscriptionMode::frontier;

    const json event{{"event", "synthetic-results"},
                     {"english", english},
                     {"german", german},
                     {"transcriptionMode", frontier ? "frontier" : "standard"},
                     {"frontierWindows", in.frontierWindows},
                     {"processingSeconds", in.processingSeconds},
                     {"speakers", distinctSpeakers(words, true)},
                     {"stableReturningSpeakers", stable},
                     {"finalSpeechFlushed", flushed},
                     {"bounded", in.peakSamples <= RollingAudio::capacity},
                     {"peakBufferedSamples", in.peakSamples},
                     {"wordCount", static_cast<std::int64_t>(words.size())},
                     {"uncertainWords", uncertain},
                     {"audioSeconds", audioSeconds},
                     {"fileWritesDeniedDuringInference", true},
                     {"wordErrorRate", wer}};
    Pass1Verdict verdict;
    verdict.event = event.dump();
    verdict.stableReturningSpeakers = stable;
    // Speaker stability is not a criterion here; run carries it to the end of pass 3.
    verdict.passed = passesPassOne({english, german, flushed, in.peakSamples, wer, in.mode, in.frontierWindows});
    return verdict;
}

bool SyntheticCheck::passesPassOne(const Pass1Criteria& c) {
    // A peak equal to the capacity still passes; the Frontier window count matters only in
    // Frontier mode.
    return c.english && c.german && c.finalSpeechFlushed && c.peakSamples <= RollingAudio::capacity &&
           c.wordErrorRate < 0.25 && (c.mode != TranscriptionMode::frontier || c.frontierWindows >= 1);
}

SyntheticCheck::Pass2Verdict SyntheticCheck::verdict2(const std::vector<TranscriptWord>& words,
                                                      const Pass2Inputs& in) {
    bool overlap = false;
    bool anyMic = false;
    bool allYou = true;
    // Every microphone word is compared with every remote word. Strict comparisons mean intervals
    // that only touch at an end do not overlap.
    for (const auto& mic : words) {
        if (mic.stream != micStream) continue;
        anyMic = true;
        allYou = allYou && mic.speaker == "You";
        for (const auto& remote : words)
            if (remote.stream == remoteStream && mic.start < remote.end && remote.start < mic.end) overlap = true;
    }
    // Requires at least one microphone word, so an empty microphone transcript fails.
    const bool labelYou = anyMic && allYou;
    const json event{{"event", "synthetic-results"},
                     {"secondSession", true},
                     {"separateStreamOverlap", overlap},
                     {"processingSeconds", in.processingSeconds},
                     {"frontierWindows", in.frontierWindows},
                     {"meetingSeconds", static_cast<double>(std::max(in.englishSamples, in.germanSamples)) / 16000.0},
                     {"microphoneLabelYou", labelYou},
                     {"wordCount", static_cast<std::int64_t>(words.size())}};
    return {event.dump(), overlap && labelYou};
}

SyntheticCheck::Pass3Verdict SyntheticCheck::verdict3(const std::vector<TranscriptWord>& words,
                                                      const Pass3Inputs& in) {
    // G is where part B starts: part A's length plus the 20 s pause; part B opens with a second of
    // silence, so its English turn spans [G+1, G+E+1].
    const double E = in.englishSeconds, D = in.germanSeconds, G = in.partASeconds + 20;
    const auto english1 = majority(words, 1, E + 1);
    const auto german1 = majority(words, E + 2, E + D + 2);
    const auto english2 = majority(words, G + 1, G + E + 1);
    const auto german2 = majority(words, G + E + 2, G + E + D + 2);
    // The dereferences follow startsWithSpeaker, which returned true only for present labels.
    const bool separated = startsWithSpeaker(english1) && startsWithSpeaker(german1) && *english1 != *german1;
    const bool stable = separated && english2 == english1 && german2 == german1;
    // An empty transcript counts as not replaced.
    const bool replaced =
        !words.empty() && std::none_of(words.begin(), words.end(), [](const auto& w) { return w.speaker == "You"; });
    const json event{{"event", "synthetic-results"},
                     {"inPerson", true},
                     {"roomSpeakers", distinctSpeakers(words, false)},
                     {"roomSpeakersSeparated", separated},
                     {"roomSpeakersStableAcrossGap", stable},
                     {"microphoneLabelYouReplaced", replaced},
                     {"wordCount", static_cast<std::int64_t>(words.size())}};
    // Stability across the gap is reported but not required to pass.
    return {event.dump(), replaced && separated, stable};
}

CheckTask<void> SyntheticCheck::run(CheckEnvironment env, SpeechProcessor& processor) {
    std::vector<float> en, de;
    {
        // The block ends the MemorySpeech's lifetime once both renders are done, before file
        // writes are denied.
        MemorySpeech speech(env.loop);
        en = co_await speech.render(englishText, englishLanguage);
        de = co_await speech.render(germanText, germanLanguage);
    }
    // Each text must render to more than `silence` samples, more than one second.
    if (en.size() <= silence || de.size() <= silence)
        throw CorvaneError::invalidAudio("synthetic speech of 1 s or less");

    // The denial comes first so the probe tests it, and it lasts for every pass that follows.
    denyFileWrites();
    writeProbe(env.root);
    nativeMicrophonePacketChecks();
    emit(json{{"event", "check"}, {"stage", "native-microphone-packets"}, {"fileWritesDenied", true}, {"ok", true}});

    const auto S = silenceBlock();
    const double E = static_cast<double>(en.size()) / 16000.0, D = static_cast<double>(de.size()) / 16000.0;

    // Pass 1: a remote meeting, two speakers taking turns.
    bool stableReturningSpeakers = false;
    {
        const auto meeting = concatenate({&S, &en, &S, &de, &S, &en, &S, &de, &S});
        // The reset clears processor state left by anything before the check.
        co_await reset(env, processor);
        RollingAudio buffer(false);
        co_await feed(env, processor, buffer, meeting, 0, remoteStream);
        co_await finalDrain(env, processor, buffer, remoteStream);
        const auto words = co_await finish(env, processor);
        const auto verdict = verdict1(words, Pass1Inputs{E, D, buffer.peakSamples(), static_cast<std::int64_t>(meeting.size()),
                                              processor.mode(), processor.frontierWindows(),
                                              processor.processingSeconds()});
        // The event is emitted and the processor reset before a failed verdict throws.
        emit(json::parse(verdict.event));
        buffer.clear();
        co_await reset(env, processor);
        if (!verdict.passed) throw CorvaneError::invalidAudio("pass 1 failed");
        // Stability is only recorded here; its failure is raised after pass 3, so passes 2 and 3
        // still run and report.
        stableReturningSpeakers = verdict.stableReturningSpeakers;
    }

    // Pass 2: the two languages at once on separate streams.
    {
        RollingAudio mic(false), remote(false);
        // Both streams start at time 0 and advance chunk by chunk with the same stamps, so their
        // speech overlaps; the shorter stream stops appending while the other continues.
        for (std::size_t k = 0; k < std::max(en.size(), de.size()); k += chunk) {
            const double time = static_cast<double>(k) / 16000.0;
            if (k < en.size()) mic.append(en.data() + k, std::min(chunk, en.size() - k), time);
            co_await processReady(env, processor, mic, micStream, false);
            if (k < de.size()) remote.append(de.data() + k, std::min(chunk, de.size() - k), time);
            co_await processReady(env, processor, remote, remoteStream, false);
        }
        // Both buffers are drained before finish so the transcript holds both streams.
        co_await finalDrain(env, processor, mic, micStream);
        mic.clear();
        co_await finalDrain(env, processor, remote, remoteStream);
        remote.clear();
        const auto words = co_await finish(env, processor);
        const auto verdict =
            verdict2(words, {static_cast<std::int64_t>(en.size()), static_cast<std::int64_t>(de.size()),
                             processor.frontierWindows(), processor.processingSeconds()});
        emit(json::parse(verdict.event));
        co_await reset(env, processor);
        if (!verdict.passed) throw CorvaneError::invalidAudio("pass 2 failed");
    }

    // Pass 3: two people in one room on the microphone, with a 20 s pause between the two parts.
    {
        // Part A has no trailing silence; part B opens and closes with one second of it.
        const auto partA = concatenate({&S, &en, &S, &de});
        const auto partB = concatenate({&S, &en, &S, &de, &S});
        const double partASeconds = static_cast<double>(partA.size()) / 16000.0;
        RollingAudio room(true);
        co_await feed(env, processor, room, partA, 0, micStream);
        // The stamps jump by 20 s without any samples fed, making the pause.
        co_await feed(env, processor, room, partB, partASeconds + 20, micStream);
        co_await finalDrain(env, processor, room, micStream);
        room.clear();
        const auto words = co_await finish(env, processor);
        const auto verdict = verdict3(words, {E, D, partASeconds});
        emit(json::parse(verdict.event));
        co_await reset(env, processor);
        if (!verdict.passed) throw CorvaneError::invalidAudio("pass 3 failed");
        if (!verdict.stableAcrossGap)
            emit(json{{"event", "warning"}, {"code", "synthetic-room-diarization-not-stable"}});
        // Pass 1's instability is reported as a warning and then fails the check.
        if (!stableReturningSpeakers) {
            emit(json{{"event", "warning"}, {"code", "synthetic-diarization-not-validated"}});
            throw CorvaneError::invalidAudio("speakers of pass 1 were not stable");
        }
    }

    if (processor.mode() == TranscriptionMode::frontier) {
        // The switch runs on the worker; the mode is then read back to confirm it took effect.
        auto step = offMain(*env.loop, *env.worker,
                            [&processor] { processor.setMode(TranscriptionMode::standard, false); });
        co_await step;
        if (processor.mode() != TranscriptionMode::standard)
            throw CorvaneError::invalidAudio("the processor did not return to the standard mode");
        emit(json{{"event", "synthetic-results"}, {"returnedToStandard", true}});
    }
}

}  // namespace corvane::checks
