#pragma once
// The three permissions the application depends on, as short status texts, and the action that helps the user
// grant one. Index 0 is the microphone, 1 screen and system audio recording, 2 input monitoring.
//
// On this desktop: the microphone needs no grant (authorised; the sound server serves every client); screen recording
// is available when an X display opens; input monitoring (the global shortcut) when the X server offers RECORD.
// Managing the microphone opens the sound page of the desktop's own settings, and the shortcut its keyboard page;
// the X server has no settings page, so screen recording opens nothing and its tooltip says what to enable.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop::workspace {
enum class SettingsPage;
}

namespace corvane {

/// The platform checks and requests behind the statuses; tests replace them.
struct PermissionProbes {
    enum class Microphone { notDetermined, restricted, denied, authorized, unknown };

    std::function<Microphone()> microphone;
    /// Asks for microphone access; the callback runs on any thread when the request is answered.
    std::function<void(std::function<void()>)> requestMicrophone;
    std::function<bool()> screenCaptureAccess;
    std::function<void()> requestScreenCaptureAccess;
    std::function<bool()> listenEventAccess;
    std::function<void()> requestListenEventAccess;
    /// Opens a page of the desktop's own settings; false when no settings program opens it.
    std::function<bool(platform::desktop::workspace::SettingsPage)> openSettings;

    static PermissionProbes system();
};

namespace PermissionStatus {

/// Statuses of the three permissions, in index order.
std::vector<std::string> current(bool shortcutListening);
/// The settings page that helps with the permission `index`; none for screen recording (the X server's) and for
/// an index outside 0-2.
std::optional<platform::desktop::workspace::SettingsPage> settingsPage(int index);
/// Requests or opens the permission `index`; the completion runs on the main thread once that is done. An index
/// outside 0-2 does nothing and never calls back. When its settings page could not be opened (no settings program
/// installed or none started), the row's status reads what to open by hand until a later attempt opens it.
void manage(int index, std::function<void()> completion);
/// What to open by hand for `page` when no settings program could be started for it.
std::string openByHand(platform::desktop::workspace::SettingsPage page);
/// Opens the keyboard page for the global shortcut; what to open by hand when that could not be done.
std::optional<std::string> openShortcutSettings();

/// The probes in use (the system's until replaced).
PermissionProbes& probes();
void setProbes(PermissionProbes probes);

}  // namespace PermissionStatus

}  // namespace corvane
