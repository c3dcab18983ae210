/*
 * Test doubles for the interface-test operations. Each operation calls record, which first runs
 * the optional `before` hook and then appends a UiCall holding a copy of the overlay's visible
 * state, read through the probe. The snapshot writers then check the title and the elapsed time
 * and grab the view to a PNG. The drawer, wizard and screenshot operations pass no overlay, so
 * they report the last overlay seen, and emitted events are appended to the same list.
 */
#include "tests/support/uidriver/RecordingUiOperations.hpp"

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"
#include "Platform/desktop/OverlayPanel.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

void savePng(QWidget* view, const fs::path& file) {
    // Both a missing view and a failed grab or save throw unavailable, so the calling check sees a
    // failure.
    if (!view) throw CorvaneError::unavailable("no view to snapshot for " + file.string());
    const QImage image = view->grab().toImage();
    if (image.isNull() || !image.save(QString::fromStdString(file.string()), "PNG"))
        throw CorvaneError::unavailable("cannot write " + file.string());
}

}  // namespace

void RecordingUiOperations::record(const std::string& name, Overlay* overlay, const fs::path& file, bool naming) {
    // A null overlay keeps the remembered one, so calls without one still report the last known
    // state.
    if (overlay) overlay_ = overlay;
    // The hook runs before the state is read, so its changes show in the record, and if it throws
    // nothing is appended.
    if (before) before(name, overlay_);
    UiCall call;
    call.name = name;
    // Only the file name is kept, so names() does not depend on the temporary folder.
    call.file = file.empty() ? std::string() : file.filename().string();
    call.naming = naming;
    // Until some call has passed an overlay, the state fields keep their defaults.
    if (Overlay* o = overlay_) {
        call.state = probe(*o).state()->text().toStdString();
        call.elapsed = probe(*o).elapsed()->text().toStdString();
        call.compact = probe(*o).compact();
        call.optionsVisible = probe(*o).optionsVisible();
        call.projectLocked = probe(*o).projectLocked();
        call.allowsCancel = probe(*o).allowsCancel();
        call.namePanelVisible = probe(*o).namePanel() && probe(*o).namePanel()->isVisible();
        // The row count is the number of ids the recap drawer currently holds.
        call.recapRows = probe(*o).recapDrawer()->ids.size();
    }
    // The theme is read even when no overlay is known.
    call.dark = CorvaneStyle::dark();
    calls.push_back(std::move(call));
}

UiTestOperations RecordingUiOperations::operations() {
    UiTestOperations o;
    o.saveSnapshot = [this](Overlay& overlay, const fs::path& file, bool naming, const std::string& expected) {
        // The call is recorded before the checks, so it appears in `calls` even when a check below
        // throws.
        record("snapshot", &overlay, file, naming);
        // Name-panel snapshots skip the title and elapsed-time checks and grab the name panel
        // instead of the main panel.
        if (naming) {
            savePng(probe(overlay).namePanel(), file);
            return;
        }
        if (probe(overlay).appTitle()->text() != QStringLiteral("Corvane"))
            throw CorvaneError::unavailable("the title reads " + probe(overlay).appTitle()->text().toStdString());
        if (probe(overlay).elapsed()->text().toStdString() != expected)
            throw CorvaneError::unavailable("the elapsed time reads " + probe(overlay).elapsed()->text().toStdString());
        savePng(probe(overlay).panel(), file);
    };
    // Each factory binds a string literal, so the captured pointer stays valid for the life of the
    // operations.
    const auto overlayCheck = [this](const char* name) {
        return [this, name](Overlay& overlay) { record(name, &overlay); };
    };
    const auto folderCheck = [this](const char* name) {
        return [this, name](Overlay& overlay, const fs::path&) { record(name, &overlay); };
    };
    o.checkDestinationControls = overlayCheck("checkDestinationControls");
    o.checkCollapseGeometry = overlayCheck("checkCollapseGeometry");
    o.checkMicrophoneFallback = folderCheck("checkMicrophoneFallback");
    o.checkCompactHover = folderCheck("checkCompactHover");
    o.checkSettingsPages = folderCheck("checkSettingsPages");
    o.checkMicrophoneSettings = folderCheck("checkMicrophoneSettings");
    o.checkTranscriptionSettings = folderCheck("checkTranscriptionSettings");
    o.checkWindowPreferences = overlayCheck("checkWindowPreferences");
    o.checkAppearanceControls = overlayCheck("checkAppearanceControls");
    o.checkSettingsBackNavigation = overlayCheck("checkSettingsBackNavigation");
    o.checkRecapDrawer = overlayCheck("checkRecapDrawer");
    o.checkSpeakerWindowVisibility = overlayCheck("checkSpeakerWindowVisibility");
    o.checkLinkedCaptureControls = overlayCheck("checkLinkedCaptureControls");
    // These operations receive no overlay, so record falls back to the remembered one.
    o.checkRetryControls = [this](RecapDrawer&) { record("checkRetryControls", nullptr); };
    o.checkOpenControls = [this](RecapDrawer&) { record("checkOpenControls", nullptr); };
    o.checkRemovalConfirmation = [this](RecapDrawer&, const fs::path&) { record("checkRemovalConfirmation", nullptr); };
    o.saveWizardSnapshots = [this](SetupWizard&, const fs::path&) { record("saveWizardSnapshots", nullptr); };
    o.saveScreenshotSnapshot = [this](MeetingScreenshots& screenshots, const fs::path& file) {
        // The file is recorded before the preview is checked, so the attempt is listed even when
        // no preview is open.
        record("saveScreenshotSnapshot", nullptr, file);
        if (!screenshots.preview) throw CorvaneError::unavailable("no review panel is open");
        savePng(screenshots.preview, file);
    };
    return o;
}

std::function<void(const nlohmann::json&)> RecordingUiOperations::emitter() {
    // Events carry only the name; the state fields stay at their defaults, and the remembered
    // overlay is not touched.
    return [this](const nlohmann::json& event) {
        UiCall call;
        call.name = "event " + event.dump();
        calls.push_back(std::move(call));
    };
}

std::vector<std::string> RecordingUiOperations::names() const {
    std::vector<std::string> out;
    // For example, a snapshot into "a.png" reads "snapshot a.png", and a call without a file is
    // just its name.
    for (const auto& call : calls) out.push_back(call.file.empty() ? call.name : call.name + " " + call.file);
    return out;
}

}  // namespace corvane::testing
