/*
 * Maps the host protocol's command and control-action names to enums by their position in two name
 * tables. It wraps a received JSON object as a shared, read-only `Command` with typed key
 * accessors, and each command struct's `from` reads its keys as optionals without ever rejecting.
 * `OpenDesktopCommand::validated` is the one step that refuses malformed input, turning the raw
 * fields into a `DesktopRequest`. The `events` functions build the outgoing event objects that are
 * handed to `emit`.
 */
#include "CorvaneRecorder/host/HostProtocol.hpp"

#include <QString>
#include <QUrl>

#include "Platform/system/Uuid.hpp"
#include "Platform/text/Base64.hpp"
#include "Platform/text/Json.hpp"

namespace corvane::host {

namespace {
// Position i holds the name of the enumerator whose value is i. Both `rawValue` and `find` rely on
// this, so adding a name here without the matching enumerator at the same position shifts every
// later mapping.
constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "control",  "transcription-fallback", "live-status",    "screenshot-status", "setup-status", "update-status",
    "chat-notice", "open-desktop",         "open-recap-chat", "projects",          "recaps",       "recap-capacity",
    "recap-queued", "complete",            "error",          "progress",          "notice",       "quit",
};
// Same positional rule as the command table. For example, "stop" sits at index 6 and maps to
// `ControlAction` value 6.
constexpr std::array<std::string_view, kControlActionCount> kControlActions = {
    "test-meeting-shortcut", "prepare-update", "test-standalone-start", "test-context-append", "test-cancel-stage",
    "start", "stop", "screenshot", "cancel", "context", "status",
};

// Yields static_cast<E>(i) for each i below N, so the list lines up position for position with the
// name tables.
template <typename E, std::size_t N>
std::array<E, N> enumerate() {
    std::array<E, N> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = static_cast<E>(i);
    return all;
}

// Linear scan with exact, case-sensitive comparison. "stop" gives index 6, while "Stop" or "" give
// none.
template <typename E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}
}  // namespace

const std::array<CommandName, kCommandCount>& allCommandNames() {
    // Built once, on first call.
    static const auto all = enumerate<CommandName, kCommandCount>();
    return all;
}
// Indexes the table by the enumerator's value. For example, the `CommandName` with value 2 gives
// "live-status".
std::string_view rawValue(CommandName name) { return kCommandNames[static_cast<std::size_t>(name)]; }
std::optional<CommandName> commandNameFromRawValue(std::string_view raw) { return find<CommandName>(kCommandNames, raw); }

const std::array<ControlAction, kControlActionCount>& allControlActions() {
    static const auto all = enumerate<ControlAction, kControlActionCount>();
    return all;
}
std::string_view rawValue(ControlAction action) { return kControlActions[static_cast<std::size_t>(action)]; }
std::optional<ControlAction> controlActionFromRawValue(std::string_view raw) {
    return find<ControlAction>(kControlActions, raw);
}

// The object is held through a shared pointer to const, so copies of a `Command` share one JSON
// value.
Command::Command(Json object) : object_(std::make_shared<const Json>(std::move(object))) {}

// An absent "command" text and an unrecognised name both give none.
std::optional<CommandName> Command::name() const {
    const auto raw = text("command");
    return raw ? commandNameFromRawValue(*raw) : std::nullopt;
}

std::optional<std::string> Command::text(std::string_view key) const { return platform::json::getString(*object_, key); }
std::optional<std::int64_t> Command::integer(std::string_view key) const { return platform::json::getInt(*object_, key); }
std::optional<bool> Command::boolean(std::string_view key) const { return platform::json::getBool(*object_, key); }
std::optional<double> Command::number(std::string_view key) const { return platform::json::getDouble(*object_, key); }

// A missing key, a non-array value, or any single entry that is not an object rejects the whole
// list. An empty array gives an empty list.
std::optional<std::vector<Json>> Command::objectList(std::string_view key) const {
    const Json* list = platform::json::member(*object_, key);
    if (list == nullptr || !list->is_array()) return std::nullopt;
    std::vector<Json> objects;
    objects.reserve(list->size());
    for (const auto& entry : *list) {
        if (!entry.is_object()) return std::nullopt;
        objects.push_back(entry);
    }
    return objects;
}

