// The controller's screenshot request: capture, review, and one "screenshot" event per added image.
#include <cmath>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Uuid.hpp"

namespace corvane {

namespace {
// The check in takeScreenshot refuses when the count exceeds the limit minus one: at 99 added
// images one more is allowed, at 100 it is refused.
constexpr std::int64_t screenshotLimit = 100;
constexpr const char* failureText =
    "Screenshot failed. Check that the X display can be read and that the selected meeting window still exists.";
}  // namespace

// Acts only while listening, and only when no preview is shown and no capture is running.
void AppController::takeScreenshot() {
    if (phase() != Phase::listening || !screenshots) return;
    if (screenshots->preview || screenshots->capturing) return;
    if (screenshotCount > screenshotLimit - 1) {
        if (overlay)
            overlay->setLiveStatus(std::to_string(screenshotLimit) +
                                   " screenshots have been added. The current meeting has reached its image limit.");
        return;
    }
    // The `!(seconds >= 0)` test also catches NaN, so a negative or undefined offset becomes 0.
    double seconds = platform::systemClock().monotonicSeconds() - screenshotEpoch;
    if (!(seconds >= 0)) seconds = 0;
    const std::string session = sessionId;
    const bool controlled = LaunchOptions::current().controlTest;
    std::weak_ptr<AppController> weak = weak_from_this();
    auto shots = screenshots;

    MeetingScreenshots::Captured captured;
    try {
        captured = shots->capture(screenshotTarget, controlled);
    } catch (const std::exception&) {
        if (overlay) overlay->setLiveStatus(failureText);
        return;
    }
    // The image is dropped if a different meeting began, or this one left listening, during the
    // capture call.
    if (sessionId != session || phase() != Phase::listening) return;

    const std::string source = captured.source;
    // The review calls this once per image added. It checks the meeting again, because this can
    // happen later. Only an emitted image counts toward the limit. The note is cut to
    // screenshotNoteLimit graphemes and the data is sent as base64.
    auto add = [weak, session, seconds, source](const QByteArray& data, const std::string& note, bool retain) {
        auto self = weak.lock();
        if (!self || self->sessionId != session || self->phase() != Phase::listening) return;
        self->screenshotCount += 1;
        host::events::Screenshot fields;
        fields.data = data.toBase64().toStdString();
        fields.id = platform::makeUuidString();
        fields.note = firstGraphemes(note, screenshotNoteLimit);
        fields.retain = retain;
        fields.seconds = seconds;
        fields.sessionId = session;
        fields.source = source;
        emit(host::events::screenshot(fields));
    };
    // In the control test no review is shown: the image is sent once, with a fixed note and not
    // retained.
    if (controlled) {
        add(captured.data, "Synthetic field check", false);
        return;
    }
    shots->review(captured.data, captured.source, seconds, linkedTitle.has_value(), add);
}

}  // namespace corvane
