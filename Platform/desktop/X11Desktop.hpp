#pragma once
// The X11 desktop: monitors (RandR), the pointer, top-level windows with their owners and stacking, and window
// contents through Composite named pixmaps, so a covered window still gives its own pixels. Every X error is
// caught by a scoped handler and becomes an exception; Xlib's default handler would end the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QImage>
#include <QPoint>
#include <QRect>

#include "Platform/desktop/RunningApplication.hpp"
#include "Platform/system/Error.hpp"

namespace platform::desktop::x11 {

/// A window or display that vanished, or an X request that failed.
class X11Error : public platform::Error {
public:
    explicit X11Error(const std::string& message);
};

struct Monitor {
    std::uint32_t number = 0;  // 1-based, in RandR order
    QRect frame;               // root coordinates
    bool primary = false;
};

struct TopLevel {
    std::uint32_t id = 0;
    std::optional<std::int32_t> pid;  // _NET_WM_PID, else the X-Resource client id
    std::string applicationId;        // _GTK_APPLICATION_ID, else the WM_CLASS class
    std::string name;                 // WM_CLASS class, else the window title
    int layer = 0;                    // 0: a normal or dialog window that is not override-redirect
    QRect frame;                      // root coordinates
};

/// Our own application's id: the desktop file name and the WM_CLASS class of every window of ours.
inline constexpr const char* ownApplicationId = "app.corvane.recorder";

/// Gives every top-level window this process makes on X11 the WM_CLASS `instance` / `applicationId` as soon as it
/// exists, before it is mapped. Needs the application object; does nothing on other platforms.
void tagOwnWindows(const std::string& instance, const std::string& applicationId);

class X11Desktop {
public:
    /// Opens `display` (null: $DISPLAY). Throws X11Error when it cannot. With `redirectWindows`, every top-level
    /// window keeps its contents in its own pixmap from now on (needed before capturing covered windows).
    explicit X11Desktop(const char* display = nullptr, bool redirectWindows = true);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    std::vector<Monitor> monitors();
    QPoint pointer();
    /// Mapped top-level windows, bottom to top: _NET_CLIENT_LIST_STACKING, else the root's children in order.
    std::vector<TopLevel> windows();
    /// The window's contents at its own size.
    QImage captureWindow(std::uint32_t id);
    /// `area` of the root composed from the mapped top-level windows bottom to top, leaving out `excluded`.
    /// Without the Composite extension the root image is taken as it is (excluded windows included).
    QImage captureArea(const QRect& area, const std::set<std::uint32_t>& excluded);
    bool hasComposite() const;

    /// The owner of the active window (_NET_ACTIVE_WINDOW), else of the window holding the input focus; none when
    /// neither has an owner that can be found.
    std::optional<RunningApplication> frontmostApplication();
    /// One entry per process that has a top-level window with an application id, mapped or not, bottom to top.
    std::vector<RunningApplication> runningApplications();
    /// The processes of the running applications whose id is `bundleIdentifier`.
    std::vector<pid_t> runningProcesses(const std::string& bundleIdentifier);

    /// A query-only desktop on $DISPLAY (no window redirection) for the main thread, opened on first use and again
    /// after a failed attempt; null when no X display can be opened.
    static X11Desktop* shared();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::desktop::x11
