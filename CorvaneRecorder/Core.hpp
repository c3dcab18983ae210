#pragma once
// The application's small shared value types and its single output function.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/system/Error.hpp"

namespace corvane {

class Settings;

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

    /// The saved mode: `frontier` only when "transcriptionMode" holds exactly "frontier".
    static TranscriptionMode load(const Settings& settings);

    friend bool operator==(TranscriptionMode, TranscriptionMode) = default;
};

/// Writes one event as a single JSON line (sorted keys, compact, solidus escaped) on standard output.
/// Callable from any thread; an event that cannot be serialised (a non-finite number) is dropped.
void emit(const nlohmann::json& event);

}  // namespace corvane
