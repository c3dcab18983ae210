/*
 * Provides the two alert back ends and small helpers for alert text. `makeDefault` returns
 * scripted alerts when CORVANE_TEST_ALERTS names a folder, and modal desktop alerts otherwise.
 * Scripted alerts take each answer from the next line of the folder's "answers" file, can wait for
 * a line to be appended, and log every alert with its chosen button to "shown.jsonl". `show`
 * returns the index of the chosen button in both back ends.
 */
#include "CorvaneRecorder/ui/common/Alerts.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <QWidget>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/desktop/Alert.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/MainThread.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"

namespace corvane {

std::shared_ptr<Alerts> Alerts::makeDefault() {
    // An empty value counts as unset.
    if (auto folder = platform::env::get("CORVANE_TEST_ALERTS"); folder && !folder->empty())
        return std::make_shared<ScriptedAlerts>(*folder);
    return std::make_shared<DesktopAlerts>();
}

// Example: with HOME=/home/u, "/home/u/.config/corvane" becomes "~/.config/corvane". A HOME ending
// in '/' leaves the path as it is, and so does a folder equal to HOME itself, since the prefix
// test needs the slash.
std::string folderForPeople(const std::filesystem::path& folder) {
    std::string shown = folder.string();
    if (const auto home = platform::env::get("HOME"); home && !home->empty() && home->back() != '/' &&
                                                      shown.rfind(*home + "/", 0) == 0)
        shown = "~" + shown.substr(home->size());
    return shown;
}

Alert settingsNotSavedAlert(const std::string& reason, const std::filesystem::path& folder) {
    const std::string shown = folderForPeople(folder);
    return {"Settings could not be saved",
            "Your last change applies until Corvane quits, but it could not be saved: " + reason +
                ".\n\nCheck that the folder " + shown + " can be written and that the disk has free space.",
            {"OK"}};
}

int DesktopAlerts::show(const Alert& alert) {
    // The callback styles the box before it is shown.
    return platform::desktop::runModalAlert({alert.message, alert.informativeText, alert.buttons}, [](QWidget& box) {
        CorvaneStyle::applyControlPalette(box);
        box.setFont(CorvaneStyle::font(13));
    });
}

// Reread whole on every call so that lines appended meanwhile are seen; a missing file gives no
// lines.
std::vector<std::string> ScriptedAlerts::answers() const {
    std::vector<std::string> lines;
    if (auto text = platform::fs::tryReadFile(folder_ / "answers")) {
        std::istringstream stream(*text);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
    }
    return lines;
}

int ScriptedAlerts::show(const Alert& alert) {
    nlohmann::json record = {
        {"message", alert.message}, {"informativeText", alert.informativeText}, {"buttons", alert.buttons}};
    // `answersUsed_` counts the lines consumed by all alerts so far, so each alert takes the next
    // unused line.
    std::vector<std::string> lines = answers();
    std::optional<std::string> answer;
    if (answersUsed_ < lines.size()) answer = lines[answersUsed_++];
    // "open.json" shows the pending alert while the loop polls every 10 ms for one more line; the
    // line that follows the wait line becomes the answer.
    if (answer == waitAnswer) {
        platform::fs::writeFile(folder_ / "open.json", record.dump());
        // The process may be ended while the question is open (a signal, the host's "quit"): the alert closes with
        // its default button then, as a modal alert does when its application exits.
        while ((lines = answers()).size() <= answersUsed_ && !platform::desktop::Application::isTerminating())
            platform::desktop::runEventsFor(std::chrono::milliseconds(10));
        answer.reset();
        if (lines.size() > answersUsed_) answer = lines[answersUsed_++];
        std::error_code ignored;
        std::filesystem::remove(folder_ / "open.json", ignored);
    }
    // No answer, or one that matches no button, chooses button 0; e.g. with buttons {"Cancel",
    // "Quit"}, the answer "Quit" gives 1.
    int chosen = 0;
    if (answer) {
        const auto it = std::find(alert.buttons.begin(), alert.buttons.end(), *answer);
        if (it != alert.buttons.end()) chosen = static_cast<int>(it - alert.buttons.begin());
    }
    record["chosen"] = alert.buttons.empty() ? std::string() : alert.buttons[static_cast<std::size_t>(chosen)];
    // Appended, one JSON object per line, so the log covers every alert the process showed.
    std::ofstream log(folder_ / "shown.jsonl", std::ios::app | std::ios::binary);
    log << record.dump() << '\n';
    return chosen;
}

}  // namespace corvane
