/*
 * Core value types and the audio buffering behind transcription. Transcript words go to and from
 * JSON objects, and the settings enums map to their raw text and titles through tables read by
 * position. `RollingAudio` gathers timed sample blocks under a lock into contiguous segments,
 * filling small gaps with silence and dropping overlaps. Its `take` cuts windows from the front
 * segment, preferring a quiet run found by `silenceBoundary`, and tracks a frontier so that each
 * second of audio is claimed by exactly one window. `append` and `take` may run on different
 * threads; every member reads or writes state only under the lock.
 */
#include "CorvaneRecorder/core/Core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/text/Json.hpp"

namespace corvane {

namespace {
// Each error kind has a fixed sentence; a kind outside the switch yields an empty sentence.
std::string errorSentence(CorvaneError::Kind kind) {
    switch (kind) {
    case CorvaneError::Kind::unavailable: return "The operation couldn’t be completed. (CorvaneRecorder.CorvaneError error 0.)";
    case CorvaneError::Kind::invalidAudio: return "The operation couldn’t be completed. (CorvaneRecorder.CorvaneError error 1.)";
    }
    return {};
}
}  // namespace

// The domain code is the kind's numeric value, so the sentence and code stay paired by the enum's
// order.
CorvaneError::CorvaneError(Kind kind, std::string detail)
    : platform::Error(errorSentence(kind), "CorvaneRecorder.CorvaneError", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

DecodingError::DecodingError(std::string message)
    : platform::Error(std::move(message), platform::kDataErrorDomain, platform::DataErrorCode::corruptValue) {}

// `approximateTiming` is written only when set, so a word without it round-trips through
// `fromJson` unchanged.
nlohmann::json TranscriptWord::toJson() const {
    nlohmann::json object = {{"start", start}, {"end", end},           {"text", text},
                             {"speaker", speaker}, {"uncertain", uncertain}, {"stream", stream}};
    if (approximateTiming) object["approximateTiming"] = *approximateTiming;
    return object;
}

TranscriptWord TranscriptWord::fromJson(const nlohmann::json& object) {
    using platform::json::getBool;
    using platform::json::getDouble;
    using platform::json::getString;
    // Every required key is checked before any field is assigned; a key of the wrong type is
    // reported with the same text as a missing one.
    if (!object.is_object()) throw DecodingError("The data couldn’t be read because it isn’t in the correct format.");
    const auto missing = [](const char* key) {
        return DecodingError(std::string("The data couldn’t be read because the key \"") + key +
                             "\" is missing or has the wrong type.");
    };
    TranscriptWord word;
    const auto start = getDouble(object, "start");
    if (!start) throw missing("start");
    const auto end = getDouble(object, "end");
    if (!end) throw missing("end");
    auto text = getString(object, "text");
    if (!text) throw missing("text");
    auto speaker = getString(object, "speaker");
    if (!speaker) throw missing("speaker");
    const auto uncertain = getBool(object, "uncertain");
    if (!uncertain) throw missing("uncertain");
    auto stream = getString(object, "stream");
    if (!stream) throw missing("stream");
    word.start = *start;
    word.end = *end;
    word.text = std::move(*text);
    word.speaker = std::move(*speaker);
    word.uncertain = *uncertain;
    word.stream = std::move(*stream);
    // Optional: absent and null both mean "not approximate"; any other type is a decoding error.
    if (const auto* flag = platform::json::member(object, "approximateTiming"); flag && !flag->is_null()) {
        if (!flag->is_boolean()) throw missing("approximateTiming");
        word.approximateTiming = flag->get<bool>();
    }
    return word;
}

nlohmann::json toJson(const std::vector<TranscriptWord>& words) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& word : words) list.push_back(word.toJson());
    return list;
}

