/*
 * Builds the shared value types. The two errors give their platform::Error a fixed sentence,
 * domain and code. TranscriptWord converts to and from a JSON object with six required keys. The
 * small enum-like structs map their cases to raw strings and titles through constant tables
 * indexed by the case's position.
 */
#include "CorvaneRecorder/Core.hpp"

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/Settings.hpp"
#include "Platform/text/Json.hpp"

namespace corvane {

namespace {
// The trailing number in each sentence is the kind's position. The empty fallback is reached only
// for a value outside the enum.
std::string errorSentence(CorvaneError::Kind kind) {
    switch (kind) {
    case CorvaneError::Kind::unavailable: return "The operation couldn’t be completed. (CorvaneRecorder.CorvaneError error 0.)";
    case CorvaneError::Kind::invalidAudio: return "The operation couldn’t be completed. (CorvaneRecorder.CorvaneError error 1.)";
    }
    return {};
}
}  // namespace

// The code passed to the base is the Kind's underlying value, 0 for unavailable and 1 for
// invalidAudio. The detail is kept apart and never enters the message.
CorvaneError::CorvaneError(Kind kind, std::string detail)
    : platform::Error(errorSentence(kind), "CorvaneRecorder.CorvaneError", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

// Every decoding failure shares this domain and code 4864 and differs only in its message.
DecodingError::DecodingError(std::string message)
    : platform::Error(std::move(message), "NSCocoaErrorDomain", 4864) {}

// ---- TranscriptWord -------------------------------------------------------------------------------------------------

nlohmann::json TranscriptWord::toJson() const {
    // The six required fields are always written. approximateTiming is written only when it holds
    // a value, so an empty flag stays empty after a round trip through fromJson.
    nlohmann::json object = {{"start", start}, {"end", end},           {"text", text},
                             {"speaker", speaker}, {"uncertain", uncertain}, {"stream", stream}};
    if (approximateTiming) object["approximateTiming"] = *approximateTiming;
    return object;
}

TranscriptWord TranscriptWord::fromJson(const nlohmann::json& object) {
    using platform::json::getBool;
    using platform::json::getDouble;
    using platform::json::getString;
    // Input that is not an object is rejected before any key is read.
    if (!object.is_object()) throw DecodingError("The data couldn’t be read because it isn’t in the correct format.");
    const auto missing = [](const char* key) {
        return DecodingError(std::string("The data couldn’t be read because the key \"") + key +
                             "\" is missing or has the wrong type.");
    };
    TranscriptWord word;
    // Keys are checked in the order start, end, text, speaker, uncertain, stream, so the error
    // names the first failing key. The word is filled only after all six have passed.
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
        // An explicit false is kept as false rather than empty, so toJson writes it back.
        if (!flag->is_boolean()) throw missing("approximateTiming");
        word.approximateTiming = flag->get<bool>();
    }
    return word;
}

// An empty vector yields an empty JSON array, not null, because the array is created explicitly.
nlohmann::json toJson(const std::vector<TranscriptWord>& words) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& word : words) list.push_back(word.toJson());
    return list;
}

// ---- RecapDestination -----------------------------------------------------------------------------------------------

namespace {
struct DestinationRow {
    std::string_view raw, title, bundle;
};
// Row order must match the Value enum. A case's underlying value indexes this table, and indexOf's
// position is cast back to Value.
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
    {"controlOptionM", "Control + Option + M"},
    {"controlOptionR", "Control + Option + R"},
    {"keypadOnly", "Keypad + only"},
};

// These arrays follow the enum order of ShortcutAccess and TranscriptionMode in the same way.
constexpr std::string_view kShortcutAccess[] = {"listening", "permissionRequired", "listenerUnavailable"};
constexpr std::string_view kTranscriptionModes[] = {"standard", "frontier"};

// The case whose raw text equals `raw` exactly, by position in a table.
template <typename Row, std::size_t N, typename Field>
std::optional<std::size_t> indexOf(const Row (&rows)[N], std::string_view wanted, Field field) {
    // A linear scan that returns the first match. Comparison is exact and case-sensitive, so "T3"
    // gives nullopt.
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
    // Matches the display title, so "Claude Desktop" gives claude, while "claude" gives nullopt
    // here.
    const auto i = indexOf(kDestinations, title, [](const DestinationRow& r) { return r.title; });
    if (!i) return std::nullopt;
    return RecapDestination(static_cast<Value>(*i));
}

const std::array<RecapDestination, 3>& RecapDestination::allCases() {
    // The cases are listed in enum order, matching the table rows.
    static const std::array<RecapDestination, 3> cases{t3, claude, chatgpt};
    return cases;
}

// value is used directly as the table index, so it must be one of the enum cases.
std::string_view RecapDestination::rawValue() const { return kDestinations[value].raw; }
std::string_view RecapDestination::title() const { return kDestinations[value].title; }
std::string_view RecapDestination::bundleIdentifier() const { return kDestinations[value].bundle; }

// ---- MeetingShortcut ------------------------------------------------------------------------------------------------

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

// ---- ShortcutAccess -------------------------------------------------------------------------------------------------

std::optional<ShortcutAccess> ShortcutAccess::fromRawValue(std::string_view raw) {
    const auto i = indexOf(kShortcutAccess, raw, [](std::string_view r) { return r; });
    if (!i) return std::nullopt;
    return ShortcutAccess(static_cast<Value>(*i));
}

std::string_view ShortcutAccess::rawValue() const { return kShortcutAccess[value]; }

// ---- TranscriptionMode ----------------------------------------------------------------------------------------------

std::optional<TranscriptionMode> TranscriptionMode::fromRawValue(std::string_view raw) {
    const auto i = indexOf(kTranscriptionModes, raw, [](std::string_view r) { return r; });
    if (!i) return std::nullopt;
    return TranscriptionMode(static_cast<Value>(*i));
}

std::string_view TranscriptionMode::rawValue() const { return kTranscriptionModes[value]; }

TranscriptionMode TranscriptionMode::load(const Settings& settings) {
    // Any other stored text, including "Frontier" with a capital F, loads as standard.
    return settings.string("transcriptionMode") == "frontier" ? frontier : standard;
}

}  // namespace corvane
