#pragma once
// The application's small shared value types and its single output function.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Error.hpp"

namespace corvane {

/// The application's thrown error. The cases carry no text of their own: whoever catches one reports the
/// situation in its own words. `detail` only helps whoever debugs it.
class CorvaneError : public platform::Error {
public:
    enum class Kind { unavailable, invalidAudio };

    explicit CorvaneError(Kind kind, std::string detail = {});

    static CorvaneError unavailable(std::string detail = {}) { return CorvaneError(Kind::unavailable, std::move(detail)); }
    static CorvaneError invalidAudio(std::string detail = {}) { return CorvaneError(Kind::invalidAudio, std::move(detail)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

/// Thrown when a JSON value does not have the shape of the type being decoded.
class DecodingError : public platform::Error {
public:
    explicit DecodingError(std::string message);
};

/// One word of the meeting transcript.
struct TranscriptWord {
    double start = 0;
    double end = 0;
    std::string text;
    std::string speaker;
    bool uncertain = false;
    std::string stream;  // "mic" or "remote"
    std::optional<bool> approximateTiming;

    /// The JSON object of the "transcript" event and the "context" reply; "approximateTiming" only when present.
    nlohmann::json toJson() const;
    /// Reads the same object; throws `DecodingError` when one of the six required keys is missing or mistyped.
    static TranscriptWord fromJson(const nlohmann::json& object);

    friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

nlohmann::json toJson(const std::vector<TranscriptWord>& words);

/// A window of one stream's 16 kHz mono audio, cut by the rolling buffer for the speech processor.
struct AudioWindow {
    std::vector<float> samples;
    std::int64_t start = 0;  // first sample index on the stream's 16 kHz clock
    double lower = 0;        // words whose midpoint is at or after this belong here
    double upper = 0;        // words whose midpoint is before this belong here
    bool final = false;      // took all the audio that remained in its buffer segment
};

/// The desktop agent application that receives a recap request.
struct RecapDestination {
    enum Value { t3, claude, chatgpt };
    Value value = t3;

    constexpr RecapDestination(Value v) : value(v) {}  // NOLINT: implicit on purpose, like an enum case

    static std::optional<RecapDestination> fromRawValue(std::string_view raw);
    /// The case whose title equals `title` exactly.
    static std::optional<RecapDestination> fromTitle(std::string_view title);
    static const std::array<RecapDestination, 3>& allCases();

    std::string_view rawValue() const;
    std::string_view title() const;
    std::string_view bundleIdentifier() const;

    friend bool operator==(RecapDestination, RecapDestination) = default;
};

/// The global start shortcut chosen by the user.
struct MeetingShortcut {
    enum Value { fnSpace, controlOptionM, controlOptionR, keypadOnly };
    Value value = fnSpace;

    constexpr MeetingShortcut(Value v) : value(v) {}  // NOLINT

    static std::optional<MeetingShortcut> fromRawValue(std::string_view raw);
    static const std::array<MeetingShortcut, 4>& allCases();

    std::string_view rawValue() const;
    std::string_view title() const;

    friend bool operator==(MeetingShortcut, MeetingShortcut) = default;
};

/// The state of the global shortcut listener.
struct ShortcutAccess {
    enum Value { listening, permissionRequired, listenerUnavailable };
    Value value = listening;

    constexpr ShortcutAccess(Value v) : value(v) {}  // NOLINT

    static std::optional<ShortcutAccess> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;

    friend bool operator==(ShortcutAccess, ShortcutAccess) = default;
};

/// The shortcut listener's bookkeeping: key codes currently held among the keys it handles.
struct KeypadLatch {
    std::set<int> held;
};

/// Which recogniser transcribes the meeting.
struct TranscriptionMode {
    enum Value { standard, frontier };
    Value value = standard;

    constexpr TranscriptionMode(Value v) : value(v) {}  // NOLINT

    static std::optional<TranscriptionMode> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;

    friend bool operator==(TranscriptionMode, TranscriptionMode) = default;
};

/// A cut position for a window of `samples`: the middle of the last quiet stretch of at least 400 ms that ends at or
/// after 4.0 s, in samples; none for audio under 4.4 s or without such a stretch. Quiet is a 100 ms frame whose RMS
/// lies below 3 % of the loudest frame's (clamped to 0.0005...0.005); the end of the audio closes a run.
std::optional<std::int64_t> silenceBoundary(const float* samples, std::size_t count);
inline std::optional<std::int64_t> silenceBoundary(const std::vector<float>& samples) {
    return silenceBoundary(samples.data(), samples.size());
}

/// The not yet transcribed audio of one stream of a meeting. Capture appends 16 kHz mono samples stamped with their
/// meeting time; the meeting's worker takes windows of at most 12 s, cut at a quiet stretch when there is one and
/// otherwise overlapping the next window by 2 s. At most 45 s are held: when the speech side falls behind, or the
/// input is unusable, the buffer stops accepting audio and records why (`failure`), keeping what it holds.
///
/// One lock guards every field and is held for each whole operation (the silence search and the window copy
/// included); nothing else is called under it.
class RollingAudio {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t capacity = 720000;     // 45 s
    static constexpr std::int64_t windowSize = 192000;   // 12 s
    static constexpr std::int64_t stride = 160000;       // 10 s
    static constexpr std::int64_t maxFilledGap = 48000;  // 3 s

    static constexpr const char* invalidInputFailure =
        "Invalid audio timing or samples. Capture stopped; some speech may be missing.";
    static constexpr const char* overflowFailure =
        "Audio processing fell behind the 45-second buffer. Capture stopped; some speech is missing.";

    /// `clock` gives the system uptime recorded as `lastCallback`.
    explicit RollingAudio(bool allowsDiscontinuities,
                          std::shared_ptr<const platform::Clock> clock = platform::systemClockPtr());
    RollingAudio(const RollingAudio&) = delete;
    RollingAudio& operator=(const RollingAudio&) = delete;

    /// Samples whose first one lies at `time` seconds of meeting time. Never throws; problems land in `failure`.
    void append(const std::vector<float>& samples, double time) { append(samples.data(), samples.size(), time); }
    void append(const float* samples, std::size_t count, double time);
    /// The next window, or none. `final`: capture has ended and everything left is to be handed out.
    std::optional<AudioWindow> take(bool final);
    /// Discards all audio and seals the buffer (`failure` and `peakSamples` stay).
    void clear();
    /// Accepts no more audio; what is held is still handed out.
    void seal();

    std::optional<std::string> failure() const;
    bool sealed() const;
    std::optional<double> lastCallback() const;
    std::int64_t peakSamples() const;
    std::int64_t buffered() const;
    bool allowsDiscontinuities() const { return allowsDiscontinuities_; }

private:
    // A contiguous run of audio. Samples handed out for good are dropped from the front lazily (`head`), so the
    // 10 s advances do not move the whole segment each time.
    struct Segment {
        std::vector<float> storage;
        std::size_t head = 0;
        std::int64_t start = 0;  // sample index of storage[head]
        double frontier = 0;     // words before this meeting time were claimed by earlier windows

        std::int64_t count() const { return static_cast<std::int64_t>(storage.size() - head); }
        const float* data() const { return storage.data() + head; }
        void dropFront(std::int64_t samples);
    };

    void failLocked(const char* reason);

    mutable std::mutex lock_;
    std::deque<Segment> segments_;
    std::int64_t buffered_ = 0;
    std::int64_t peakSamples_ = 0;
    std::optional<std::string> failure_;
    bool sealed_ = false;
    std::optional<double> lastCallback_;
    const bool allowsDiscontinuities_;
    const std::shared_ptr<const platform::Clock> clock_;
};

/// Writes one event as a single JSON line (sorted keys, compact, solidus escaped) on standard output.
/// Callable from any thread; an event that cannot be serialised (a non-finite number) is dropped.
void emit(const nlohmann::json& event);

}  // namespace corvane