namespace {
struct DestinationRow {
    std::string_view raw, title, bundle;
};
// Row order must match each enum's `Value` order: `fromRawValue`, `fromTitle` and the accessors
// convert between a row's position and its value in both directions.
constexpr DestinationRow kDestinations[] = {
    {"t3", "T3 Code", "com.t3tools.t3code"},
    {"claude", "Claude Desktop", "com.anthropic.claudefordesktop"},
    {"chatgpt", "ChatGPT", "com.openai.codex"},
};

struct ShortcutRow {
    std::string_view raw, title;
};
constexpr ShortcutRow kShortcuts[] = {
    {"fnSpace", "Fn + Space"},
    {"controlOptionM", "Ctrl + Alt + M"},
    {"controlOptionR", "Ctrl + Alt + R"},
    {"keypadOnly", "Keypad + only"},
};

constexpr std::string_view kShortcutAccess[] = {"listening", "permissionRequired", "listenerUnavailable"};
constexpr std::string_view kTranscriptionModes[] = {"standard", "frontier"};

// The case whose raw text equals `raw` exactly, by position in a table.
template <typename Row, std::size_t N, typename Field>
std::optional<std::size_t> indexOf(const Row (&rows)[N], std::string_view wanted, Field field) {
    // A linear scan with an exact, case-sensitive compare; the first match wins.
    for (std::size_t i = 0; i < N; ++i)
        if (field(rows[i]) == wanted) return i;
    return std::nullopt;
}
}  // namespace

std::optional<RecapDestination> RecapDestination::fromRawValue(std::string_view raw) {
    const auto i = indexOf(kDestinations, raw, [](const DestinationRow& r) { return r.raw; });
    if (!i) return std::nullopt;
    return RecapDestination(static_cast<Value>(*i));
}

std::optional<RecapDestination> RecapDestination::fromTitle(std::string_view title) {
    const auto i = indexOf(kDestinations, title, [](const DestinationRow& r) { return r.title; });
    if (!i) return std::nullopt;
    return RecapDestination(static_cast<Value>(*i));
}

const std::array<RecapDestination, 3>& RecapDestination::allCases() {
    static const std::array<RecapDestination, 3> cases{t3, claude, chatgpt};
    return cases;
}

// Indexed directly by `value`, so each value must name a row of the table.
std::string_view RecapDestination::rawValue() const { return kDestinations[value].raw; }
std::string_view RecapDestination::title() const { return kDestinations[value].title; }
std::string_view RecapDestination::bundleIdentifier() const { return kDestinations[value].bundle; }

std::optional<MeetingShortcut> MeetingShortcut::fromRawValue(std::string_view raw) {
    const auto i = indexOf(kShortcuts, raw, [](const ShortcutRow& r) { return r.raw; });
    if (!i) return std::nullopt;
    return MeetingShortcut(static_cast<Value>(*i));
}

const std::array<MeetingShortcut, 4>& MeetingShortcut::allCases() {
    static const std::array<MeetingShortcut, 4> cases{fnSpace, controlOptionM, controlOptionR, keypadOnly};
    return cases;
}

std::string_view MeetingShortcut::rawValue() const { return kShortcuts[value].raw; }
std::string_view MeetingShortcut::title() const { return kShortcuts[value].title; }

std::optional<ShortcutAccess> ShortcutAccess::fromRawValue(std::string_view raw) {
    const auto i = indexOf(kShortcutAccess, raw, [](std::string_view r) { return r; });
    if (!i) return std::nullopt;
    return ShortcutAccess(static_cast<Value>(*i));
}

std::string_view ShortcutAccess::rawValue() const { return kShortcutAccess[value]; }

std::optional<TranscriptionMode> TranscriptionMode::fromRawValue(std::string_view raw) {
    const auto i = indexOf(kTranscriptionModes, raw, [](std::string_view r) { return r; });
    if (!i) return std::nullopt;
    return TranscriptionMode(static_cast<Value>(*i));
}

std::string_view TranscriptionMode::rawValue() const { return kTranscriptionModes[value]; }

