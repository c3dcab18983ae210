// Where the host's commands land: the eighteen commands, the desktop hand-off request and the "control" actions
// with their one reply each. Main thread only; nothing here acknowledges a command or reports a malformed one.
#include <algorithm>
#include <cstdint>

#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/handoff/DesktopHandoff.hpp"
#include "CorvaneRecorder/handoff/DesktopHandoffPlatform.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/text/Json.hpp"

namespace corvane {

namespace {

// The leading space lets this sentence follow whatever text `shortcutWarning` already holds, since
// the "projects" case appends it with `+=` each time a command reports one or more rejected
// entries.
constexpr const char* projectsRejectedNotice =
    " Some glossary sources changed or are unavailable; those entries were excluded. Reimport and review them.";

// True in the launch mode that enables the test-only control actions; in that mode the desktop
// hand-off reports success without delivering anything, and recap chats are not opened.
bool controlTest() { return LaunchOptions::current().controlTest; }

// Phases in which a capture, the meeting's worker or a model load may still be running. The speech processor is not
// safe to reset there, and dropping the meeting would leave its capture and worker behind.
bool meetingOrLoadRunning(Phase phase) {
    // The "recap-queued", "complete" and "error" commands check this first and are dropped
    // outright in these phases rather than held until the phase changes.
    return phase == Phase::loading || phase == Phase::starting || phase == Phase::listening ||
           phase == Phase::finishing || phase == Phase::cancelling;
}

// A null overlay makes this a no-op, so the test actions can pick a destination before any overlay
// exists.
void selectDestination(Overlay* overlay, RecapDestination destination) {
    if (overlay) overlay->selectDestination(destination);
}

}  // namespace

// Each command is wrapped in a `host::Command` and dispatched on its name. A name that is missing
// or unknown returns at once with no reply, and each case reads its fields through its own typed
// view of the same command.
void AppController::command(const nlohmann::json& object) {
    const host::Command command(object);
    const auto name = command.name();
    if (!name) return;
    using host::CommandName;
    switch (*name) {
    case CommandName::control:
        handleControl(object);
        break;
    case CommandName::transcriptionFallback:
        // The fallback notice is shown only while words are still being transcribed (listening or
        // finishing); in any other phase the command has no visible effect.
        if ((phase() == Phase::listening || phase() == Phase::finishing) && overlay)
            overlay->setLiveStatus("Canary failed. Using Parakeet for the rest of this meeting.");
        break;
    case CommandName::liveStatus: {
        const auto c = host::LiveStatusCommand::from(command);
        // A status is shown only for the current session while listening, and an absent message
        // sets an empty status.
        if (c.sessionId == sessionId && phase() == Phase::listening && overlay) overlay->setLiveStatus(c.message.value_or(""));
        break;
    }
    case CommandName::screenshotStatus: {
        const auto c = host::ScreenshotStatusCommand::from(command);
        // A status for another session is ignored. When no count is sent, the last stored count is
        // shown again; for example, a count of 5 displays "Screenshot added · 5/100".
        if (c.sessionId != sessionId) break;
        if (c.count) screenshotCount = *c.count;
        if (overlay) overlay->setLiveStatus("Screenshot added · " + std::to_string(screenshotCount) + "/100");
        break;
    }
    case CommandName::setupStatus:
        if (setupWizard)
            setupWizard->setConnectionStatus(
                host::SetupStatusCommand::from(command).message.value_or("Connection setup failed."));
        break;
    case CommandName::updateStatus: {
        const auto c = host::UpdateStatusCommand::from(command);
        // Absent fields fall back to the "error" state and the "Check failed" message; the detail
        // passes through unchanged, present or not.
        if (overlay) overlay->setUpdateStatus(c.state.value_or("error"), c.message.value_or("Check failed"), c.detail);
        break;
    }
    case CommandName::chatNotice: {
        const auto c = host::ChatNoticeCommand::from(command);
        // A notice is dropped only when it names another session and a meeting is under way; in
        // idle, a notice for any session is shown.
        if (c.sessionId != sessionId && phase() != Phase::idle) break;
        if (overlay)
            overlay->update(phase() == Phase::listening ? "Listening" : "Ready", c.message, std::nullopt,
                            phase() == Phase::idle || phase() == Phase::listening || phase() == Phase::starting, false, false);
        break;
    }
    case CommandName::openDesktop:
        openDesktop(object);
        break;
    case CommandName::openRecapChat: {
        const auto c = host::OpenRecapChatCommand::from(command);
        const auto destination = c.client ? RecapDestination::fromTitle(*c.client) : std::nullopt;
        // An absent or unrecognised client title gives no destination, and the command is then
        // ignored, as it also is in control-test runs.
        if (!destination || controlTest()) break;
        RecapNavigation::open(*destination, c.threadId);
        break;
    }
    case CommandName::projects: {
        const auto c = host::ProjectsCommand::from(command);
        // An absent project list replaces the overlay's projects with an empty list rather than
        // keeping the old one.
        if (overlay) overlay->setProjects(c.projects.value_or(std::vector<nlohmann::json>{}));
        if (c.rejected && *c.rejected >= 1) shortcutWarning += projectsRejectedNotice;
        break;
    }
    case CommandName::recaps:
        if (overlay) overlay->setRecaps(host::RecapsCommand::from(command).rows.value_or(std::vector<nlohmann::json>{}));
        break;
    case CommandName::recapCapacity: {
        const auto capacity = host::RecapCapacityCommand::from(command);
        // Both values are stored in every phase. `startFromHost` reads the availability flag, and
        // `applicationShouldTerminate` reads the pending count through `quitNeedsConfirmation`;
        // the overlay text below is refreshed only in idle or complete.
        recapCapacityAvailable = capacity.available;
        pendingRecapCount = capacity.pending;
        if ((phase() == Phase::idle || phase() == Phase::complete) && overlay) {
            if (recapCapacityAvailable)
                overlay->update("Ready", std::string("Recaps continue separately. Start your next meeting when ready."),
                                std::nullopt, true, false, false);
            else
                overlay->update("Pending recap limit",
                                std::string("Eight recaps still hold unsaved text. Finish a recap in its chat before "
                                            "starting another meeting."),
                                std::nullopt, false, false, false);
        }
        break;
    }
    case CommandName::recapQueued: {
        if (meetingOrLoadRunning(phase())) break;
        const auto c = host::MessageCommand::from(command);
        // The phase is set to idle first, and then the meeting's words, session, chat links and
        // screenshot state are cleared. The overlay is given a new "Ready" state whose fourth
        // argument is the stored recap availability.
        setPhase(Phase::idle);
        words.clear();
        liveWords.clear();
        if (speech) speech->reset();
        sessionId.clear();
        linkedTitle.reset();
        desktopClient.reset();
        if (screenshots) {
            screenshots->dismiss();
            screenshots->windowID.reset();
        }
        if (overlay) {
            overlay->lockProject(false);
            overlay->setDestination(std::nullopt, std::nullopt);
            overlay->tick(0);
            overlay->update("Ready",
                            c.message.value_or("Your recap is in the Recaps drawer. You can start another meeting."),
                            std::string("Meeting app"), recapCapacityAvailable, false, false);
        }
        break;
    }
    case CommandName::complete: {
        if (meetingOrLoadRunning(phase())) break;
        // Unlike "recap-queued", this keeps `sessionId`, `linkedTitle` and `desktopClient`, and
        // the detail text below is chosen from them.
        setPhase(Phase::complete);
        words.clear();
        liveWords.clear();
        if (speech) speech->reset();
        if (overlay) {
            overlay->lockProject(false);
            // A desktop client wins over a linked title. For example, a meeting started from a
            // chat thread without a desktop client gets the "preparation thread" text, and one
            // with neither gets the plain "Saved in meetings/" text.
            const char* detail =
                desktopClient ? "Saved your chat's recap in meetings/. Open it or start another meeting."
                : linkedTitle ? "Returned to the preparation thread and saved in meetings/. Starting from the overlay "
                                "creates a new standalone meeting."
                              : "Saved in meetings/. Open the recap or start another meeting.";
            overlay->update("Recap ready", std::string(detail), std::nullopt, true, false, true);
        }
        break;
    }
    case CommandName::error:
        if (meetingOrLoadRunning(phase())) break;
        // The meeting's words are not cleared here, which is what the overlay's "remains in
        // memory" text relies on.
        setPhase(Phase::handoffError);
        if (overlay)
            overlay->update("Recap handoff failed",
                            std::string("The transcript remains in memory. Keep the app open and retry the handoff."),
                            std::nullopt, false, false, false);
        break;
    case CommandName::progress:
        if (overlay)
            overlay->update("Creating recap…", host::MessageCommand::from(command).message, std::nullopt, false, false,
                            false);
        break;
    case CommandName::notice:
        if (overlay)
            overlay->update("Ready", host::MessageCommand::from(command).message, std::nullopt,
                            phase() == Phase::idle || phase() == Phase::complete, false, false);
        break;
    case CommandName::quit:
        // The quit confirmation decides.
        if (auto* app = platform::desktop::Application::shared()) app->terminate();
        break;
    }
}

void AppController::openDesktop(const nlohmann::json& object) {
    const auto request = host::OpenDesktopCommand::from(host::Command(object)).validated();
    // A request that fails validation ends here with no event sent to the host.
    if (!request) return;  // refused: nothing is written
    if (controlTest()) {
        // In control-test runs the success event is sent without touching the desktop.
        emit(host::events::desktopOpenedDelivered(request->recapId));
        return;
    }
    if (!desktopHandoff)
        desktopHandoff = std::make_shared<DesktopHandoff>(handoff::desktopEnvironment(handoff::x11Applications()));
    // The id is copied so that the completion callback holds its own value after this method
    // returns.
    const std::string recapId = request->recapId;
    desktopHandoff->deliver(request->url, std::string(request->destination.bundleIdentifier()), request->requestID,
                            request->prompt, request->images, [recapId](DesktopHandoff::Outcome outcome) {
                                // A success emits "delivered". A reported failure emits its raw
                                // value, and an outcome that is neither emits "handoff-failed".
                                if (outcome.succeeded())
                                    emit(host::events::desktopOpenedDelivered(recapId));
                                else if (outcome.failure)
                                    emit(host::events::desktopOpenedFailed(recapId,
                                                                           DesktopHandoff::rawValue(*outcome.failure)));
                                else
                                    emit(host::events::desktopOpenedFailed(recapId, "handoff-failed"));
                            });
}

void AppController::handleControl(const nlohmann::json& object) {
    const host::Command command(object);
    const auto control = host::ControlCommand::from(command);
    // Without a text `requestId` there is nowhere to send a reply, so the action is not run at
    // all.
    if (!control.requestId) return;  // the host could not be answered
    const std::string requestId = *control.requestId;
    // `reply` and `refuse` capture `requestId` by reference, which is sound only because every
    // path calls them before this method returns; each path below calls exactly one of them once.
    auto reply = [&](nlohmann::json result) { emit(host::events::controlReply(requestId, std::move(result))); };
    auto refuse = [&](const char* error) { reply({{"ok", false}, {"error", error}}); };
    const nlohmann::json plainRefusal = {{"ok", false}};

    const auto action = control.knownAction();
    if (!action) {
        refuse("Unknown meeting command.");
        return;
    }
    using host::ControlAction;
    switch (*action) {
    case ControlAction::testMeetingShortcut: {
        // Both "key" and "down" must be present. A test run may also switch the shortcut and the
        // destination first, but only in idle.
        const auto key = command.integer("key");
        const auto down = command.boolean("down");
        if (!controlTest() || !key || !down) {
            reply(plainRefusal);
            return;
        }
        if (const auto raw = command.text("shortcut"); raw && phase() == Phase::idle) {
            if (const auto chosen = MeetingShortcut::fromRawValue(*raw)) {
                shortcut = *chosen;
                if (overlay) overlay->setShortcut(*chosen);
            }
        }
        if (const auto raw = command.text("destination"); raw && phase() == Phase::idle) {
            if (const auto destination = RecapDestination::fromRawValue(*raw)) selectDestination(overlay.get(), *destination);
        }
        static constexpr std::pair<const char*, std::uint64_t> modifiers[] = {
            {"control", 0x40000}, {"option", 0x80000}, {"command", 0x100000}, {"shift", 0x20000}, {"function", 0x800000}};
        std::uint64_t flags = 0;
        // Each modifier sent as `true` sets its bit from the table above; for example, control
        // plus shift gives 0x40000 | 0x20000 = 0x60000.
        for (const auto& [name, bit] : modifiers)
            if (command.boolean(name) == true) flags |= bit;
        // Key codes outside int name no key the handler knows; they pass as one it ignores.
        const int code = *key >= INT32_MIN && *key <= INT32_MAX ? static_cast<int>(*key) : -1;
        handleKeyEvent(code, *down, command.boolean("repeated").value_or(false), flags);
        reply({{"ok", true}, {"phase", std::string(phaseText(phase()))}, {"sessionId", sessionId}});
        return;
    }
    case ControlAction::prepareUpdate:
        // An update is allowed only where a meeting could start, with no pending recaps and no
        // words from the last meeting left. The "updating" phase it enters lets quitting proceed
        // without asking.
        if (!phases::canStart(phase()) || pendingRecapCount != 0 || !liveWords.empty() || !words.empty()) {
            refuse("Finish the current meeting and pending recaps before updating.");
            return;
        }
        setPhase(Phase::updating);
        if (overlay)
            overlay->update("Updating Corvane…", std::string("Capture is paused until the update finishes."),
                            std::nullopt, false, false, false);
        reply({{"ok", true}, {"phase", "updating"}});
        return;
    case ControlAction::testStandaloneStart: {
        const auto raw = command.text("destination");
        const auto destination = raw ? RecapDestination::fromRawValue(*raw) : std::nullopt;
        // The t3 destination is refused here; any other known destination is selected and a
        // microphone-only meeting is started.
        if (!controlTest() || phase() != Phase::idle || !destination || *destination == RecapDestination::t3) {
            reply(plainRefusal);
            return;
        }
        selectDestination(overlay.get(), *destination);
        toggle(std::nullopt, true, std::nullopt, std::nullopt);
        // The reply reports the session id and phase as `toggle` left them, so a start that did
        // not happen shows up in the phase.
        reply({{"ok", true}, {"sessionId", sessionId}, {"phase", std::string(phaseText(phase()))}});
        return;
    }
    case ControlAction::testContextAppend: {
        if (!controlTest() || phase() != Phase::listening) {
            reply(plainRefusal);
            return;
        }
        const std::size_t n = liveWords.size();
        // Reserving first makes the 4500 appends one allocation at most. Numbering continues from
        // the current size, so with 10 words already present the first added word spans 10 to 11
        // and reads "Controlled chunk 10".
        liveWords.reserve(n + 4500);
        for (std::size_t i = 0; i < 4500; ++i) {
            TranscriptWord word;
            word.start = static_cast<double>(n + i);
            word.end = static_cast<double>(n + i + 1);
            word.text = "Controlled chunk " + std::to_string(n + i);
            word.speaker = "You";
            word.stream = "mic";
            liveWords.push_back(std::move(word));
        }
        reply({{"ok", true}});
        return;
    }
    case ControlAction::testCancelStage: {
        const auto stage = command.text("stage");
        // Only the three stage names are accepted, which is what allows `phaseNamed`'s result to
        // be dereferenced below.
        if (!controlTest() || phase() != Phase::listening ||
            !(stage == "starting" || stage == "finishing" || stage == "naming")) {
            refuse("Controlled test stage unavailable.");
            return;
        }
        // The live words are copied into the final words before the forced phase, so the later
        // stages have a transcript to work with.
        words = liveWords;
        setPhase(*phaseNamed(*stage));
        reply({{"ok", true}, {"phase", std::string(phaseText(phase()))}});
        return;
    }
    case ControlAction::start:
        startFromHost(command, reply);
        return;
    case ControlAction::stop:
        // Outside a live capture nothing is toggled, but the reply is still "ok" with the current
        // phase.
        if (phases::captureLive(phase())) toggle(std::nullopt, false, std::nullopt, std::nullopt);
        reply({{"ok", true}, {"phase", std::string(phaseText(phase()))}, {"sessionId", sessionId}});
        return;
    case ControlAction::screenshot: {
        const bool previewOpen = screenshots && (screenshots->preview || screenshots->capturing);
        // A count above 99 means the 100-image limit is reached. A preview that is open, or a
        // capture that is still running, also refuses.
        if (phase() != Phase::listening || screenshotCount > 99 || previewOpen) {
            refuse("Screenshot unavailable. Finish the preview or check the 100-image limit.");
            return;
        }
        takeScreenshot();
        // In control-test runs the screenshot is reported as needing no review.
        reply({{"ok", true}, {"reviewRequired", !controlTest()}});
        return;
    }
    case ControlAction::cancel:
        if (linkedTitle) {
            refuse("Meetings started through chat use Stop only.");
            return;
        }
        // Idle and "cancelling" are accepted along with the cancellable phases, and
        // `cancelMeeting` decides what happens. The reply reports the phase it leaves behind.
        if (phases::cancellable(phase()) || phase() == Phase::cancelling || phase() == Phase::idle) {
            cancelMeeting();
            reply({{"ok", true}, {"phase", std::string(phaseText(phase()))}, {"sessionId", sessionId}});
            return;
        }
        refuse("The transcript has already been submitted. Cancel cannot retract an agent task.");
        return;
    case ControlAction::context: {
        if (!phases::liveContextReadable(phase())) {
            refuse("Live context is available during capture and finishing.");
            return;
        }
        // The session is checked only when the caller names one; a request without a session id
        // reads whatever meeting is current.
        if (const auto session = command.text("sessionId"); session && *session != sessionId) {
            refuse("The meeting session changed. Reset the context cursor.");
            return;
        }
        const std::int64_t count = static_cast<std::int64_t>(liveWords.size());
        const std::int64_t cursor = command.integer("since").value_or(0);
        if (cursor < 0 || cursor > count) {
            refuse("Invalid meeting context cursor.");
            return;
        }
        // Pages hold at most 2000 words. With 4500 words, a cursor of 0 gives `nextCursor` 2000
        // and `hasMore` true, while a cursor of 4000 gives 4500 and false.
        const std::int64_t end = std::min(count, cursor + 2000);
        nlohmann::json page;
        try {
            const std::vector<TranscriptWord> slice(liveWords.begin() + cursor, liveWords.begin() + end);
            // Encoding the page through a dump and parse puts any encoding failure inside this
            // `try`, where it becomes a refusal instead of a partial reply.
            page = nlohmann::json::parse(toJson(slice).dump());
        } catch (const std::exception&) {
            refuse("Context could not be encoded.");
            return;
        }
        reply({{"ok", true},
               {"sessionId", sessionId},
               {"nextCursor", end},
               {"hasMore", end < count},
               {"provisionalSpeakers", true},
               {"words", std::move(page)},
               {"warnings", warnings}});
        return;
    }
    case ControlAction::status: {
        const bool listeningTap = shortcutListening();
        reply({{"ok", true},
               {"phase", std::string(phaseText(phase()))},
               {"sessionId", sessionId},
               {"application", targetName},
               {"liveWordCount", static_cast<std::int64_t>(liveWords.size())},
               {"canCancel", !linkedTitle && phases::reportedCancellable(phase())},
               {"screenshotCount", screenshotCount},
               {"inputMonitoringGranted",
                shortcutPlatform.inputMonitoringGranted && shortcutPlatform.inputMonitoringGranted()},
               {"shortcutListening", listeningTap},
               {"shortcutState", shortcutAccess ? std::string(shortcutAccess->rawValue()) : std::string("disabledForTest")},
               {"shortcut", std::string(shortcut.rawValue())}});
        return;
    }
    }
}

namespace {

// Why a meeting cannot start now and what would let it: the host (or a person typing for it) learns what the
// recorder waits for.
std::string startRefusal(Phase phase, const SpeechProcessor* speech) {
    // Every refusal starts with the same base sentence and adds the reason for the current phase.
    // In idle or complete the reason given is recap capacity, since that is the other condition
    // `startFromHost` checks.
    std::string text = "A meeting is already active or models are not ready.";
    switch (phase) {
        case Phase::loading: return text + " The speech models are still loading: wait for \"ready\".";
        case Phase::blocked:
            return text + " The speech models did not load, so no meeting can start." +
                   (speech ? " " + speech->missingModelsAdvice() : std::string());
        case Phase::generating:
        case Phase::awaitingNote:
        case Phase::handoffError:
            return text + " The last meeting's transcript waits for the host's \"recap-queued\" or \"complete\".";
        case Phase::updating: return text + " An update is being prepared.";
        case Phase::idle:
        case Phase::complete:
            return text + " The host reported no recap capacity; a \"recap-capacity\" with \"available\": true "
                          "lets meetings start again.";
        default: return text + " A meeting is running (phase \"" + std::string(phaseText(phase)) + "\"): stop it first.";
    }
}

}  // namespace

void AppController::startFromHost(const host::Command& command, const std::function<void(nlohmann::json)>& reply) {
    auto refuse = [&](const std::string& error) { reply({{"ok", false}, {"error", error}}); };
    // Phase and recap capacity are checked before the command's fields are read, so a start is
    // refused for the phase even when its fields are also wrong.
    if (!phases::canStart(phase()) || !recapCapacityAvailable) {
        refuse(startRefusal(phase(), speech.get()));
        return;
    }
    const bool microphoneOnly = command.boolean("microphoneOnly").value_or(false);
    const auto app = command.text("app");
    // Exactly one source is required. An application with `microphoneOnly` true, or neither of
    // them, is refused; "app" with `microphoneOnly` absent or false passes.
    if (app.has_value() == microphoneOnly) {
        refuse("Choose an application or microphone-only capture.");
        return;
    }
    const auto threadTitle = command.text("threadTitle");
    if (!threadTitle) {
        refuse("Choose an application or microphone-only capture.");
        return;
    }
    std::optional<platform::desktop::RunningApplication> target;
    if (app) {
        // A custom list from the surroundings is used alone. The default joins the desktop's
        // windowed applications with `audioApplications`, the sound server's last answer, which
        // may be stale until the next refresh.
        auto running = surroundings.runningApplications ? surroundings.runningApplications() : desktopApplications();
        if (!surroundings.runningApplications)
            running.insert(running.end(), audioApplications.begin(), audioApplications.end());
        const auto found = std::find_if(running.begin(), running.end(),
                                        [&](const auto& candidate) { return candidate.bundleIdentifier == app; });
        if (found == running.end()) {
            refuse("The requested meeting application is not running.");
            return;
        }
        target = *found;
    }
    if (const auto project = command.text("projectId")) {
        // An unknown project refuses before `toggle`, so no meeting starts with the wrong
        // glossary; a missing overlay also counts as unknown.
        if (!overlay || !overlay->selectProject(*project)) {
            refuse("Unknown project glossary.");
            return;
        }
    }
    toggle(target, microphoneOnly, threadTitle, command.text("desktopClient"));
    // The reply reflects the state after `toggle`, including the target name it recorded.
    reply({{"ok", true}, {"phase", std::string(phaseText(phase()))}, {"sessionId", sessionId}, {"application", targetName}});
}

}  // namespace corvane
