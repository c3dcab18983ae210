// The snapshot savers of the screenshot review panel and the setup wizard.

#include <string>

#include <QCheckBox>
#include <QDialog>

#include "CorvaneRecorder/LaunchOptions.hpp"
#include "CorvaneRecorder/Screenshots.hpp"
#include "CorvaneRecorder/SetupWizard.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"

namespace corvane {

using uicheck::require;

void MeetingScreenshots::saveTestSnapshot(const std::filesystem::path& to) {
    // Only the check mode saves the review panel.
    require(LaunchOptions::current().uiTest);
    require(preview != nullptr);
    require(retain != nullptr && !retain->isChecked());
    uicheck::writeViewPng(*preview, to);
}

void SetupWizard::saveTestSnapshots(const std::filesystem::path& folder) {
    for (int n = 0; n < 4; ++n) {
        step = n;
        render();
        require(panel != nullptr && surface != nullptr);
        panel->repaint();
        uicheck::writeViewPng(*surface, folder / ("setup-" + std::to_string(n) + ".png"));
    }
}

}  // namespace corvane