// `action` keeps the raw text, so a caller can tell an absent action (`action` empty) from an
// unknown one (`action` set, `knownAction` empty).
ControlCommand ControlCommand::from(const Command& c) { return {c.text("requestId"), c.text("action")}; }
std::optional<ControlAction> ControlCommand::knownAction() const {
    return action ? controlActionFromRawValue(*action) : std::nullopt;
}
LiveStatusCommand LiveStatusCommand::from(const Command& c) { return {c.text("sessionId"), c.text("message")}; }
ScreenshotStatusCommand ScreenshotStatusCommand::from(const Command& c) {
    return {c.text("sessionId"), c.integer("count")};
}
SetupStatusCommand SetupStatusCommand::from(const Command& c) { return {c.text("message")}; }
UpdateStatusCommand UpdateStatusCommand::from(const Command& c) {
    return {c.text("state"), c.text("message"), c.text("detail")};
}
ChatNoticeCommand ChatNoticeCommand::from(const Command& c) { return {c.text("sessionId"), c.text("message")}; }

OpenDesktopCommand OpenDesktopCommand::from(const Command& c) {
    // Reads "requestID", spelled differently from the "requestId" that `ControlCommand` reads.
    // `screenshotData` stays none unless "screenshots" is an array of objects.
    OpenDesktopCommand command{c.text("recapId"), c.text("url"), c.text("requestID"), c.text("prompt"),
                               c.text("client"), std::nullopt};
    if (auto list = c.objectList("screenshots")) {
        std::vector<std::optional<std::string>> data;
        data.reserve(list->size());
        // A missing "data" is kept as an empty entry here, and `validated` rejects it later.
        for (const auto& entry : *list) data.push_back(platform::json::getString(entry, "data"));
        command.screenshotData = std::move(data);
    }
    return command;
}

// Either returns a complete request or none. No partially checked request is produced.
std::optional<DesktopRequest> OpenDesktopCommand::validated() const {
    // All six fields must be present; an empty screenshot list still counts as present.
    if (!recapId || !url || !requestID || !prompt || !client || !screenshotData) return std::nullopt;
    const QUrl parsed(QString::fromStdString(*url), QUrl::StrictMode);
    // Only a URL that passes strict parsing with the scheme "claude" or "codex" is accepted.
    if (!parsed.isValid() || (parsed.scheme() != "claude" && parsed.scheme() != "codex")) return std::nullopt;
    // The canonical textual form only: the parser takes either case, the text must round-trip in one of them.
    const auto uuid = platform::Uuid::fromString(*requestID);
    // The 36-character check limits the accepted text to the hyphenated form, whatever other
    // spellings `fromString` might take.
    if (!uuid || requestID->size() != 36) return std::nullopt;
    const auto destination = RecapDestination::fromTitle(*client);
    // The client must be the exact title of a destination, and t3 is refused.
    if (!destination || *destination == RecapDestination::t3) return std::nullopt;
    // The count is checked before any decoding, so an oversized list costs no Base64 work.
    if (screenshotData->size() > maximumScreenshots) return std::nullopt;
    DesktopRequest request{*recapId, *url, *requestID, *prompt, *destination, {}};
    request.images.reserve(screenshotData->size());
    for (const auto& data : *screenshotData) {
        // One entry without data rejects the whole request rather than being skipped.
        if (!data) return std::nullopt;
        // Strict Base64 reading: one undecodable image rejects the request. Decoded images keep
        // the order of the list.
        auto bytes = platform::text::decodeBase64(*data, platform::text::Base64Reading::strict);
        if (!bytes) return std::nullopt;
        request.images.push_back(std::move(*bytes));
    }
    return request;
}

OpenRecapChatCommand OpenRecapChatCommand::from(const Command& c) { return {c.text("client"), c.text("threadId")}; }
// `projects` and `rejected` stay none when absent, so a caller can tell "not sent" from an empty
// list or zero.
ProjectsCommand ProjectsCommand::from(const Command& c) { return {c.objectList("projects"), c.integer("rejected")}; }
RecapsCommand RecapsCommand::from(const Command& c) { return {c.objectList("rows")}; }
RecapCapacityCommand RecapCapacityCommand::from(const Command& c) {
    // Absent keys fall back to available = true and pending = 0, so a bare command reports free
    // capacity with nothing pending.
    return {c.boolean("available").value_or(true), c.integer("pending").value_or(0)};
}
MessageCommand MessageCommand::from(const Command& c) { return {c.text("message")}; }

