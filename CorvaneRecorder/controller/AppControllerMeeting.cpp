// The meeting's life in the controller: the phase and its change handler, and the sleep-prevention activity.
#include "CorvaneRecorder/controller/AppController.hpp"

#include <array>
#include <ostream>

#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/ListeningActivity.hpp"
#include "Platform/desktop/PowerAssertions.hpp"

namespace corvane {

namespace {
// A Phase's numeric value is its index here, so this order must match the enum's and hold one text
// per phase; phaseText and phaseNamed both rely on it.
constexpr std::array<std::string_view, 13> kPhaseTexts{"loading",   "blocked",   "idle",          "starting",
                                                       "listening", "finishing", "naming",        "generating",
                                                       "awaiting-note", "cancelling", "handoff-error", "complete",
                                                       "updating"};
}  // namespace

std::string_view phaseText(Phase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

// A linear search for an exact match; text that matches no entry gives nullopt.
std::optional<Phase> phaseNamed(std::string_view text) {
    for (std::size_t i = 0; i < kPhaseTexts.size(); ++i) {
        if (kPhaseTexts[i] == text) return static_cast<Phase>(i);
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Phase phase) { return out << phaseText(phase); }

namespace phases {
using P = Phase;
bool canStart(Phase p) { return p == P::idle || p == P::complete; }
bool captureLive(Phase p) { return p == P::starting || p == P::listening; }
bool cancellable(Phase p) {
    return p == P::starting || p == P::listening || p == P::finishing || p == P::naming || p == P::awaitingNote ||
           p == P::handoffError;
}
bool screenshotsAllowed(Phase p) { return p == P::listening; }
bool namesSubmittable(Phase p) { return p == P::naming; }
bool liveContextReadable(Phase p) { return p == P::starting || p == P::listening || p == P::finishing; }
// Unlike cancellable, this leaves out awaitingNote and handoffError.
bool reportedCancellable(Phase p) { return p == P::listening || p == P::starting || p == P::naming || p == P::finishing; }
}  // namespace phases

ListeningActivity::ListeningActivity(std::shared_ptr<platform::desktop::AwakeServices> services)
    : services_(std::move(services)) {}

ListeningActivity::~ListeningActivity() { end(); }

// Leaving the live phases releases everything held. While capture stays live, repeated calls begin
// nothing new.
void ListeningActivity::update(Phase phase) {
    if (!phases::captureLive(phase)) {
        end();
        return;
    }
    if (token) return;  // begun earlier in this meeting; nothing is begun twice
    // Without services, the token holds no cookie, yet it still marks the activity as begun.
    token = Token{services_ ? services_->inhibitIdle(kReason) : std::nullopt};
    activityHold = platform::desktop::power::beginActivity(
        platform::desktop::power::userInitiated | platform::desktop::power::idleDisplaySleepDisabled, kReason);
    assertionHold = platform::desktop::power::createAssertion(platform::desktop::power::preventSystemSleep, kReason);
    if (!services_) return;
    // A refused inhibitor is not retried while the token stays set.
    const int descriptor = services_->inhibitSleep(kReason);
    // A negative descriptor means refused, and systemSleep then stays at -1.
    if (descriptor >= 0) systemSleep = descriptor;
}

// Each hold is released and then cleared, so a second call finds nothing held and does nothing;
// the destructor relies on this.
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

// Every phase change goes through phaseChanged, which keeps the sleep activity and the cancel
// button in step with the phase.
void AppController::setPhase(Phase next) {
    phase_ = next;
    phaseChanged();
}

void AppController::phaseChanged() {
    if (listeningActivity) listeningActivity->update(phase_);
    if (overlay) {
        // Cancel stays off while linkedTitle is set, whatever the phase.
        overlay->setCancelAllowed(!linkedTitle && phases::cancellable(phase_));
        overlay->layout(true);
    }
}

void AppController::endActivity() {
    if (listeningActivity) listeningActivity->end();
    // Clearing listeningStarted turns off the tick's stall check until it is set again.
    listeningStarted.reset();
}

}  // namespace corvane
