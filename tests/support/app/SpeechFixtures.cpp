/*
 * Implements the recorder's speech test fixtures: a pipe that captures emitted events, writers
 * that lay out or publish synthetic model sets, tone-burst audio, and scripted language and
 * diarizer test doubles. Each model writer calls registerSpeechKernels first so the bundles it
 * writes can be loaded. EventCapture redirects the event writer on construction, drains it in
 * take(), and restores the earlier descriptor on destruction.
 */
#include "tests/support/app/SpeechFixtures.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "CorvaneRecorder/host/HostPipe.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/diarization/streaming/DiarizerTimeline.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelNames.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/asr/CanaryScriptedModels.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"

namespace corvane::testsupport {

namespace fs = std::filesystem;
using sonavex::Repo;

// ---- EventCapture ---------------------------------------------------------------------------------------------------

EventCapture::EventCapture() {
    int fds[2];
    // Both pipe ends are close-on-exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    ::fcntl(write_, F_SETPIPE_SZ, 1 << 20);  // room for every event a test writes before reading
    // redirect hands back the earlier descriptor, which the destructor puts back.
    previous_ = EventWriter::standardOutput().redirect(write_);
}

EventCapture::~EventCapture() {
    // The writer is restored before the pipe closes, so no event goes to a closed descriptor.
    EventWriter::standardOutput().redirect(previous_);
    ::close(write_);
    ::close(read_);
}

std::vector<nlohmann::json> EventCapture::take() {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(read_, chunk, sizeof chunk);
        // The loop stops once read reports no data (or an error).
        if (got <= 0) break;
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
    std::vector<nlohmann::json> events;
    // Only complete lines are parsed; a trailing partial line stays in pending_ for the next
    // take(). A line that is not JSON makes parse throw.
    for (auto newline = pending_.find('\n'); newline != std::string::npos; newline = pending_.find('\n')) {
        events.push_back(nlohmann::json::parse(pending_.substr(0, newline)));
        pending_.erase(0, newline + 1);
    }
    return events;
}

std::vector<std::string> EventCapture::stages(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        if (event.value("event", "") == "model-stage") out.push_back(event.value("stage", ""));
    return out;
}

// ---- Models ---------------------------------------------------------------------------------------------------------

void registerSpeechKernels() {
    sonavex::testsupport::SyntheticParakeet::registerKernels();
    sonavex::testsupport::registerSortformerKernel();
    sonavex::testsupport::registerCanaryKernels();
}

namespace {

// Derived from the default config's model variant file name at the default precision.
fs::path sortformerBundleRelative() {
    const auto config = sonavex::SortformerConfig::defaults();
    return fs::path(config.modelVariant()->fileName(config.precision));
}

void writeSortformerRepository(const fs::path& folder) {
    const fs::path bundle = folder / sortformerBundleRelative();
    // The bundle path is split into its folder and stem, the form writeCompiled takes.
    sonavex::testsupport::SortformerTestBundle{}.writeCompiled(bundle.parent_path(), bundle.stem().string());
}

}  // namespace

fs::path sortformerBundlePath(const fs::path& root) {
    return root / Repo(Repo::sortformer).folderName() / sortformerBundleRelative();
}

// Each option acts independently, so a root can be written with any mix of the sets.
void writeModelsRoot(const fs::path& root, const ModelsRootOptions& options) {
    registerSpeechKernels();
    platform::fs::createDirectories(root);
    if (options.parakeet)
        sonavex::testsupport::SyntheticParakeet(sonavex::AsrModelVersion::v3).writeFolder(root / "parakeet-tdt-0.6b-v3");
    if (options.sortformer) {
        const Repo repo(Repo::sortformer);
        const fs::path folder = root / repo.folderName();
        writeSortformerRepository(folder);
        // The hub's cache records which revision a folder holds; a pinned repository needs the marker to be used.
        const auto revision = sonavex::ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
        if (revision != "main") platform::fs::writeFile(folder / sonavex::ModelCache::revisionMarkerName, revision + "\n");
    }
    if (options.marker) platform::fs::writeFile(root / "sortformer-ready", "ready");
}

void publishSpeechModels(sonavex::testing::LoopbackHub& hub, const fs::path& scratch) {
    registerSpeechKernels();
    const Repo parakeet(Repo::parakeetV3);
    const fs::path parakeetSource = scratch / "published-parakeet";
    sonavex::testsupport::SyntheticParakeet(sonavex::AsrModelVersion::v3).writeFolder(parakeetSource);
    // Published under the pinned revision and, when that differs, under "main" as well, so both
    // lookups find the tree.
    hub.addTree(parakeet.remotePath(), parakeetSource, "", parakeet.revision());
    if (parakeet.revision() != "main") hub.addTree(parakeet.remotePath(), parakeetSource, "", "main");

    const Repo sortformer(Repo::sortformer);
    const fs::path sortformerSource = scratch / "published-sortformer";
    writeSortformerRepository(sortformerSource);
    // Sortformer is published only under its mapped revision.
    hub.addTree(sortformer.remotePath(), sortformerSource, "",
                sonavex::ModelRegistry::mapRevision(sortformer.remotePath(), sortformer.revision()));
}

std::map<std::int64_t, std::string> frontierVocabulary() {
    return {{20, "<|en|>"}, {21, "<|de|>"}, {22, "<|eng|>"}, {100, "\xE2\x96\x81World!"}, {150, "\xE2\x96\x81Hello,"}};
}

void writeCanarySet(const fs::path& folder, const CanarySetOptions& options) {
    registerSpeechKernels();
    sonavex::testsupport::CanaryScriptOptions script;
    // The set is written without a vocabulary, so the vocab.json below is the only one.
    script.writeVocabulary = false;
    if (options.brokenDecoder) script.decoderOutputWidth = 512;
    sonavex::testsupport::writeCanaryModelSet(folder, script);
    std::string vocabulary;
    // rawVocabulary is written verbatim, so malformed text can be tested; otherwise ids become
    // string keys, e.g. {20: "<|en|>"} becomes {"20": "<|en|>"}.
    if (options.rawVocabulary) {
        vocabulary = *options.rawVocabulary;
    } else {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [id, piece] : options.vocabulary) object[std::to_string(id)] = piece;
        vocabulary = object.dump();
    }
    platform::fs::writeFile(folder / "vocab.json", vocabulary);
}

