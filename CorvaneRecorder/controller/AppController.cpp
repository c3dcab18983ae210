#include "CorvaneRecorder/controller/AppController.hpp"

#include <unistd.h>

#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/host/HostPipe.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "Platform/desktop/ListeningActivity.hpp"
#include "Platform/text/Json.hpp"

namespace corvane {

bool quitsWithoutAskingIn(Phase phase) {
    return phase == Phase::idle || phase == Phase::complete || phase == Phase::blocked || phase == Phase::updating ||
           phase == Phase::loading;
}

bool quitNeedsConfirmation(Phase phase, std::int64_t pendingRecapCount) {
    return !quitsWithoutAskingIn(phase) || pendingRecapCount >= 1;
}

namespace {
MeetingShortcut savedShortcut(const Settings& settings) {
    const auto raw = settings.string("meetingShortcut");
    if (!raw) return MeetingShortcut::fnSpace;
    return MeetingShortcut::fromRawValue(*raw).value_or(MeetingShortcut::fnSpace);
}
}  // namespace

AppController::AppController(std::shared_ptr<Alerts> alerts, Settings& settings)
    : screenshots(std::make_shared<MeetingScreenshots>(makeX11ScreenCapture())),
      listeningActivity(std::make_shared<ListeningActivity>(platform::desktop::dbusAwakeServices())),
      shortcut(savedShortcut(settings)),
      alerts_(std::move(alerts)) {}

AppController::~AppController() = default;

void AppController::startInputReader() {
    const std::weak_ptr<AppController> weak = weak_from_this();
    inputTask = CommandReader::start(
        STDIN_FILENO,
        [weak](nlohmann::json&& decoded) {
            auto command = std::make_shared<const nlohmann::json>(std::move(decoded));
            // Wait for the handler: commands run one at a time, in the order of their lines.
            platform::desktop::postAndWait([weak, command] {
                if (auto controller = weak.lock()) controller->command(*command);
            });
        },
        [] {
            // An agreed termination is already ending the process with its own status.
            if (!platform::desktop::Application::isTerminating()) endProcessOnEndOfInput();
        });
}

platform::desktop::ApplicationDelegate::TerminateReply AppController::applicationShouldTerminate() {
    if (quitNeedsConfirmation(phase_, pendingRecapCount)) {
        const Alert question{
            "Quit and discard unsaved meeting data?",
            "Audio and the unsaved transcript cannot be recovered after quitting. Pending recaps may lose unsaved "
            "text. Submitted chat tasks may continue.",
            {"Keep open", "Quit"}};
        if (alerts_->show(question) == 0) return TerminateReply::cancel;
    }
    endActivity();
    // A value whose save gave up (another process held the settings file, the disk was full) still applies; quitting
    // is its last chance to reach the file.
    defaults().saveKeptValues();
    emit(host::events::exit());
    return TerminateReply::now;
}

}  // namespace corvane