std::optional<std::int64_t> silenceBoundary(const float* samples, std::size_t count) {
    constexpr std::size_t kFrame = 1600;           // 100 ms
    constexpr std::size_t kMinimumSamples = 70400;  // 4.4 s
    constexpr std::size_t kFirstFrame = 40;         // 4.0 s
    constexpr std::size_t kMinimumRun = 4;          // 400 ms
    // Shorter audio has no room for the 4 s of speech that must precede a cut, plus a minimum
    // quiet run.
    if (count < kMinimumSamples) return std::nullopt;
    // Trailing samples that don't fill a whole 100 ms frame are ignored.
    const std::size_t frames = count / kFrame;
    std::vector<float> rms(frames);
    float loudest = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * kFrame;
        // Eight interleaved single-precision partial sums: the compiler vectorises them without reordering a sum.
        float lanes[8] = {};
        for (std::size_t i = 0; i < kFrame; i += 8)
            for (std::size_t k = 0; k < 8; ++k) lanes[k] += frame[i + k] * frame[i + k];
        double sum = 0;
        for (const float lane : lanes) sum += lane;
        rms[f] = static_cast<float>(std::sqrt(sum / static_cast<double>(kFrame)));
        loudest = std::max(loudest, rms[f]);
    }
    // The quiet level follows the loudness of this audio but stays within fixed limits. For
    // example, a loudest frame of 0.1 gives 0.003, and a loudest frame of 0.5 gives 0.015, which
    // is clamped to 0.005.
    const float threshold = std::clamp(0.03f * loudest, 0.0005f, 0.005f);
    std::optional<std::int64_t> boundary;
    std::optional<std::size_t> runStart;
    // Index `frames` stands for the end of the audio: it closes a run and is never read.
    for (std::size_t f = kFirstFrame; f <= frames; ++f) {
        const bool quiet = f < frames && rms[f] < threshold;
        if (quiet) {
            if (!runStart) runStart = f;
            continue;
        }
        if (runStart && f - *runStart >= kMinimumRun)
            boundary = static_cast<std::int64_t>((*runStart + f) / 2 * kFrame);
        runStart.reset();
    }
    return boundary;
}

namespace {
// Without an early exit, so the check runs as wide integer operations over the exponent bits.
bool allFinite(const float* samples, std::size_t count) {
    std::uint32_t nonFinite = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        // An exponent of all ones marks infinity or NaN; it is ORed into one flag rather than
        // tested with a branch.
        nonFinite |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return nonFinite == 0;
}
}  // namespace

