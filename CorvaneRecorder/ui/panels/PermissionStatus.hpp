#pragma once
// The three permissions the application depends on, as short status texts, and the action that helps the user
// grant one. Index 0 is the microphone, 1 screen and system audio recording, 2 input monitoring.
//
// On this desktop: the microphone needs no grant (authorised); screen recording is available when an X display
// opens; input monitoring when the X server offers RECORD. Settings pages are opened through the workspace by
// address; nothing handles the system-settings addresses here, so nothing opens and the completion still runs.

#include <functional>
#include <string>
#include <vector>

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
    /// Opens an address through the workspace; false when nothing opens it.
    std::function<bool(const std::string&)> openURL;

    static PermissionProbes system();
};

namespace PermissionStatus {

/// Statuses of the three permissions, in index order.
std::vector<std::string> current(bool shortcutListening);
/// Requests or opens the permission `index`; the completion runs on the main thread once that is done. An index
/// outside 0-2 does nothing and never calls back.
void manage(int index, std::function<void()> completion);

/// The probes in use (the system's until replaced).
PermissionProbes& probes();
void setProbes(PermissionProbes probes);

}  // namespace PermissionStatus

}  // namespace corvane