// ---- Audio ----------------------------------------------------------------------------------------------------------

const std::vector<std::string>& lowPieces() {
    static const std::vector<std::string> pieces{"\xE2\x96\x81hello", "\xE2\x96\x81world", "\xE2\x96\x81this",
                                                 "\xE2\x96\x81is"};
    return pieces;
}

const std::vector<std::string>& highPieces() {
    static const std::vector<std::string> pieces{"\xE2\x96\x81go", "\xE2\x96\x81saw", "\xE2\x96\x81we"};
    return pieces;
}

std::vector<float> speak(const std::vector<SpokenWord>& words, double seconds) {
    // One static synthetic model is built on first use and shared by every call.
    static const sonavex::testsupport::SyntheticParakeet parakeet(sonavex::AsrModelVersion::v3);
    std::vector<sonavex::testsupport::ToneBurst> bursts;
    for (const auto& word : words) {
        sonavex::testsupport::ToneBurst burst;
        burst.piece = word.piece;
        // Seconds round to 80 ms frames; e.g. at 0.5 s gives llround(6.25) = 6.
        burst.startFrame = std::llround(word.at / 0.08);
        burst.frames = word.frames;
        burst.amplitude = word.amplitude;
        bursts.push_back(burst);
    }
    auto audio = parakeet.audio(bursts, std::llround(seconds * 16000));
    // The audio is cut or zero-padded to exactly seconds × 16000 samples, so bursts past the end
    // are dropped.
    audio.resize(static_cast<std::size_t>(std::llround(seconds * 16000)), 0.0f);
    return audio;
}

// ---- ScriptedLanguageRecognizer -------------------------------------------------------------------------------------

