// The snapshot savers of the screenshot review panel and the setup wizard.

#include <string>

#include <QCheckBox>
#include <QDialog>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"

namespace corvane {

using uicheck::require;

// Writes the review panel's preview image to `to`, but only in check mode, with a preview present
// and the retain box unchecked.
void saveTestSnapshot(MeetingScreenshots& screenshots, const std::filesystem::path& to) {
    // Only the check mode saves the review panel.
    require(LaunchOptions::current().uiTest);
    require(screenshots.preview != nullptr);
    require(screenshots.retain != nullptr && !screenshots.retain->isChecked());
    uicheck::writeViewPng(*screenshots.preview, to);
}

void saveTestSnapshots(SetupWizard& wizard, const std::filesystem::path& folder) {
    // Renders steps 0 to 3 in turn, writing setup-0.png through setup-3.png; the wizard is left on
    // step 3.
    for (int n = 0; n < 4; ++n) {
        wizard.step = n;
        wizard.render();
        require(wizard.panel != nullptr && wizard.surface != nullptr);
        // Repainting at once makes the written image reflect the render that was just done.
        wizard.panel->repaint();
        uicheck::writeViewPng(*wizard.surface, folder / ("setup-" + std::to_string(n) + ".png"));
    }
}

}  // namespace corvane