namespace events {
namespace {
// The smallest event: only the "event" key.
Json named(std::string_view event) { return Json{{"event", event}}; }
Json withCode(std::string_view event, std::string_view code) { return Json{{"event", event}, {"code", code}}; }
}  // namespace

Json ready() { return named("ready"); }
Json status(std::string_view code) { return withCode("status", code); }
Json modelStage(std::string_view stage) { return Json{{"event", "model-stage"}, {"stage", stage}}; }
Json warning(std::string_view code) { return withCode("warning", code); }
Json error(std::string_view code) { return withCode("error", code); }
Json exit() { return named("exit"); }

Json check(const Check& f) {
    // "event" and "ok" are always present. Each of the six optional fields is added only when set,
    // so an unset field is absent from the line rather than null.
    Json event = {{"event", "check"}, {"ok", f.ok}};
    if (f.code) event["code"] = *f.code;
    if (f.errorType) event["errorType"] = *f.errorType;
    if (f.images) event["images"] = *f.images;
    if (f.mode) event["mode"] = *f.mode;
    if (f.promptCharacters) event["promptCharacters"] = *f.promptCharacters;
    if (f.stage) event["stage"] = *f.stage;
    return event;
}

Json sessionStart(std::string_view destination, bool linked, std::string_view sessionId) {
    return Json{{"event", "session-start"}, {"destination", destination}, {"linked", linked}, {"sessionId", sessionId}};
}

Json captureEnded(std::string_view sessionId) { return Json{{"event", "capture-ended"}, {"sessionId", sessionId}}; }

// "screenAllowed" appears only when the caller knows it.
Json captureDiagnostic(std::string_view code, std::optional<bool> screenAllowed) {
    Json event = withCode("capture-diagnostic", code);
    if (screenAllowed) event["screenAllowed"] = *screenAllowed;
    return event;
}

Json transcript(std::string_view application, std::string_view destination,
                const std::map<std::string, std::string>& names, std::string_view projectId,
                const std::vector<std::string>& warnings, const std::vector<TranscriptWord>& words) {
    // The order of keys in these initialisers does not matter, because the object keeps its keys
    // sorted and `encodeEventLine` writes them in that order. `names` becomes a JSON object keyed
    // by the map's keys.
    return Json{{"event", "transcript"}, {"application", application}, {"destination", destination},
                {"names", names},        {"projectId", projectId},     {"warnings", warnings},
                {"words", toJson(words)}};
}

Json screenshot(const Screenshot& f) {
    // All nine keys are always written, including an empty note or source.
    return Json{{"event", "screenshot"}, {"data", f.data},           {"id", f.id},
                {"mimeType", f.mimeType}, {"note", f.note},          {"retain", f.retain},
                {"seconds", f.seconds},   {"sessionId", f.sessionId}, {"source", f.source}};
}

Json cancelled() { return named("cancelled"); }
Json retry() { return named("retry"); }
Json open() { return named("open"); }
Json openLogs() { return named("open-logs"); }
Json glossary(std::string_view projectId) { return Json{{"event", "glossary"}, {"projectId", projectId}}; }
Json updateCheck(std::string_view channel) { return Json{{"event", "update-check"}, {"channel", channel}}; }
Json updateInstall(std::string_view channel) { return Json{{"event", "update-install"}, {"channel", channel}}; }
Json setupIntegration(std::string_view client) { return Json{{"event", "setup-integration"}, {"client", client}}; }

Json recapAction(RecapAction action, std::string_view id) {
    // Indexed by the action's value, so the order must match `RecapAction`: value 0 gives
    // "recap-open" and value 4 gives "recap-remove".
    static constexpr std::string_view names[] = {"recap-open", "recap-file", "recap-connect", "recap-retry",
                                                 "recap-remove"};
    return Json{{"event", names[static_cast<std::size_t>(action)]}, {"id", id}};
}

Json recapDestination(std::string_view client, std::string_view id) {
    return Json{{"event", "recap-destination"}, {"client", client}, {"id", id}};
}

Json desktopOpenedDelivered(std::string_view recapId) {
    // The success form carries "delivered" and no "code"; the failure form below carries "code"
    // and no "delivered". "ok" tells the two apart.
    return Json{{"event", "desktop-opened"}, {"delivered", true}, {"ok", true}, {"recapId", recapId}};
}

Json desktopOpenedFailed(std::string_view recapId, std::string_view code) {
    return Json{{"event", "desktop-opened"}, {"code", code}, {"ok", false}, {"recapId", recapId}};
}

Json controlReply(std::string_view requestId, Json result) {
    // Any JSON value can be the result; it is moved into the event, not copied.
    return Json{{"event", "control-reply"}, {"requestId", requestId}, {"result", std::move(result)}};
}

}  // namespace events
}  // namespace corvane::host
