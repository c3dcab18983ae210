/*
 * Shows a modal alert and returns the index of the chosen button. When CORVANE_TEST_ALERTS names a
 * non-empty folder, scripted answers are read from that folder and each alert is logged there;
 * otherwise the desktop dialog is shown.
 */
#include "CorvaneRecorder/Alerts.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/desktop/Alert.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"

namespace corvane {

std::shared_ptr<Alerts> Alerts::makeDefault() {
    if (auto folder = platform::env::get("CORVANE_TEST_ALERTS"); folder && !folder->empty())
        return std::make_shared<ScriptedAlerts>(*folder);
    return std::make_shared<DesktopAlerts>();
}

int DesktopAlerts::show(const Alert& alert) {
    return platform::desktop::runModalAlert({alert.message, alert.informativeText, alert.buttons});
}

int ScriptedAlerts::show(const Alert& alert) {
    std::vector<std::string> answers;
    // The answers file is read again on every call, so lines added between alerts are seen. A
    // missing file gives the first button.
    if (auto text = platform::fs::tryReadFile(folder_ / "answers")) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) answers.push_back(line);
    }
    int chosen = 0;
    if (answersUsed_ < answers.size()) {
        // Each alert uses up one line, even when that line matches no button. For example,
        // "Cancel" against {OK, Cancel} gives 1, and an unmatched line gives 0.
        const auto& answer = answers[answersUsed_++];
        const auto it = std::find(alert.buttons.begin(), alert.buttons.end(), answer);
        if (it != alert.buttons.end()) chosen = static_cast<int>(it - alert.buttons.begin());
    }
    const nlohmann::json record = {{"message", alert.message},
                                   {"informativeText", alert.informativeText},
                                   {"buttons", alert.buttons},
                                   {"chosen", alert.buttons.empty() ? std::string() : alert.buttons[chosen]}};
    // Appends one compact JSON line per alert. With no buttons, "chosen" is empty and 0 is
    // returned.
    std::ofstream log(folder_ / "shown.jsonl", std::ios::app | std::ios::binary);
    log << record.dump() << '\n';
    return chosen;
}

}  // namespace corvane
