// The overlay's settings view: window settings and dark mode, the shortcut notice, the permission rows, the update
// line, the microphone preference, the transcription model and the page layout of the four tabs.

#include <QCheckBox>
#include <QComboBox>
#include <QTabBar>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/common/Widgets.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/Symbols.hpp"
#include "Platform/system/Env.hpp"

namespace corvane {
namespace {


// The status colour for an allowed permission or a current version, lighter on dark backgrounds
// and darker on light ones.
Color green(bool dark) { return dark ? Color{0.43, 0.85, 0.55, 1} : Color{0.12, 0.45, 0.23, 1}; }
// The status colour for any permission other than "Allowed" and for an update error.
Color amber(bool dark) { return dark ? Color{1.0, 0.72, 0.35, 1} : Color{0.57, 0.35, 0.06, 1}; }

constexpr int permissionsTab = 1;
constexpr int updatesTab = 2;

}  // namespace

// Portable mode holds only when the variable is exactly "1"; an unset variable or any other value
// means not portable.
bool Overlay::portable() const { return platform::env::get("CORVANE_PORTABLE") == std::optional<std::string>("1"); }

// Out-of-range indices read as false. A stored boolean wins. Otherwise indices 0 and 1 default to
// true, and higher indices follow the stored "overlayCollapsed" boolean, or false when it is
// missing. For example, index 2 with nothing stored and overlayCollapsed true reads as true.
bool Overlay::windowSettingValue(int index) const {
    if (index < 0 || index >= static_cast<int>(windowSettingKeys.size())) return false;
    // A stored value of another type reads as absent.
    if (const auto stored = defaults().value(windowSettingKeys[static_cast<std::size_t>(index)]);
        stored && std::holds_alternative<bool>(*stored)) {
        return std::get<bool>(*stored);
    }
    if (index < 2) return true;
    const auto collapsed = defaults().value("overlayCollapsed");
    return collapsed && std::holds_alternative<bool>(*collapsed) && std::get<bool>(*collapsed);
}

void Overlay::windowSettingChanged(int index) {
    if (index < 0 || index >= static_cast<int>(windowSettingToggles.size())) return;
    // The toggle's new state is stored first, so the re-reads below see it.
    defaults().setBoolean(windowSettingKeys[static_cast<std::size_t>(index)],
                          windowSettingToggles[static_cast<std::size_t>(index)]->isChecked());
    // Index 0 chooses the floating or normal level and index 1 adds joining all spaces, while
    // full-screen auxiliary is always kept. The other toggles are only stored here.
    panel->setLevel(windowSettingValue(0) ? platform::desktop::OverlayPanel::floatingLevel
                                          : platform::desktop::OverlayPanel::normalLevel);
    panel->setCollectionBehavior(platform::desktop::OverlayPanel::fullScreenAuxiliary |
                                 (windowSettingValue(1) ? platform::desktop::OverlayPanel::canJoinAllSpaces : 0U));
}

void Overlay::appearanceChanged() {
    const bool dark = darkModeToggle->isChecked();
    // The style is switched before layout so that the colours read during the relayout are the new
    // mode's.
    CorvaneStyle::setDark(dark);
    defaults().setBoolean("darkMode", dark);
    layout(true);
}

void Overlay::setShortcutAccess(ShortcutAccess access) {
    // Only permissionRequired sets this flag; the listenerUnavailable case leaves it false.
    needsInputPermission = access == ShortcutAccess::permissionRequired;
    std::string notice;
    std::string tooltip;
    switch (access.value) {
        // Listening leaves both strings empty, which clears any earlier notice and tooltip,
        // including text appended by showOpenByHand.
        case ShortcutAccess::listening:
            break;
        case ShortcutAccess::permissionRequired:
            notice = "The shortcut needs the X server's key events.";
            tooltip = "The X server does not let this copy listen to keys: it lacks the RECORD extension, or this is "
                      "a Wayland session, where only X11 windows are heard. Enable RECORD or log in to an X11 "
                      "session, then reopen Corvane. Start / Stop still works.";
            break;
        case ShortcutAccess::listenerUnavailable:
            notice = "Shortcut unavailable. Retrying…";
            tooltip = "The X server offers key events, but the shortcut listener is unavailable. Retrying "
                      "automatically. Start / Stop still works.";
            break;
    }
    shortcutNotice->setText(qs(notice));
    shortcutNotice->setToolTip(qs(tooltip));
    permissionSettings->setToolTip(qs(tooltip));
    layout(true);
}

void Overlay::showOpenByHand(const std::string& what) {
    std::string notice = shortcutNotice->text().toStdString();
    const std::string added = what + ".";
    // When the notice already ends with "X.", the call returns early, so repeated calls for the
    // same item append it only once. An empty notice becomes "X.", and others get " X." appended.
    if (notice.size() >= added.size() && notice.compare(notice.size() - added.size(), added.size(), added) == 0) return;
    notice += (notice.empty() ? "" : " ") + added;
    shortcutNotice->setText(qs(notice));
    layout(true);
}

void Overlay::setPermissions(const std::vector<std::string>& values) {
    // Exactly three values are required because layoutSettings reads indices 0 to 2. An unchanged
    // list causes no relayout.
    if (values.size() != 3 || values == permissionValues) return;
    permissionValues = values;
    // A relayout happens only when the permissions page is visible; otherwise the values are drawn
    // the next time that tab is laid out.
    if (optionsVisible && settingsTabs->currentIndex() == permissionsTab) layout(true);
}

void Overlay::settingsTabChanged() {
    layout(true);
    // Each switch to a visible permissions tab asks for fresh permission states.
    if (optionsVisible && settingsTabs->currentIndex() == permissionsTab) onPermissionsRefresh();
}

void Overlay::managePermission(int index) { onManagePermission(index); }

void Overlay::setUpdateStatus(const std::string& newState, const std::string& message,
                              const std::optional<std::string>& detail) {
    updateState = newState;
    updateStatus->setText(qs(message));
    updateStatus->setToolTip(detail ? qs(*detail) : QString());
    // While checking or installing, both the button and the channel picker are disabled, so no
    // second request or channel switch can start.
    const bool busy = newState == "checking" || newState == "installing";
    updateCheck->setEnabled(!busy);
    updateChannelPicker->setEnabled(!busy);
    if (newState == "checking") {
        updateCheck->setTitle("Checking…");
    } else if (newState == "installing") {
        updateCheck->setTitle("Installing…");
    } else if (newState == "available") {
        // This title matches checkForUpdates, which installs instead of checking when the state is
        // "available".
        updateCheck->setTitle("Install update");
    } else {
        updateCheck->setTitle("Check for updates");
    }
    if (optionsVisible && settingsTabs->currentIndex() == updatesTab) layout(true);
}

void Overlay::checkForUpdates() {
    if (updateState == "available") {
        onUpdateInstall();
        return;
    }
    // In portable mode no "checking" state is shown, but the check is still requested.
    if (!portable()) setUpdateStatus("checking", "Checking…", std::nullopt);
    onUpdateCheck();
}

// A new channel makes any earlier result stale, so the status returns to idle and the button to
// "Check for updates".
void Overlay::updateChannelChanged() { setUpdateStatus("idle", "Check for a new version", std::nullopt); }

void Overlay::microphoneChanged() {
    if (projectLocked) return;
    const QVariant data = microphonePicker->currentData();
    // An invalid or empty item value clears the stored uid.
    if (data.isValid() && !data.toString().isEmpty()) {
        const std::string uid = data.toString().toStdString();
        microphonePreference.uid = uid;
        for (const MicrophoneDevice& device : microphoneSnapshot.devices) {
            // The name is copied from the matching device in the snapshot; with no match the
            // previously stored name stays.
            if (device.uid == uid) microphonePreference.name = device.name;
        }
    } else {
        microphonePreference.uid.reset();
    }
    microphonePreference.save(defaults());
    // The preference is saved before the picker is rebuilt from it.
    rebuildMicrophonePicker();
    microphoneStatus = idleMicrophoneStatus();
    layout(true);
}

TranscriptionMode Overlay::selectedTranscriptionMode() const {
    // Only index 1 maps to frontier; any other index, including -1 for no selection, gives
    // standard.
    return transcriptionPicker->currentIndex() == 1 ? TranscriptionMode::frontier : TranscriptionMode::standard;
}

void Overlay::setTranscriptionMode(TranscriptionMode mode, bool busy, const std::optional<std::string>& message) {
    activeTranscriptionMode = mode;
    transcriptionBusy = busy;
    transcriptionMessage = message;
    transcriptionPicker->setCurrentIndex(mode == TranscriptionMode::frontier ? 1 : 0);
    layout(true);
}

void Overlay::transcriptionSelectionChanged() {
    // Clearing the message makes the hint fall back to the selected model's description.
    transcriptionMessage.reset();
    layout(true);
}

void Overlay::applyTranscriptionMode() {
    // No switch starts during a locked project or while a model is loading.
    if (projectLocked || transcriptionBusy) return;
    onTranscriptionMode(selectedTranscriptionMode());
}

// Lays out the settings view and returns the content height. Every direct child is hidden first,
// and each branch then shows only what its tab needs. y tracks the top of the next row and runs
// into the shared footer.
double Overlay::layoutSettings() {
    const bool dark = CorvaneStyle::dark();
    const Color ink = CorvaneStyle::ink();
    const Color muted = CorvaneStyle::muted();
    const QList<QWidget*> all = surface->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* v : all) v->hide();
    // settingsDescription is not re-shown here; it appears only on the general tab when the
    // project is locked.
    for (QWidget* v : std::initializer_list<QWidget*>{appTitle, back, settingsTitle, settingsTabs, separator}) v->show();
    setTextColor(*settingsTitle, ink);
    setTextColor(*settingsDescription, muted);
    setFrame(*back, {18, 16, 66, 28});
    setFrame(*appTitle, {174, 14, 148, 30});
    setFrame(*settingsTitle, {18, 62, 304, 28});
    setFrame(*settingsTabs, {18, 104, 304, 28});
    double y = 150;
    const int tab = settingsTabs->currentIndex();
    const auto showAt = [](QWidget* v, platform::desktop::Rect frame) {
        v->show();
        setFrame(*v, frame);
    };

