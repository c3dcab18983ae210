#pragma once
// The process's one application object: a Qt Widgets application with a delegate that hears when launching has
// finished and is asked before the application terminates. Qt stays out of this header.

#include <memory>

namespace platform::desktop {

class ApplicationDelegate {
public:
    enum class TerminateReply { now, cancel };

    virtual ~ApplicationDelegate() = default;
    /// Runs once on the main thread when the event loop has started.
    virtual void applicationDidFinishLaunching() = 0;
    /// Asked on the main thread before every orderly termination.
    virtual TerminateReply applicationShouldTerminate() = 0;
};

class Application {
public:
    /// Makes the application object; `argc` and `argv` must outlive it. One per process.
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// False when no display can be reached: no platform chosen through QT_QPA_PLATFORM and neither an X11
    /// (DISPLAY) nor a Wayland (WAYLAND_DISPLAY) display named. Making the application then would abort the process.
    static bool displayAvailable();

    /// The application object, or null before it exists and after it is gone.
    static Application* shared();

    /// Accessory style: no taskbar entry, and the application keeps running when its last window closes.
    /// Windows made after this take the tool-window style (see `isAccessory`).
    void setAccessory();
    bool isAccessory() const;

    /// Held weakly: a delegate that is gone is neither told nor asked.
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate);

    /// Runs the event loop until the application terminates or `exit` is called; returns the exit status.
    int run();
    /// An orderly termination: asks the delegate, and when it answers `now` ends the event loop with status 0.
    void terminate();
    /// Ends the event loop with `status`, asking nobody.
    void exit(int status);
    /// True once a termination was agreed to or `exit` was called: the process is on its way out.
    static bool isTerminating();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
