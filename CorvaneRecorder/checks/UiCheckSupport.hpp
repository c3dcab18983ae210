#pragma once
// Shared steps of the interface checks (`--ui-test`): the failed-assertion error, scope guards for the "always"
// restores, PNG rendering of a view, nested run-loop spins, screen frames and the switch action. Main thread only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/desktop/Geometry.hpp"

class QAbstractButton;
class QCheckBox;
class QWidget;

namespace corvane {

class Overlay;

namespace uicheck {

/// Throws CorvaneError::unavailable when `condition` is false. The error carries no message: a failed check says
/// only that it failed.
void require(bool condition);

/// Whether `view` exists and is not hidden.
bool shown(const QWidget* view);

/// Runs its action when the scope ends, normally or by an exception.
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> action) : action_(std::move(action)) {}
    ~ScopeGuard() {
        if (action_) action_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    /// Runs the action now (once).
    void runNow() {
        auto action = std::move(action_);
        action_ = nullptr;
        if (action) action();
    }

private:
    std::function<void()> action_;
};

/// Renders `view` into a bitmap at its window's device pixel ratio and writes it as PNG to `path`, replacing a file
/// that is there. Creates no folder. Throws CorvaneError::unavailable when the image cannot be made or encoded and
/// platform::FileError-style errors from the write unchanged (a missing folder fails). The file appears whole or not
/// at all: a failed write (a full disk) leaves neither the snapshot nor a partial file behind.
void writeViewPng(QWidget& view, const std::filesystem::path& path);

/// Runs a nested main event loop for `seconds`: timers, queued calls and window-modal sheets run meanwhile.
void spinMainLoop(double seconds);

/// A view's bounds in bottom-left screen coordinates, through the overlay panel's own frame.
platform::desktop::Rect screenFrame(const Overlay& overlay, const QWidget& view);

/// Whether `inner` lies within `outer` (edges may touch).
bool contains(const platform::desktop::Rect& outer, const platform::desktop::Rect& inner);
/// Whether two frames share any area (touching edges do not intersect).
bool intersects(const platform::desktop::Rect& a, const platform::desktop::Rect& b);

/// Whether the capsule's cancel button keeps 8 points (within 0.1) to the left edge of the start/stop button.
bool cancelGapFits(const platform::desktop::Rect& cancel, const platform::desktop::Rect& button);

/// Whether the control's frame lies within the bounds of the overlay's surface.
bool insideSurface(const Overlay& overlay, const QWidget& control);

/// A view's opacity: 1 unless an opacity effect says otherwise.
double alphaOf(const QWidget& view);

/// Sets a switch to `on` and sends its action as a user's click would. A switch without an action is a programming
/// error and stops the process.
void sendSwitchAction(QCheckBox& box, bool on);

/// The program that captures one window to PNG ("corvane-screencapture" beside the running program), and an
/// override for tests (empty: the default).
std::filesystem::path screenCaptureTool();
void setScreenCaptureTool(std::optional<std::filesystem::path> path);

/// Starts `program` with `arguments` (no shell), standard output and error to the null device, and waits for it.
/// Throws platform::Error when it cannot be started; its exit status is not examined.
void runAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace uicheck
}  // namespace corvane