    if (tab == permissionsTab) {
        // The three rows are 58 apart at y 150, 208 and 266, leaving y at 324 and then 328 after
        // the extra 4.
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string& value = permissionValues[i];
            setTextColor(*permissionLabels[i], ink);
            showAt(permissionLabels[i], {18, y, 214, 20});
            permissionStatuses[i]->setText(qs(value));
            setTextColor(*permissionStatuses[i], value == "Allowed" ? green(dark) : amber(dark));
            showAt(permissionStatuses[i], {18, y + 21, 214, 18});
            // "Allow…" appears only for "Not requested", and "Manage" for every other status.
            permissionButtons[i]->setTitle(value == "Not requested" ? "Allow…" : "Manage");
            CorvaneStyle::button(*permissionButtons[i], false);
            showAt(permissionButtons[i], {246, y + 5, 76, 30});
            y += 58;
        }
        y += 4;
    } else if (tab == updatesTab) {
        // Without the channel picker the status starts at 150; with it the status moves down to
        // 190.
        if (!portable()) {
            showAt(updateChannelPicker, {18, 150, 304, 28});
            y = 190;
        }
        setTextColor(*updateStatus, updateState == "error" ? amber(dark) : updateState == "current" ? green(dark) : ink);
        showAt(updateStatus, {18, y, 304, 20});
        CorvaneStyle::button(*updateCheck, false);
        showAt(updateCheck, {18, y + 32, 304, 30});
        CorvaneStyle::button(*logs, false);
        showAt(logs, {18, y + 74, 304, 30});
        // With the picker, status, button and logs sit at 190, 222 and 264, and y ends at 310.
        y += 120;
    } else if (tab == 3) {
        microphonePreferenceLabel->setFont(CorvaneStyle::font(12, FontWeight::medium));
        setTextColor(*microphonePreferenceLabel, ink);
        showAt(microphonePreferenceLabel, {18, 150, 304, 20});
        microphonePicker->setEnabled(!projectLocked);
        showAt(microphonePicker, {18, 178, 304, 28});
        setTextColor(*microphoneHint, muted);
        showAt(microphoneHint, {18, 218, 304, 92});
        transcriptionLabel->setFont(CorvaneStyle::font(12, FontWeight::medium));
        setTextColor(*transcriptionLabel, ink);
        showAt(transcriptionLabel, {18, 326, 304, 20});
        const TranscriptionMode selected = selectedTranscriptionMode();
        transcriptionPicker->setEnabled(!projectLocked && !transcriptionBusy);
        showAt(transcriptionPicker, {18, 352, 304, 28});
        std::string hint;
        if (transcriptionMessage) {
            hint = *transcriptionMessage;
        } else if (selected == TranscriptionMode::standard) {
            hint = "Parakeet v3. The default for German and English meetings. Choose before you start.";
        } else {
            hint = "Fresh out the lab.\nExperimental Canary v2. More memory and processing; accuracy may vary. About "
                   "573 MB to download. Changed words have approximate timing.";
        }
        transcriptionHint->setText(qs(hint));
        setTextColor(*transcriptionHint, muted);
        showAt(transcriptionHint, {18, 388, 304, 84});
        // The apply button is enabled only when not locked, not loading, and the picked model
        // differs from the active one.
        transcriptionApply->setEnabled(!projectLocked && !transcriptionBusy && selected != activeTranscriptionMode);
        if (transcriptionBusy) {
            transcriptionApply->setTitle("Loading model…");
        } else if (selected == activeTranscriptionMode) {
            transcriptionApply->setTitle("Active");
        } else {
            transcriptionApply->setTitle(selected == TranscriptionMode::frontier ? "Download & enable Frontier"
                                                                                 : "Use Standard");
        }
        CorvaneStyle::button(*transcriptionApply, false);
        showAt(transcriptionApply, {18, 480, 304, 30});
        // This tab uses fixed positions, so y is set to just below the apply button.
        y = 522;
    } else {
        // The general tab (index 0 or any index not handled above) lists dark mode followed by the
        // first three window settings.
        std::vector<std::pair<QLabel*, QCheckBox*>> rows{{darkModeLabel, darkModeToggle}};
        for (std::size_t i = 0; i < 3; ++i) rows.emplace_back(windowSettingLabels[i], windowSettingToggles[i]);
        for (auto [label, toggle] : rows) {
            label->setFont(CorvaneStyle::font(12));
            setTextColor(*label, ink);
            showAt(label, {18, y, 230, 20});
            const QSize fit = toggle->sizeHint();
            // Each toggle is right-aligned to x 322 and centred in its 20-point row. The four rows
            // start at 150, 182, 214 and 246, leaving y at 278.
            showAt(toggle, {322.0 - fit.width(), y + (20.0 - fit.height()) / 2, static_cast<double>(fit.width()),
                            static_cast<double>(fit.height())});
            y += 32;
        }
        double top = y + 8;
        if (projectLocked) {
            settingsDescription->setText(QStringLiteral("Shortcut and glossary are locked during meetings."));
            showAt(settingsDescription, {18, y + 8, 304, 18});
            // The lock notice pushes the shortcut block down by 26, from 286 to 312 when starting
            // at 278.
            top = y + 34;
        }
        shortcutLabel->setFont(CorvaneStyle::font(11, FontWeight::medium));
        showAt(shortcutLabel, {18, top, 304, 18});
        showAt(shortcutPicker, {18, top + 22, 304, 26});
        keypadHint->setFont(CorvaneStyle::font(11));
        showAt(keypadHint, {18, top + 52, 304, 17});
        projectLabel->setFont(CorvaneStyle::font(11, FontWeight::medium));
        showAt(projectLabel, {18, top + 80, 304, 18});
        showAt(projects, {18, top + 102, 234, 26});
        CorvaneStyle::button(*glossary, false);
        showAt(glossary, {262, top + 102, 60, 26});
        y = top + 144;
    }

    // The setup button appears only in portable mode and only on the general tab.
    if (portable() && tab != permissionsTab && tab != updatesTab && tab != 3) {
        setupAgain->setEnabled(!listening && !projectLocked);
        CorvaneStyle::button(*setupAgain, false);
        showAt(setupAgain, {18, y, 304, 30});
        y += 42;
    }
    showAt(separator, {18, y, 304, 1});
    y += 17;

    // While listening, the footer shows the recording state, target, microphone and main button in
    // place of quit.
    if (listening) {
        showAt(indicator, {20, y + 7, 6, 6});
        state->setFont(CorvaneStyle::font(12, FontWeight::medium));
        showAt(state, {32, y, 190, 20});
        elapsed->setFont(CorvaneStyle::monospacedDigitFont(14, FontWeight::medium));
        elapsed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        showAt(elapsed, {222, y - 1, 100, 22});
        showAt(appIcon, {20, y + 31, 14, 14});
        target->setFont(CorvaneStyle::font(11));
        showAt(target, {40, y + 28, 282, 20});
        y += 52;
        showAt(micIcon, {20, y + 3, 14, 14});
        mic->setFont(CorvaneStyle::font(11));
        showAt(mic, {40, y, 282, 20});
        showAt(button, {18, y + 32, 304, 36});
        double h = y + 78;
        // Cancel is offered only when cancelling is allowed and the overlay is not linked, adding
        // 40 to the height.
        if (allowsCancel && !linked) {
            showAt(cancel, {18, h, 304, 30});
            h += 40;
        }
        return h + 8;
    }
    showAt(quit, {18, y, 304, 30});
    // When not listening only quit is shown, so the height is its top plus 48.
    return y + 48;
}

}  // namespace corvane
