// The overlay's state setters: the state line and the flags derived from it, the timer, the live and microphone
// status lines, the microphone picker, the chat-linked destination, the shortcut badge, the project picker and the
// recaps button.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include <QComboBox>
#include <QDialog>
#include <QTabBar>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/common/Widgets.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/text/Unicode.hpp"

namespace corvane {
namespace {

std::string text(const QLabel* label) { return label->text().toStdString(); }

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

platform::desktop::ShortcutBadge::Contents badgeContents(MeetingShortcut shortcut) {
    platform::desktop::ShortcutBadge::Contents c;
    c.accessibilityLabel = std::string(shortcut.title());
    switch (shortcut.value) {
        case MeetingShortcut::fnSpace:
            c.globe = false;
            c.text = "Fn+Space";
            break;
        case MeetingShortcut::controlOptionM:
            c.globe = false;
            c.text = "Ctrl+Alt+M";
            break;
        case MeetingShortcut::controlOptionR:
            c.globe = false;
            c.text = "Ctrl+Alt+R";
            break;
        case MeetingShortcut::keypadOnly:
            c.globe = false;
            c.text = "Keypad +";
            break;
    }
    return c;
}

/// A picker's row; 0 when nothing is picked.
std::size_t pickerIndex(const QComboBox* picker) {
    const int index = picker != nullptr ? picker->currentIndex() : -1;
    return index < 0 ? 0 : static_cast<std::size_t>(index);
}

}  // namespace

// Sets the listening flag from the start of the state text. It then rewrites the microphone status
// and the remote line in a fixed order, so later rules win: "Starting" resets them, detail phrases
// refine them while listening, not listening resets them, and "Synthetic" overrides everything.
// After that it computes warning, detail visibility and compactness, lays out, and brings the
// panel forward.
void Overlay::update(const std::string& stateText, const std::optional<std::string>& detailText,
                     const std::optional<std::string>& targetText, bool canToggle, bool retryOffered,
                     bool openOffered) {
    state->setText(qs(stateText));
    // A "Synthetic meeting" counts as listening, so the detail phrases below still apply until the
    // Synthetic override further down replaces their results.
    listening = stateText.starts_with("Listening") || stateText.starts_with("Starting") ||
                stateText.starts_with("Synthetic meeting");
    // A missing target keeps the previous target text, and the not-listening branch below still
    // compares against it.
    if (targetText) {
        target->setText(qs(*targetText));
        target->setToolTip(qs(*targetText));
    }
    // A missing detail also keeps the old label text; the warning and showDetail checks below read
    // the label, not this argument.
    if (detailText) detail->setText(qs(*detailText));
    if (stateText.starts_with("Starting")) {
        // Forgetting the active microphone means a later "Microphone active" detail shows
        // "Connecting microphone" until setMicrophoneStatus names a device.
        activeMicrophoneStatus.reset();
        microphoneStatus = "Waiting for permission";
        remote->setText(QStringLiteral("Connecting"));
    }
    if (detailText && listening) {
        const std::string& d = *detailText;
        // The phrases are tested one by one, so a single detail can set both the microphone status
        // and the remote line.
        if (contains(d, "Microphone active")) microphoneStatus = activeMicrophoneStatus.value_or("Connecting microphone");
        if (contains(d, "Application audio connected")) remote->setText(QStringLiteral("Active · locked for this meeting"));
        if (d.starts_with("Microphone only")) {
            microphoneStatus = activeMicrophoneStatus.value_or("Connecting microphone");
            remote->setText(QStringLiteral("Unavailable · microphone only"));
        }
        // This tests the state text rather than the detail, yet it runs only when a detail was
        // passed while listening.
        if (contains(stateText, "check remote")) remote->setText(QStringLiteral("No recent audio · check application"));
    }
    if (!listening) {
        activeMicrophoneStatus.reset();
        // A toggle that cannot be used reads "Not listening" instead of naming the idle
        // microphone.
        microphoneStatus = canToggle ? idleMicrophoneStatus() : "Not listening";
        remote->setText(text(target) == "Meeting app" ? QStringLiteral("Uses the app in front when you start")
                                                      : QStringLiteral("Not listening"));
    }
    if (stateText.starts_with("Synthetic")) {
        microphoneStatus = "Simulated";
        remote->setText(QStringLiteral("Simulated · no capture"));
    }
    // The lowercased copy lets the warning words match any case; for example "Microphone only ·
    // Capture Failed" matches both "only" and "failed".
    const std::string shownDetail = platform::text::lowercased(text(detail));
    warning = false;
    for (const char* word : {"only", "denied", "unavailable", "failed", "no recent"}) {
        if (contains(shownDetail, word)) warning = true;
    }
    if (contains(stateText, "failed") || contains(stateText, "stopped")) warning = true;
    // The detail line shows only when it has text and the overlay is idle, warning, or still
    // showing the remote as "Connecting".
    showDetail = !text(detail).empty() && (!listening || warning || text(remote) == "Connecting");
    button->setEnabled(canToggle);
    showsRetry = retryOffered;
    showsOpen = openOffered;
    // A warning, a disabled toggle, or an offered retry or open expands the overlay and closes
    // options, so the message and its buttons are visible.
    if (warning || !canToggle || retryOffered || openOffered) {
        compact = false;
        optionsVisible = false;
    }
    layout(true);
    // Control-test launches skip ordering the panel to the front and raising the name panel.
    if (!environment_.launch.controlTest) {
        panel->orderFrontRegardless();
        if (namePanel != nullptr) namePanel->raise();
    }
}

// Non-finite input becomes 0, and the value is clamped to 0 through 360000 seconds with fractions
// dropped. For example, 3725.9 becomes 3725 and is shown as "01:02:05". The upper limit gives
// "100:00:00", which the 32-byte buffer holds.
void Overlay::tick(double seconds) {
    double s = std::isfinite(seconds) ? seconds : 0;
    s = std::max(0.0, std::trunc(std::min(s, 360000.0)));
    const long total = static_cast<long>(s);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
    elapsed->setText(QString::fromLatin1(buffer));
}

// Any non-empty status shows the detail line, without update's listening or warning rule.
void Overlay::setLiveStatus(const std::string& statusText) {
    detail->setText(qs(statusText));
    detail->setToolTip(qs(statusText));
    showDetail = !statusText.empty();
    layout(true);
}

void Overlay::setMicrophoneStatus(const std::string& statusText) {
    // Remembered so that a later update with "Microphone active" shows this device instead of
    // "Connecting microphone".
    activeMicrophoneStatus = statusText;
    microphoneStatus = statusText;
    mic->setToolTip(qs(statusText));
    layout(true);
}

void Overlay::setMicrophones(const MicrophoneSnapshot& snapshot) {
    // An identical snapshot returns early, so repeated reports do not rebuild the picker and reset
    // its selection.
    if (snapshot == microphoneSnapshot) return;
    microphoneSnapshot = snapshot;
    rebuildMicrophonePicker();
    if (!listening) microphoneStatus = idleMicrophoneStatus();
    layout(true);
}

// Names the first candidate for the saved preference. If a preferred uid is set but is not first,
// " · fallback" is added, giving for example "USB Mic · fallback · not listening".
std::string Overlay::idleMicrophoneStatus() const {
    const auto candidates = microphoneSnapshot.candidates(microphonePreference);
    if (candidates.empty()) return "No microphone available";
    std::string status = candidates.front().name;
    if (microphonePreference.uid && *microphonePreference.uid != candidates.front().uid) status += " · fallback";
    return status + " · not listening";
}

// Row 0 is always "System default" with no item data. Device rows follow in snapshot order, each
// carrying its uid, and a disconnected preferred device is appended last so it stays selectable.
void Overlay::rebuildMicrophonePicker() {
    microphonePicker->clear();
    microphonePicker->addItem(QStringLiteral("System default"));
    for (const MicrophoneDevice& device : microphoneSnapshot.devices) {
        microphonePicker->addItem(qs(device.name), qs(device.uid));
    }
    if (const auto& uid = microphonePreference.uid) {
        const bool present = std::any_of(microphoneSnapshot.devices.begin(), microphoneSnapshot.devices.end(),
                                         [&](const MicrophoneDevice& d) { return d.uid == *uid; });
        if (!present) microphonePicker->addItem(qs(microphonePreference.name + " · disconnected"), qs(*uid));
        // The search starts at row 1, skipping the system default, and finds the preferred uid
        // whether it is connected or was just appended.
        for (int i = 1; i < microphonePicker->count(); ++i) {
            if (microphonePicker->itemData(i).toString().toStdString() == *uid) {
                microphonePicker->setCurrentIndex(i);
                break;
            }
        }
    } else {
        microphonePicker->setCurrentIndex(0);
    }
    const auto candidates = microphoneSnapshot.candidates(microphonePreference);
    std::string hint;
    if (candidates.empty()) {
        hint = "No microphone is available.";
    } else if (!microphonePreference.uid || candidates.front().uid == *microphonePreference.uid) {
        hint = "Available: " + candidates.front().name + ".";
    } else {
        hint = "Preferred mic disconnected. Using " + candidates.front().name + " as the system fallback.";
    }
    hint += "\n\nYour preference stays saved. If it disconnects, Corvane uses the system default and reconnects your "
            "preferred microphone automatically. Choose before you start.";
    microphoneHint->setText(qs(hint));
    microphonePicker->setToolTip(qs(hint));
}

// A title means the meeting is linked to a chat, which disables the destination picker. The prefix
// depends on whether a desktop client was given. Without a title, the picker is enabled only while
// the project is not locked, matching lockProject.
void Overlay::setDestination(const std::optional<std::string>& title, const std::optional<std::string>& client) {
    desktopClient = client;
    linked = title.has_value();
    if (title) {
        destinationPicker->setEnabled(false);
        destinationTitle = (client ? "Return to · " : "T3 thread · ") + *title;
    } else {
        destinationPicker->setEnabled(!projectLocked);
        destinationTitle = "Meeting destination";
    }
    destination->setToolTip(qs(destinationTitle));
    layout(true);
}

void Overlay::setShortcut(MeetingShortcut shortcut) {
    currentShortcut = shortcut;
    // The enum value is used as the row number, so the picker's rows must follow MeetingShortcut's
    // value order.
    shortcutPicker->setCurrentIndex(static_cast<int>(shortcut.value));
    shortcutHint->contents = badgeContents(shortcut);
    shortcutHint->updateContents();
    shortcutHint->setToolTip(qs(std::string(shortcut.title())));
    layout(true);
}

// Row 0 "No project glossary" pairs with an empty id, keeping projectIds[i] aligned with row i.
// Non-object rows and rows without a string id and name add neither a row nor an id. A signed term
// count is used as given, an unsigned one is capped at LLONG_MAX, and anything else counts as 0.
void Overlay::setProjects(const std::vector<nlohmann::json>& rows) {
    projects->clear();
    projects->addItem(QStringLiteral("No project glossary"));
    projectIds = {""};
    for (const nlohmann::json& row : rows) {
        if (!row.is_object()) continue;
        const auto id = row.find("id");
        const auto name = row.find("name");
        if (id == row.end() || name == row.end() || !id->is_string() || !name->is_string()) continue;
        long long terms = 0;
        if (const auto t = row.find("terms"); t != row.end()) {
            if (t->is_number_integer()) {
                terms = t->get<long long>();
            } else if (t->is_number_unsigned()) {
                terms = static_cast<long long>(std::min<unsigned long long>(t->get<unsigned long long>(), LLONG_MAX));
            }
        }
        projectIds.push_back(id->get<std::string>());
        projects->addItem(qs(name->get<std::string>() + " · " + std::to_string(terms) + " terms"));
    }
    // Refreshes the glossary button for whatever row is current after the rebuild.
    projectChanged();
}

// The glossary button is enabled only for a row that has a non-empty id. Index -1 is treated as
// row 0, and rows beyond projectIds stay disabled. The button is restyled after its enabled state
// changes.
void Overlay::projectChanged() {
    const int index = std::max(0, projects->currentIndex());
    const bool real = index < static_cast<int>(projectIds.size()) && !projectIds[index].empty();
    glossary->setEnabled(real);
    CorvaneStyle::button(*glossary, false);
}

// Selects the first matching id, so an empty id selects "No project glossary". An unknown id
// returns false and leaves the selection as it was.
bool Overlay::selectProject(const std::string& projectId) {
    const auto it = std::find(projectIds.begin(), projectIds.end(), projectId);
    if (it == projectIds.end()) return false;
    projects->setCurrentIndex(static_cast<int>(it - projectIds.begin()));
    projectChanged();
    return true;
}

// Locking disables all four pickers together and hides the options view.
void Overlay::lockProject(bool locked) {
    projectLocked = locked;
    for (QComboBox* picker : {projects, shortcutPicker, destinationPicker, microphonePicker}) {
        picker->setEnabled(!locked);
    }
    if (locked) optionsVisible = false;
    layout(true);
}

// The tooltip carries the count, so 3 rows read "Recaps · 3", while the button title stays empty.
void Overlay::setRecaps(const std::vector<nlohmann::json>& rows) {
    recapsButton->setTitle("");
    recapsButton->setToolTip(rows.empty() ? QStringLiteral("Recaps")
                                          : qs("Recaps · " + std::to_string(rows.size())));
    recapsButton->setAccessibleName(QStringLiteral("Toggle recaps drawer"));
    recapDrawer->update(rows);
}

void Overlay::setCancelAllowed(bool allowed) { allowsCancel = allowed; }

void Overlay::selectDestination(RecapDestination destination) {
    // The destination enum value is used directly as the picker row.
    if (destinationPicker) destinationPicker->setCurrentIndex(static_cast<int>(destination.value));
}

std::size_t Overlay::selectedDestinationIndex() const { return pickerIndex(destinationPicker); }

// With no row or a row past the ids, this returns an empty id, the same as "No project glossary".
std::string Overlay::selectedProjectId() const {
    const std::size_t index = pickerIndex(projects);
    return index < projectIds.size() ? projectIds[index] : std::string();
}

bool Overlay::betaChannelSelected() const {
    // Row 1 of the update-channel picker means beta; a missing picker gives false.
    return updateChannelPicker != nullptr && updateChannelPicker->currentIndex() == 1;
}

bool Overlay::permissionsPageShown() const {
    // The permissions page is settings tab 1, and it counts only while the options view is
    // visible.
    return optionsVisible && settingsTabs != nullptr && settingsTabs->currentIndex() == 1;
}

}  // namespace corvane
