// The meeting's life in the controller: the phase and its change handler, and the sleep-prevention activity.
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/ListeningActivity.hpp"
#include "Platform/desktop/PowerAssertions.hpp"

namespace corvane {

namespace phases {
bool canStart(const std::string& p) { return p == "idle" || p == "complete"; }
bool captureLive(const std::string& p) { return p == "starting" || p == "listening"; }
bool cancellable(const std::string& p) {
    return p == "starting" || p == "listening" || p == "finishing" || p == "naming" || p == "awaiting-note" ||
           p == "handoff-error";
}
bool screenshotsAllowed(const std::string& p) { return p == "listening"; }
bool namesSubmittable(const std::string& p) { return p == "naming"; }
bool liveContextReadable(const std::string& p) { return p == "starting" || p == "listening" || p == "finishing"; }
bool reportedCancellable(const std::string& p) {
    return p == "listening" || p == "starting" || p == "naming" || p == "finishing";
}
}  // namespace phases

ListeningActivity::ListeningActivity(std::shared_ptr<platform::desktop::AwakeServices> services)
    : services_(std::move(services)) {}

ListeningActivity::~ListeningActivity() { end(); }

void ListeningActivity::update(const std::string& phase) {
    if (!phases::captureLive(phase)) {
        end();
        return;
    }
    if (token) return;  // begun earlier in this meeting; nothing is begun twice
    token = Token{services_ ? services_->inhibitIdle(kReason) : std::nullopt};
    activityHold = platform::desktop::power::beginActivity(
        platform::desktop::power::userInitiated | platform::desktop::power::idleDisplaySleepDisabled, kReason);
    assertionHold = platform::desktop::power::createAssertion(platform::desktop::power::preventSystemSleep, kReason);
    if (!services_) return;
    // A refused inhibitor is not retried while the token stays set.
    const int descriptor = services_->inhibitSleep(kReason);
    if (descriptor >= 0) systemSleep = descriptor;
}

void ListeningActivity::end() {
    if (systemSleep >= 0) {
        if (services_) services_->releaseSleep(systemSleep);
        systemSleep = -1;
    }
    if (token) {
        if (token->cookie && services_) services_->uninhibitIdle(*token->cookie);
        token.reset();
    }
    assertionHold.reset();
    activityHold.reset();
}

void AppController::setPhase(std::string next) {
    phase = std::move(next);
    phaseChanged();
}

void AppController::phaseChanged() {
    if (listeningActivity) listeningActivity->update(phase);
    if (overlay) {
        overlay->allowsCancel = !linkedTitle && phases::cancellable(phase);
        overlay->layout(true);
    }
}

void AppController::endActivity() {
    if (listeningActivity) listeningActivity->end();
    listeningStarted.reset();
}

}  // namespace corvane
