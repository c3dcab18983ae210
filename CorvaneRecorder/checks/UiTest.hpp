#pragma once
// The interface snapshot test ("--ui-test"): puts the overlay, its settings pages, the recap drawer, the
// speaker-naming panel, the setup wizard and the screenshot review panel through fixed example states on the main
// thread, runs the built-in checks of each and saves a PNG of every state below "<root>/logs/". It makes no
// controller, takes no lock and never enters the event loop. The first throw or failed comparison ends it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"

namespace corvane {

class MeetingScreenshots;
class RecapDrawer;
class ScreenCaptureService;
class Settings;
class SetupWizard;

/// The checks and snapshot writers the test calls, one callable each. `members()` gives the classes' own
/// operations; a test passes doubles.
struct UiTestOperations {
    using Folder = std::filesystem::path;

    std::function<void(Overlay&, const std::filesystem::path& file, bool naming, const std::string& expectedElapsed)>
        saveSnapshot;
    std::function<void(Overlay&)> checkDestinationControls;
    std::function<void(Overlay&)> checkCollapseGeometry;
    std::function<void(Overlay&, const Folder&)> checkMicrophoneFallback;
    std::function<void(Overlay&, const Folder&)> checkCompactHover;
    std::function<void(Overlay&, const Folder&)> checkSettingsPages;
    std::function<void(Overlay&, const Folder&)> checkMicrophoneSettings;
    std::function<void(Overlay&, const Folder&)> checkTranscriptionSettings;
    std::function<void(Overlay&)> checkWindowPreferences;
    std::function<void(Overlay&)> checkAppearanceControls;
    std::function<void(Overlay&)> checkSettingsBackNavigation;
    std::function<void(Overlay&)> checkRecapDrawer;
    std::function<void(Overlay&)> checkSpeakerWindowVisibility;
    std::function<void(Overlay&)> checkLinkedCaptureControls;
    std::function<void(RecapDrawer&)> checkRetryControls;
    std::function<void(RecapDrawer&)> checkOpenControls;
    std::function<void(RecapDrawer&, const Folder&)> checkRemovalConfirmation;
    std::function<void(SetupWizard&, const Folder&)> saveWizardSnapshots;
    std::function<void(MeetingScreenshots&, const std::filesystem::path& file)> saveScreenshotSnapshot;

    static UiTestOperations members();
};

struct UiTestEnvironment {
    /// The storage root; every file goes below "<root>/logs/", which must exist.
    std::filesystem::path root;
    /// The settings store of the overlay and of `CorvaneStyle`; null: the standard store.
    Settings* defaults = nullptr;
    /// The overlay's other surroundings (its `defaults` is replaced by the one above).
    OverlayEnvironment overlay;
    /// The process of the frontmost application, none when there is none. Default: the X11 desktop's.
    std::function<std::optional<std::int32_t>()> frontmostProcess;
    /// The screenshot panel's capture service (the controlled capture needs none).
    std::shared_ptr<ScreenCaptureService> screenCapture;
    /// Where the test's events go. Default: the host pipe (`emit`).
    std::function<void(const nlohmann::json&)> emit;
    UiTestOperations operations = UiTestOperations::members();
};

/// The example data of the test.
namespace uitest {
inline constexpr const char* targetName = "Synthetic meeting app";
inline constexpr double capsuleHeight = 128;
nlohmann::json exampleProject();
std::vector<nlohmann::json> exampleRecaps();
std::vector<TranscriptWord> namingWords();
/// The snapshot files of the sequence, in the order they are written.
const std::vector<std::string>& snapshotFiles();
}  // namespace uitest

/// Runs the whole test and writes its final "check" event; returns the exit status (0 passed, 1 failed).
/// Main thread, with the application object made.
int runUiTest(UiTestEnvironment environment);

}  // namespace corvane
