#pragma once
// The application's modal alerts behind an interface, so that tests can script the user's answers.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

struct Alert {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default
};

class Alerts {
public:
    virtual ~Alerts() = default;
    /// Shows the alert, blocks until it is dismissed and returns the index of the chosen button. Main thread only.
    virtual int show(const Alert& alert) = 0;

    /// The alerts of this process: scripted ones when `CORVANE_TEST_ALERTS` names a folder, else desktop alerts.
    static std::shared_ptr<Alerts> makeDefault();
};

/// A folder as an alert names it: below the home folder as "~/...".
std::string folderForPeople(const std::filesystem::path& folder);

/// The alert of a setting that could not be saved: `reason` in plain words, the settings folder to check (the home
/// folder shown as "~"), and never a key or a temporary file.
Alert settingsNotSavedAlert(const std::string& reason, const std::filesystem::path& folder);

/// Real modal alerts on the desktop, in the recorder's look (its palette, dark or light, and its font).
class DesktopAlerts final : public Alerts {
public:
    int show(const Alert& alert) override;
};

/// Alerts answered from a folder, for tests that drive the whole process. Each alert takes the next line of
/// "<folder>/answers" (a button title; lines are used up in order, and the file may grow while the process runs)
/// and appends a JSON line to "<folder>/shown.jsonl" with "message", "informativeText", "buttons" and "chosen".
/// Without an answer, or with a title that is not one of the buttons, the first (default) button is chosen. The
/// answer "(wait)" keeps the alert open, as a user who has not answered yet: its record (without "chosen") is written
/// to "<folder>/open.json", the application's events keep running as under a modal alert, and the next line that
/// arrives answers it (the open record is then removed).
class ScriptedAlerts final : public Alerts {
public:
    explicit ScriptedAlerts(std::filesystem::path folder) : folder_(std::move(folder)) {}
    int show(const Alert& alert) override;

    static constexpr const char* waitAnswer = "(wait)";

private:
    std::vector<std::string> answers() const;
    std::filesystem::path folder_;
    std::size_t answersUsed_ = 0;
};

}  // namespace corvane
