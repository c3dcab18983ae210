/*
 * Turns one process-wide set of probes into the three permission status texts and helps the user
 * grant a permission. manage requests access or opens a settings page for one row and records
 * whether opening failed. Until a later attempt opens the page, current replaces that row's status
 * with what to open by hand. setProbes swaps the probes and clears those records.
 */
#include "CorvaneRecorder/ui/panels/PermissionStatus.hpp"

#include <array>

#include <QCoreApplication>

#include "Platform/desktop/DisplayAccess.hpp"
#include "Platform/desktop/MainThread.hpp"
#include "Platform/desktop/Workspace.hpp"

namespace corvane {

PermissionProbes PermissionProbes::system() {
    PermissionProbes p;
    // On this desktop the microphone is reported as allowed and its request answers at once. The
    // screen and input requests do nothing, and their checks come from the display and
    // input-recording functions.
    p.microphone = [] { return Microphone::authorized; };
    p.requestMicrophone = [](std::function<void()> done) { done(); };
    p.screenCaptureAccess = platform::desktop::displayOpens;
    p.requestScreenCaptureAccess = [] {};
    p.listenEventAccess = platform::desktop::inputRecordingAvailable;
    p.requestListenEventAccess = [] {};
    p.openSettings = platform::desktop::workspace::openSettings;
    return p;
}

namespace PermissionStatus {
namespace {

void onMain(std::function<void()> work) {
    // Work runs directly when no Qt application exists or when already on the main thread;
    // otherwise it is posted there.
    if (QCoreApplication::instance() == nullptr || platform::desktop::isMainThread()) {
        work();
    } else {
        platform::desktop::post(std::move(work));
    }
}

// Rows whose settings page could not be opened on the last attempt.
std::array<bool, 3>& unopened() {
    // A function-local static created on first use, indexed by row and starting all false.
    static std::array<bool, 3> rows{};
    return rows;
}

}  // namespace

PermissionProbes& probes() {
    static PermissionProbes current = PermissionProbes::system();
    return current;
}

void setProbes(PermissionProbes replacement) {
    probes() = std::move(replacement);
    unopened() = {};
}

std::vector<std::string> current(bool shortcutListening) {
    PermissionProbes& p = probes();
    std::string microphone;
    switch (p.microphone()) {
        case PermissionProbes::Microphone::notDetermined: microphone = "Not requested"; break;
        case PermissionProbes::Microphone::restricted: microphone = "Restricted"; break;
        case PermissionProbes::Microphone::denied: microphone = "Denied"; break;
        case PermissionProbes::Microphone::authorized: microphone = "Allowed"; break;
        default: microphone = "Unknown";
    }
    const std::string screen = p.screenCaptureAccess() ? "Allowed" : "Needs access";
    std::string input;
    if (shortcutListening) {
        input = "Allowed";
    } else {
        // When access exists but the shortcut is not listening, the status reads "Listener
        // unavailable" rather than "Allowed".
        input = p.listenEventAccess() ? "Listener unavailable" : "Needs access";
    }
    std::vector<std::string> statuses{microphone, screen, input};
    // Only rows 0 and 2 have settings pages, so the screen row is never replaced.
    for (int i = 0; i < 3; ++i) {
        if (const auto page = settingsPage(i); page && unopened()[static_cast<std::size_t>(i)])
            statuses[static_cast<std::size_t>(i)] = openByHand(*page);
    }
    return statuses;
}

std::string openByHand(platform::desktop::workspace::SettingsPage page) {
    return page == platform::desktop::workspace::SettingsPage::sound ? "Open Sound settings by hand"
                                                                     : "Open Keyboard settings by hand";
}

std::optional<std::string> openShortcutSettings() {
    using platform::desktop::workspace::SettingsPage;
    if (probes().openSettings(SettingsPage::keyboard)) return std::nullopt;
    return openByHand(SettingsPage::keyboard);
}

std::optional<platform::desktop::workspace::SettingsPage> settingsPage(int index) {
    using platform::desktop::workspace::SettingsPage;
    if (index == 0) return SettingsPage::sound;
    if (index == 2) return SettingsPage::keyboard;
    return std::nullopt;
}

void manage(int index, std::function<void()> completion) {
    if (index < 0 || index > 2) return;
    PermissionProbes& p = probes();
    // Only an undetermined microphone goes through the request. Its completion is routed to the
    // main thread, and no settings page is opened.
    if (index == 0 && p.microphone() == PermissionProbes::Microphone::notDetermined) {
        p.requestMicrophone([completion = std::move(completion)]() mutable {
            if (completion) onMain(std::move(completion));
        });
        return;
    }
    if (index == 1 && !p.screenCaptureAccess()) p.requestScreenCaptureAccess();
    if (index == 2 && !p.listenEventAccess()) p.requestListenEventAccess();
    // Without a settings program the row says what to open by hand.
    if (const auto page = settingsPage(index)) unopened()[static_cast<std::size_t>(index)] = !p.openSettings(*page);
    // Here the completion runs on the calling thread.
    if (completion) completion();
}

}  // namespace PermissionStatus
}  // namespace corvane