std::optional<platform::desktop::LanguageHypothesis> ScriptedLanguageRecognizer::dominantLanguage(
    std::string_view text) const {
    std::lock_guard guard(mutex_);
    asked_.emplace_back(text);
    // Lookup uses the trimmed text, but asked() records the text as given.
    const auto it = answers.find(platform::text::trimmedWhitespace(text));
    return it != answers.end() ? it->second : fallback;
}

std::vector<std::string> ScriptedLanguageRecognizer::asked() const {
    std::lock_guard guard(mutex_);
    return asked_;
}

// ---- RecordingDiarizer ----------------------------------------------------------------------------------------------

std::vector<std::int64_t> RecordingDiarizer::addedBlocks() const {
    std::vector<std::int64_t> out;
    for (const auto& event : events)
        if (event.kind == "add") out.push_back(event.samples);
    return out;
}

std::int64_t RecordingDiarizer::addedSamples() const {
    std::int64_t total = 0;
    for (const auto block : addedBlocks()) total += block;
    return total;
}

std::shared_ptr<sonavex::DiarizerTimeline> RecordingDiarizer::timeline() const {
    if (!timeline_)
        timeline_ = std::make_shared<sonavex::DiarizerTimeline>(sonavex::DiarizerTimelineConfig::sortformerDefault());
    return timeline_;
}

void RecordingDiarizer::addAudio(std::span<const float> samples, std::optional<double>) {
    float peak = 0;
    // The block's largest absolute sample value is logged with its size.
    for (const float v : samples) peak = std::max(peak, std::abs(v));
    events.push_back({"add", static_cast<std::int64_t>(samples.size()), peak});
}

std::optional<sonavex::DiarizerTimelineUpdate> RecordingDiarizer::process() {
    // Counted and logged before the check, so the failing call still shows up; because the check
    // is an equality, only call n throws.
    ++processCalls;
    events.push_back({"process", 0, 0});
    if (failProcessAt && processCalls == *failProcessAt) throw std::runtime_error("scripted diarizer failure");
    return std::nullopt;
}

std::optional<sonavex::DiarizerTimelineUpdate> RecordingDiarizer::process(std::span<const float> samples,
                                                                          std::optional<double> rate) {
    addAudio(samples, rate);
    return process();
}

std::shared_ptr<sonavex::DiarizerTimeline> RecordingDiarizer::processComplete(std::span<const float>,
                                                                              std::optional<double>,
                                                                              std::optional<bool>, bool,
                                                                              const ProgressCallback&) {
    // Ignores its input and returns the current timeline.
    return timeline();
}

std::shared_ptr<sonavex::DiarizerTimeline> RecordingDiarizer::processComplete(const fs::path&, std::optional<bool>,
                                                                              bool, const ProgressCallback&) {
    return timeline();
}

// Only logs: events, counters and the timeline are kept.
void RecordingDiarizer::reset() { events.push_back({"reset", 0, 0}); }

std::optional<sonavex::DiarizerTimelineUpdate> RecordingDiarizer::finalizeSession() {
    events.push_back({"finalize", 0, 0});
    // Four slots match numSpeakers. Frames runs to the largest endFrame + 1, while the fill stops
    // before endFrame; e.g. slot 1 from 2 to 5 gives 6 frames with frames 2 to 4 at 0.9. With no
    // segments the predictions are empty.
    constexpr std::int64_t slots = 4;
    std::int64_t frames = 0;
    for (const auto& segment : scriptedSegments) frames = std::max(frames, segment.endFrame + 1);
    std::vector<float> predictions(static_cast<std::size_t>(frames * slots), 0.0f);
    for (const auto& segment : scriptedSegments)
        for (std::int64_t f = segment.startFrame; f < segment.endFrame; ++f)
            predictions[static_cast<std::size_t>(f * slots + segment.slot)] = 0.9f;
    // Replaces any lazily made timeline, so later timeline() calls return the scripted one; no
    // update is returned.
    timeline_ = std::make_shared<sonavex::DiarizerTimeline>(std::move(predictions),
                                                            sonavex::DiarizerTimelineConfig::sortformerDefault(), true);
    return std::nullopt;
}

}  // namespace corvane::testsupport
