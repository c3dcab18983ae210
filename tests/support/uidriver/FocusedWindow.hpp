#pragma once
// Focus on a private X display: a window of another process that holds the focus (the application the interface
// test must leave in front), and a way for the test's own process to take the focus. Both wait, with a real-time
// limit, until the X server reports the change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

class QWidget;

namespace corvane::testing {

/// The process of the frontmost window on $DISPLAY; none when there is none.
std::optional<std::int32_t> frontmostProcess();

/// Runs `program` (a window that activates itself) and waits until it is in front; stops it by its pid when it goes.
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string& program);
    ~FocusedWindow();
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    pid_t pid() const { return pid_; }
    /// Whether it came to the front.
    bool inFront() const { return inFront_; }

private:
    pid_t pid_ = -1;
    bool inFront_ = false;
};

/// Shows a window of this process and activates it; true once the X server reports this process in front.
/// The window stays until the returned object goes.
std::shared_ptr<QWidget> takeFocus(bool& inFront);

}  // namespace corvane::testing
