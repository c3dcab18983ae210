#pragma once
// The four-step setup panel: welcome, permissions, connecting a desktop agent application (the host connects; the
// wizard asks and shows its answers) and a short orientation. It ends exactly once, through `onFinish`.
// Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"

class QDialog;

namespace platform::desktop {
class LayerView;
}

namespace corvane {

/// What the wizard takes from its surroundings; tests replace any of it.
struct SetupWizardEnvironment {
    /// Runs `work` on the main thread after `seconds`; the returned function cancels it. Default: a timer.
    std::function<std::function<void()>(double, std::function<void()>)> schedule;
    /// Whether input monitoring is granted (step 2's argument to the permission statuses).
    std::function<bool()> inputMonitoringGranted;
    LaunchOptions launch = LaunchOptions::current();
    /// The chosen start shortcut, named by the last step. Default: Fn + Space (the shortcut of a new install).
    std::function<MeetingShortcut()> shortcut;
};

class SetupWizard {
public:
    using Environment = SetupWizardEnvironment;

    static constexpr const char* connectionPrompt =
        "Connect yourself to Corvane. Read ~/.local/share/corvane/CONNECT.md, register this app, create the supported "
        "meeting skills, and verify setup without starting a meeting.";

    explicit SetupWizard(Environment environment = {});
    ~SetupWizard();
    SetupWizard(const SetupWizard&) = delete;
    SetupWizard& operator=(const SetupWizard&) = delete;

    QDialog* panel = nullptr;
    platform::desktop::LayerView* surface = nullptr;
    int step = 0;
    std::string client = "t3";
    std::string connectionStatus;
    bool finished = false;
    bool promptCopied = false;
    std::function<void(const std::string&)> onConnect = [](const std::string&) {};
    std::function<void(bool, const std::string&)> onFinish = [](bool, const std::string&) {};

    /// Draws the current step.
    void render();
    void setConnectionStatus(const std::string& status);
    /// Shows the panel and brings it to the front.
    void show();

    // Actions.
    void next();
    void back();
    void permission(int index);
    void selectClient(int index);
    void connect();
    void copyPrompt();
    /// The panel is closing (close box or any other way).
    void windowWillClose();

private:
    Environment environment_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace corvane
