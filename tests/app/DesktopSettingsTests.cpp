// The desktop's own settings pages that the recorder opens for a permission: which settings program runs with which
// argument, and the whole path from an installed entry to a started program, over a private XDG tree.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Platform/desktop/Workspace.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace workspace = platform::desktop::workspace;
using workspace::SettingsPage;
using Arguments = std::optional<std::vector<std::string>>;

// Builds an entry with only the id and Exec line set.
workspace::DesktopEntry entry(std::string id, std::string exec) {
    workspace::DesktopEntry e;
    e.id = std::move(id);
    e.exec = std::move(exec);
    return e;
}

// GNOME's program gets the plain page name, and a field code such as %u is replaced by it. KDE's
// program gets its module name, kcm_pulseaudio or kcm_keys, and a quoted Exec path is unquoted.
TEST(DesktopSettings, EachDesktopsProgramGetsItsPageName) {
    struct Case {
        workspace::DesktopEntry entry;
        SettingsPage page;
        Arguments command;
    };
    const std::vector<Case> cases{
        {entry("org.gnome.Settings", "gnome-control-center"), SettingsPage::sound,
         std::vector<std::string>{"gnome-control-center", "sound"}},
        {entry("gnome-control-center", "gnome-control-center --overview %u"), SettingsPage::keyboard,
         std::vector<std::string>{"gnome-control-center", "--overview", "keyboard"}},
        {entry("systemsettings", "\"/usr/bin/systemsettings\""), SettingsPage::sound,
         std::vector<std::string>{"/usr/bin/systemsettings", "kcm_pulseaudio"}},
        {entry("systemsettings", "systemsettings"), SettingsPage::keyboard,
         std::vector<std::string>{"systemsettings", "kcm_keys"}},
        // Not a settings program, or an Exec line that would need a shell: nothing runs.
        {entry("org.example.Editor", "editor"), SettingsPage::sound, std::nullopt},
        {entry("org.gnome.Settings", "gnome-control-center; rm -rf ~"), SettingsPage::sound, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(workspace::settingsCommand(c.entry, c.page), c.command) << c.entry.id << ": " << c.entry.exec;
}

// The XDG data variables point only into the temporary tree. With an empty applications folder
// nothing opens; once a GNOME-named entry is installed, opening the keyboard page must start its
// program with "keyboard".
TEST(DesktopSettings, TheInstalledSettingsProgramIsStartedWithThePage) {
    corvane::testing::ensureApplication();
    platform::fs::TemporaryDirectory root("corvane-settings");
    const platform::env::ScopedEnv data("XDG_DATA_HOME", (root.path() / "data").string());
    const platform::env::ScopedEnv dataDirs("XDG_DATA_DIRS", (root.path() / "share").string());
    fs::create_directories(root.path() / "data/applications");
    EXPECT_FALSE(workspace::openSettings(SettingsPage::sound)) << "no settings program installed";

    // A stand-in for the desktop's settings program that records its arguments.
    const fs::path log = root.path() / "arguments";
    const fs::path program = root.path() / "settings.sh";
    // The script writes to a .part file and then renames it, so the poll below never reads a
    // half-written argument list.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << log.string() << ".part\"\nmv \""
                           << log.string() << ".part\" \"" << log.string() << "\"\n";
    // Owner read, write and execute let the Exec line start the script directly.
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(root.path() / "data/applications/org.gnome.Settings.desktop")
        << "[Desktop Entry]\nType=Application\nName=Settings\nExec=" << program.string() << "\n";

    ASSERT_TRUE(workspace::openSettings(SettingsPage::keyboard));
    std::optional<std::string> arguments;
    // The program is started without waiting, so the log is polled every 10 ms for up to about 10
    // s.
    for (int i = 0; i < 1000 && !arguments; ++i) {
        arguments = platform::fs::tryReadFile(log);
        if (!arguments) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(arguments, std::optional<std::string>("keyboard\n"));
}

}  // namespace
