// The interface checks and snapshot writers are not part of this build yet: each says so by throwing, so that
// "--ui-test" reports a failure instead of a pass it did not earn.

#include "CorvaneRecorder/Core.hpp"
#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/RecapDrawer.hpp"
#include "CorvaneRecorder/Screenshots.hpp"
#include "CorvaneRecorder/SetupWizard.hpp"

namespace corvane {

namespace {
// Every member below calls this with its qualified name, so the CorvaneError::unavailable message
// names the check that was asked for, e.g. "Overlay::checkRecapDrawer is not part of this build".
[[noreturn]] void missing(const char* name) {
    throw CorvaneError::unavailable(std::string(name) + " is not part of this build");
}
}  // namespace

// The arguments are ignored; the call throws before anything is drawn or written.
void Overlay::saveTestSnapshot(const std::filesystem::path&, bool, const std::string&) {
    missing("Overlay::saveTestSnapshot");
}
// Each Overlay check throws the same way, so a "--ui-test" run stops at the first one it calls.
void Overlay::checkDestinationControls() { missing("Overlay::checkDestinationControls"); }
void Overlay::checkCollapseGeometry() { missing("Overlay::checkCollapseGeometry"); }
void Overlay::checkMicrophoneFallback(const std::filesystem::path&) { missing("Overlay::checkMicrophoneFallback"); }
void Overlay::checkCompactHover(const std::filesystem::path&) { missing("Overlay::checkCompactHover"); }
void Overlay::checkSettingsPages(const std::filesystem::path&) { missing("Overlay::checkSettingsPages"); }
void Overlay::checkMicrophoneSettings(const std::filesystem::path&) { missing("Overlay::checkMicrophoneSettings"); }
void Overlay::checkTranscriptionSettings(const std::filesystem::path&) {
    missing("Overlay::checkTranscriptionSettings");
}
void Overlay::checkWindowPreferences() { missing("Overlay::checkWindowPreferences"); }
void Overlay::checkAppearanceControls() { missing("Overlay::checkAppearanceControls"); }
void Overlay::checkSettingsBackNavigation() { missing("Overlay::checkSettingsBackNavigation"); }
void Overlay::checkRecapDrawer() { missing("Overlay::checkRecapDrawer"); }
void Overlay::checkSpeakerWindowVisibility() { missing("Overlay::checkSpeakerWindowVisibility"); }
void Overlay::checkLinkedCaptureControls() { missing("Overlay::checkLinkedCaptureControls"); }

// The RecapDrawer checks fail like the Overlay ones.
void RecapDrawer::checkRetryControls() { missing("RecapDrawer::checkRetryControls"); }
void RecapDrawer::checkOpenControls() { missing("RecapDrawer::checkOpenControls"); }
void RecapDrawer::checkRemovalConfirmation(const std::filesystem::path&) {
    missing("RecapDrawer::checkRemovalConfirmation");
}

// The snapshot writers throw too, so no snapshot file is produced.
void SetupWizard::saveTestSnapshots(const std::filesystem::path&) { missing("SetupWizard::saveTestSnapshots"); }

void MeetingScreenshots::saveTestSnapshot(const std::filesystem::path&) {
    missing("MeetingScreenshots::saveTestSnapshot");
}

}  // namespace corvane