void RollingAudio::Segment::dropFront(std::int64_t samples) {
    // The samples are only skipped here; `storage` keeps them until the compaction below.
    head += static_cast<std::size_t>(samples);
    start += samples;
    // Compact once the dropped prefix outweighs what is left, so memory stays bounded by what is held.
    if (head >= storage.size() - head) {
        storage.erase(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

RollingAudio::RollingAudio(bool allowsDiscontinuities, std::shared_ptr<const platform::Clock> clock)
    : allowsDiscontinuities_(allowsDiscontinuities), clock_(std::move(clock)) {}

void RollingAudio::failLocked(const char* reason) {
    failure_ = reason;
    sealed_ = true;
}

void RollingAudio::append(const float* samples, std::size_t count, double time) {
    std::lock_guard guard(lock_);
    // Once sealed or failed, the buffer ignores every append, so a failure keeps its first reason.
    if (sealed_ || failure_) return;
    // The block's time must be a finite offset within one day; this bounds `startIndex` below. A
    // bad time or any non-finite sample fails and seals the buffer.
    const bool timeValid = std::isfinite(time) && time >= 0 && time < 86400;
    const bool samplesValid = allFinite(samples, count);
    if (!timeValid || !samplesValid) {
        failLocked(invalidInputFailure);
        return;
    }
    // Even an empty block counts as a callback, which records that the source is still delivering.
    lastCallback_ = clock_->monotonicSeconds();
    const std::int64_t startIndex = std::llround(time * static_cast<double>(sampleRate));
    if (count == 0) return;
    const auto sampleCount = static_cast<std::int64_t>(count);

    bool newSegment = true;
    std::int64_t gap = 0, overlap = 0;
    if (!segments_.empty()) {
        const Segment& last = segments_.back();
        const std::int64_t end = last.start + last.count();
        gap = std::max<std::int64_t>(startIndex - end, 0);
        // A gap starts a new segment only when it exceeds `maxFilledGap` and discontinuities are
        // allowed. Otherwise, the gap is filled with silence to keep the segment continuous.
        newSegment = startIndex - end > maxFilledGap && allowsDiscontinuities_;
        // Positive when the block starts before the held audio ends. For example, if the held
        // audio ends at 1000 and the block starts at 990 with 100 samples, 10 are dropped and 90
        // are added.
        overlap = end - startIndex;
    }
    const std::int64_t fill = newSegment ? 0 : gap;
    const std::int64_t drop = std::max<std::int64_t>(overlap, 0);
    const std::int64_t added = fill + std::max<std::int64_t>(sampleCount - drop, 0);
    // The capacity check comes before any change, so an overflow leaves the held audio intact but
    // fails the buffer and seals it.
    if (capacity - buffered_ < added) {
        failLocked(overflowFailure);
        return;
    }
    if (newSegment) {
        Segment segment;
        segment.start = startIndex;
        // A new segment has nothing claimed yet: its frontier begins at its own start time.
        segment.frontier = static_cast<double>(startIndex) / static_cast<double>(sampleRate);
        segments_.push_back(std::move(segment));
    }
    Segment& target = segments_.back();
    target.storage.insert(target.storage.end(), static_cast<std::size_t>(fill), 0.0f);
    // When the overlap covers the whole block, `from` equals the count and nothing is inserted.
    const std::int64_t from = std::min(sampleCount, drop);
    target.storage.insert(target.storage.end(), samples + from, samples + sampleCount);
    buffered_ += added;
    // The peak is the largest number of samples held at once since construction.
    peakSamples_ = std::max(peakSamples_, buffered_);
}

std::optional<AudioWindow> RollingAudio::take(bool final) {
    std::lock_guard guard(lock_);
    for (;;) {
        if (segments_.empty()) return std::nullopt;
        // Any segment but the last can no longer grow, so it is drained like a final take.
        const bool closing = final || segments_.size() > 1;
        Segment& segment = segments_.front();
        const std::int64_t n = segment.count();
        if (n == 0) {
            // An empty sole segment is kept, so that later appends continue it.
            if (segments_.size() == 1) return std::nullopt;
            segments_.pop_front();
            continue;
        }
        // An open segment waits until it holds a full window.
        if (n < windowSize && !closing) return std::nullopt;

        std::int64_t length = n;
        bool boundaryFound = false;
        // A closing segment that fits in one window is handed out whole; all others are searched
        // within their first window.
        if (!(closing && n <= windowSize)) {
            const auto searched = std::min(n, windowSize);
            if (const auto boundary = silenceBoundary(segment.data(), static_cast<std::size_t>(searched))) {
                length = *boundary;
                boundaryFound = true;
            } else {
                length = searched;
            }
        }
        // Only a closing take, or a cut at a quiet run that reaches the end, hands out the whole segment: an open
        // segment of exactly one window is still cut with the usual overlap, or its last second would be owned
        // by this window before the audio after it has arrived.
        const bool takesWhole = length == n && (closing || boundaryFound);
        const bool endsCleanly = takesWhole || boundaryFound;
        // A window cut inside speech claims its words only up to 1 s before its end; the next one overlaps it.
        const double upper = static_cast<double>(segment.start + length - (endsCleanly ? 0 : sampleRate)) /
                             static_cast<double>(sampleRate);
        // The segment holds nothing past what earlier windows already claimed, so it is dropped
        // whole and the next one is tried.
        if (segment.frontier >= upper) {
            buffered_ -= n;
            segments_.pop_front();
            continue;
        }
        AudioWindow window;
        window.samples.assign(segment.data(), segment.data() + length);
        window.start = segment.start;
        window.lower = segment.frontier;
        window.upper = upper;
        window.final = takesWhole;

        segment.frontier = upper;
        // A window cut inside speech advances by `stride`, so the next window overlaps it; a clean
        // cut advances past everything handed out.
        const std::int64_t advance = endsCleanly ? length : stride;
        segment.dropFront(advance);
        buffered_ -= advance;
        // The last segment is kept even when it is emptied, so that appends can continue it.
        if (segment.count() == 0 && segments_.size() > 1) segments_.pop_front();
        return window;
    }
}

// Clearing also seals the buffer: no further audio is accepted after a clear.
void RollingAudio::clear() {
    std::lock_guard guard(lock_);
    segments_.clear();
    buffered_ = 0;
    sealed_ = true;
}

// Sealing stops appends only; held audio can still be taken.
void RollingAudio::seal() {
    std::lock_guard guard(lock_);
    sealed_ = true;
}

std::optional<std::string> RollingAudio::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

bool RollingAudio::sealed() const {
    std::lock_guard guard(lock_);
    return sealed_;
}

std::optional<double> RollingAudio::lastCallback() const {
    std::lock_guard guard(lock_);
    return lastCallback_;
}

std::int64_t RollingAudio::peakSamples() const {
    std::lock_guard guard(lock_);
    return peakSamples_;
}

std::int64_t RollingAudio::buffered() const {
    std::lock_guard guard(lock_);
    return buffered_;
}

}  // namespace corvane
