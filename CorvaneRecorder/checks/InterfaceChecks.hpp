#pragma once
// The interface checks and snapshot savers of the overlay, the recap drawer, the setup wizard and the screenshot
// review panel. They drive each window through its public fields and actions only, so the windows themselves carry
// no check code. Each throws CorvaneError when its check fails or its image cannot be made or written; those given a
// folder may write snapshot files into it. Main thread only.

#include <filesystem>
#include <string>

namespace corvane {

class MeetingScreenshots;
class Overlay;
class RecapDrawer;
class SetupWizard;

// The overlay.
/// A PNG image of the panel (of the speaker-naming panel with `naming`) at `file`; without `naming` the title must
/// read "Corvane" and the elapsed time `expectedElapsed` first.
void saveTestSnapshot(Overlay& o, const std::filesystem::path& file, bool naming, const std::string& expectedElapsed);
void checkDestinationControls(Overlay& o);
void checkCollapseGeometry(Overlay& o);
void checkMicrophoneFallback(Overlay& o, const std::filesystem::path& folder);
void checkCompactHover(Overlay& o, const std::filesystem::path& folder);
void checkSettingsPages(Overlay& o, const std::filesystem::path& folder);
void checkMicrophoneSettings(Overlay& o, const std::filesystem::path& folder);
void checkTranscriptionSettings(Overlay& o, const std::filesystem::path& folder);
void checkWindowPreferences(Overlay& o);
void checkAppearanceControls(Overlay& o);
void checkSettingsBackNavigation(Overlay& o);
void checkRecapDrawer(Overlay& o);
void checkSpeakerWindowVisibility(Overlay& o);
void checkLinkedCaptureControls(Overlay& o);

// The recap drawer.
void checkRetryControls(RecapDrawer& drawer);
void checkOpenControls(RecapDrawer& drawer);
/// Writes its image into `folder`.
void checkRemovalConfirmation(RecapDrawer& drawer, const std::filesystem::path& folder);

// The setup wizard and the screenshot review.
/// PNG images of the wizard's steps in `folder`.
void saveTestSnapshots(SetupWizard& wizard, const std::filesystem::path& folder);
/// A PNG image of the open review panel at `file`; fails when none is open.
void saveTestSnapshot(MeetingScreenshots& screenshots, const std::filesystem::path& file);

}  // namespace corvane
