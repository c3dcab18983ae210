#pragma once
// The catalogue of the host pipe as typed helpers: command and control-action names, typed reads of each command's
// keys, and one builder per event. What each command does and when each event is sent belong to the controller.
//
// Typed reads follow one rule: a key whose value has the wrong JSON type reads as absent. An integer is a JSON
// number with an integral value (never a Boolean).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/core/Core.hpp"

namespace corvane::host {

using Json = nlohmann::json;

// Names.

/// The commands, in the order in which the controller tests them.
enum class CommandName {
    control, transcriptionFallback, liveStatus, screenshotStatus, setupStatus, updateStatus, chatNotice,
    openDesktop, openRecapChat, projects, recaps, recapCapacity, recapQueued, complete, error, progress, notice, quit,
};
inline constexpr std::size_t kCommandCount = 18;
const std::array<CommandName, kCommandCount>& allCommandNames();
std::string_view rawValue(CommandName name);
std::optional<CommandName> commandNameFromRawValue(std::string_view raw);

/// The actions of a "control" command, in the order in which they are tested.
enum class ControlAction {
    testMeetingShortcut, prepareUpdate, testStandaloneStart, testContextAppend, testCancelStage,
    start, stop, screenshot, cancel, context, status,
};
inline constexpr std::size_t kControlActionCount = 11;
const std::array<ControlAction, kControlActionCount>& allControlActions();
std::string_view rawValue(ControlAction action);
std::optional<ControlAction> controlActionFromRawValue(std::string_view raw);

// Commands.

/// One decoded command object with typed reads of its keys.
class Command {
public:
    explicit Command(Json object);

    /// The command's name; absent when "command" is missing, not text, or names no known command.
    std::optional<CommandName> name() const;
    const Json& object() const { return *object_; }

    std::optional<std::string> text(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    /// A list whose members are all objects; absent when the key is missing, not a list, or holds anything else.
    std::optional<std::vector<Json>> objectList(std::string_view key) const;

private:
    // Shared and immutable: copies of a command are cheap and this header needs only the JSON declarations.
    std::shared_ptr<const Json> object_;
};

struct ControlCommand {
    std::optional<std::string> requestId;  // required by the controller
    std::optional<std::string> action;
    static ControlCommand from(const Command& c);
    std::optional<ControlAction> knownAction() const;
};

struct LiveStatusCommand {
    std::optional<std::string> sessionId, message;
    static LiveStatusCommand from(const Command& c);
};

struct ScreenshotStatusCommand {
    std::optional<std::string> sessionId;
    std::optional<std::int64_t> count;
    static ScreenshotStatusCommand from(const Command& c);
};

struct SetupStatusCommand {
    std::optional<std::string> message;
    static SetupStatusCommand from(const Command& c);
};

struct UpdateStatusCommand {
    std::optional<std::string> state, message, detail;
    static UpdateStatusCommand from(const Command& c);
};

struct ChatNoticeCommand {
    std::optional<std::string> sessionId, message;
    static ChatNoticeCommand from(const Command& c);
};

/// A desktop hand-off request whose every key was checked.
struct DesktopRequest {
    std::string recapId, url, requestID, prompt;
    RecapDestination destination;  // claude or chatgpt
    std::vector<std::string> images;  // decoded bytes, in list order
};

struct OpenDesktopCommand {
    std::optional<std::string> recapId, url, requestID, prompt, client;  // "requestID" with a capital D
    /// The "screenshots" list when every entry is an object; each entry's "data" text (absent when not text).
    std::optional<std::vector<std::optional<std::string>>> screenshotData;
    static OpenDesktopCommand from(const Command& c);

    static constexpr std::size_t maximumScreenshots = 100;
    /// The request when every key holds: a text "recapId" and "prompt", a "claude:" or "codex:" URL, a canonical
    /// UUID "requestID", a "client" titled "Claude Desktop" or "ChatGPT", and at most 100 screenshots whose "data" is
    /// strict Base64. None as soon as one fails: a refused request is never half carried out.
    std::optional<DesktopRequest> validated() const;
};


struct OpenRecapChatCommand {
    std::optional<std::string> client, threadId;
    static OpenRecapChatCommand from(const Command& c);
};

struct ProjectsCommand {
    std::optional<std::vector<Json>> projects;
    std::optional<std::int64_t> rejected;
    static ProjectsCommand from(const Command& c);
};

struct RecapsCommand {
    std::optional<std::vector<Json>> rows;
    static RecapsCommand from(const Command& c);
};

struct RecapCapacityCommand {
    bool available = true;       // default when absent or not a Boolean
    std::int64_t pending = 0;    // default when absent or not an integer
    static RecapCapacityCommand from(const Command& c);
};

/// "recap-queued", "progress" and "notice" carry one optional message.
struct MessageCommand {
    std::optional<std::string> message;
    static MessageCommand from(const Command& c);
};

// Events.

namespace events {

Json ready();
Json status(std::string_view code);
Json modelStage(std::string_view stage);
Json warning(std::string_view code);
Json error(std::string_view code);
Json exit();

/// The "check" event; each variant fills the keys it uses.
struct Check {
    bool ok = false;
    std::optional<std::string> code, errorType, mode, stage;
    std::optional<std::int64_t> images, promptCharacters;
};
Json check(const Check& fields);

Json sessionStart(std::string_view destination, bool linked, std::string_view sessionId);
Json captureEnded(std::string_view sessionId);
/// "screenAllowed" only for the application-audio codes that report it.
Json captureDiagnostic(std::string_view code, std::optional<bool> screenAllowed = std::nullopt);
Json transcript(std::string_view application, std::string_view destination,
                const std::map<std::string, std::string>& names, std::string_view projectId,
                const std::vector<std::string>& warnings, const std::vector<TranscriptWord>& words);

struct Screenshot {
    std::string data;  // Base64 of the JPEG bytes, no line breaks
    std::string id;
    std::string mimeType = "image/jpeg";
    std::string note;
    bool retain = false;
    double seconds = 0;
    std::string sessionId;
    std::string source;
};
Json screenshot(const Screenshot& fields);

Json cancelled();
Json retry();
Json open();
Json openLogs();
Json glossary(std::string_view projectId);
Json updateCheck(std::string_view channel);
Json updateInstall(std::string_view channel);
Json setupIntegration(std::string_view client);

/// The recap drawer's row actions, each carrying the row's identifier.
enum class RecapAction { open, file, connect, retry, remove };
Json recapAction(RecapAction action, std::string_view id);
Json recapDestination(std::string_view client, std::string_view id);

Json desktopOpenedDelivered(std::string_view recapId);
Json desktopOpenedFailed(std::string_view recapId, std::string_view code);
Json controlReply(std::string_view requestId, Json result);

}  // namespace events
}  // namespace corvane::host
