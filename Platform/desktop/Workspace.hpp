#pragma once
// The desktop's applications, as XDG describes them: an application is a desktop entry, its identifier is the
// entry's desktop-file id ("org.example.App" for "org.example.App.desktop") and its location is the entry file.
// URL handlers come from "x-scheme-handler/<scheme>" in the mimeapps.list files of the XDG config and data folders.
// Launching runs the entry's Exec line, parsed by the Desktop Entry quoting rules and spawned detached; it never
// passes through a shell.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QImage;

namespace platform::desktop::workspace {

struct DesktopEntry {
    std::string id;
    std::filesystem::path path;
    std::string name;
    std::string exec;
    std::string icon;
};

/// The [Desktop Entry] group of an application entry; none when unreadable, not an application or without Exec.
std::optional<DesktopEntry> readEntry(const std::filesystem::path& path);

/// The arguments of an Exec value: "%u"/"%U" become `url` as one argument (dropped without one), "%%" a percent
/// sign, other field codes are dropped. None when the value is malformed (an unclosed quote, a reserved character
/// outside quotes, a bad escape) or names no program.
std::optional<std::vector<std::string>> execArguments(const std::string& exec, const std::optional<std::string>& url);

/// The entry file of the application that opens URLs of `url`'s scheme; none when no installed handler is named.
std::optional<std::filesystem::path> applicationForURL(const std::string& url);
/// The identifier of the application at `location`; none when it is not a readable application entry.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& location);
/// The entry file of the application with `identifier`; none when it is not installed.
std::optional<std::filesystem::path> applicationLocation(const std::string& identifier);

/// Opens `url` with its handler; false when there is none or it cannot be started.
bool openURL(const std::string& url);
/// The pages of the desktop's own settings that the recorder sends its user to.
enum class SettingsPage {
    sound,     // the sound server's devices and streams (the microphone)
    keyboard,  // keyboard shortcuts (the global meeting shortcut)
};
/// Opens `page` in the desktop's own settings program: GNOME's Settings or KDE's System Settings, whichever is
/// installed (found by its desktop entry), started with the page's name as its argument and never through a shell.
/// False when no known settings program is installed or it cannot be started.
bool openSettings(SettingsPage page);
/// The command line `openSettings` runs for `page` with the settings program of `entry` (its Exec line's arguments
/// followed by the page's name); none for an entry of no known settings program or with a malformed Exec line.
std::optional<std::vector<std::string>> settingsCommand(const DesktopEntry& entry, SettingsPage page);

/// Launches the application at `location`. The completion gets the error text, or none on success; it runs on the
/// main thread when there is an application object, else at once.
void openApplication(const std::filesystem::path& location,
                     std::function<void(const std::optional<std::string>&)> completion);

/// The entry's icon (its Icon key: a file path, or a theme name) at `size` × `size` points; none without one.
std::shared_ptr<const QImage> icon(const std::filesystem::path& location, int size);

}  // namespace platform::desktop::workspace
