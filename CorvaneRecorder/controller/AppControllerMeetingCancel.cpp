// The ends of a meeting other than a normal stop: cancelling, a capture failure while capture runs and a capture
// that could not start; and the warnings list. Main thread only.
#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/controller/MeetingRun.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"

namespace corvane {

// Does nothing for a meeting started from a chat or in a phase that cannot be cancelled. Otherwise
// it marks the meeting as discarded and stopping, so whichever path ends the capture calls
// completeCancellation instead of naming speakers or reporting a failure. Those paths are the
// capture task in toggle, finished, and meetingStartFailed. With no capture it completes at once.
void AppController::cancelMeeting() {
    if (linkedTitle) return;  // a meeting started from a chat can only be stopped
    if (!phases::cancellable(phase())) return;
    if (screenshots) {
        screenshots->dismiss();
        screenshots->windowID.reset();
    }
    discardRequested = true;
    stopping = true;
    setPhase(Phase::cancelling);
    words.clear();
    liveWords.clear();
    if (overlay) overlay->dismissSpeakerNames();
    showMeetingState(*this, "Cancelling meeting…", "Discarding audio and transcript. No recap will be created.",
                     std::nullopt, false);
    if (capture) {
        // Clearing the buffers, not sealing them, drops buffered audio so none of it is
        // transcribed into words that would then be thrown away.
        capture->mic->clear();
        capture->remote->clear();
        // Completes where the meeting notices it: the capture task while starting, else the worker's end.
        capture->stop();
        return;
    }
    completeCancellation();
}

// Puts back every per-meeting field that a start in toggle sets, so the next meeting begins from
// empty. It ends in idle with a "cancelled" event to the host, whichever path reached it.
void AppController::completeCancellation() {
    if (capture) {
        capture->mic->clear();
        capture->remote->clear();
    }
    capture.reset();
    worker.reset();  // not cancelled: it has ended or ends by itself
    endActivity();
    words.clear();
    liveWords.clear();
    warnings.clear();
    if (speech) speech->reset();
    targetName.clear();
    projectId.clear();
    sessionId.clear();
    linkedTitle.reset();
    desktopClient.reset();
    if (overlay) {
        overlay->lockProject(false);
        overlay->setDestination(std::nullopt, std::nullopt);
        overlay->tick(0);
    }
    setPhase(Phase::idle);
    showMeetingState(*this, "Meeting cancelled", "Audio and transcript discarded. No recap was created.",
                     std::string("Meeting app"), true);
    emit(host::events::cancelled());
}

// Ignored outside the live capture phases, so a failure reported after a stop or cancel changes
// nothing. Like a user stop, it seals the buffers rather than clearing them, so the meeting goes
// on to finishing. The text is kept as a warning.
void AppController::failCapture(const std::string& text) {
    if (!phases::captureLive(phase())) return;
    emit(host::events::captureDiagnostic("capture-stopped-after-error"));
    addWarning(text);
    stopping = true;
    setPhase(Phase::finishing);
    if (capture) {
        capture->mic->seal();
        capture->remote->seal();
        capture->stop();
    }
    showMeetingState(*this, "Capture stopped", text, std::nullopt, false);
}

// Exact-text duplicates are dropped by a linear scan: two identical failures leave one entry.
void AppController::addWarning(const std::string& text) {
    for (const std::string& warning : warnings)
        if (warning == text) return;
    warnings.push_back(text);
}

// The capture task calls this when the start threw. The stop's completion acts only while the
// controller exists and still holds this capture, because a later meeting may have replaced it.
void meetingStartFailed(AppController& c, const std::shared_ptr<Capture>& failed) {
    const std::weak_ptr<AppController> weak = c.weak_from_this();
    failed->stop([weak, failed] {
        auto self = weak.lock();
        if (!self || self->capture != failed) return;
        failed->mic->clear();
        failed->remote->clear();
        if (self->discardRequested) {
            self->completeCancellation();
            return;
        }
        emit(host::events::captureDiagnostic("capture-start-failed"));
        self->capture.reset();
        self->setPhase(Phase::idle);
        self->endActivity();
        if (self->overlay) self->overlay->lockProject(false);
        // stopping here means the user pressed stop while the capture was starting. That start
        // then reads as cancelled, not failed. A real failure shows the last warning, or a default
        // hint when there is none.
        if (self->stopping) {
            showMeetingState(*self, "Start cancelled", "No recap was created. Ready for another meeting.",
                             std::nullopt, true);
        } else {
            showMeetingState(*self, "Capture failed",
                             self->warnings.empty() ? std::string("Default microphone unavailable or permission "
                                                                  "denied. Check the sound server's input devices, "
                                                                  "then try again.")
                                                    : self->warnings.back(),
                             std::nullopt, true);
        }
    });
}

}  // namespace corvane
