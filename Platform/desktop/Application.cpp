#include "Platform/desktop/Application.hpp"

#include <atomic>

#include <QApplication>
#include <QTimer>

#include "Platform/desktop/X11Desktop.hpp"
#include "Platform/system/Env.hpp"

namespace platform::desktop {

namespace {
Application* sharedApplication = nullptr;
std::atomic<bool> terminating{false};
QtMessageHandler previousMessageHandler = nullptr;

// The headless platforms keep no window stacking or focus, and Qt warns each time a window is raised or shown
// (tool windows are raised on show): noise that tells a person at the host nothing. Everything else passes on.
void quietHeadlessWindowing(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString platform = QGuiApplication::platformName();
    if (type == QtWarningMsg && (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) &&
        message.startsWith(QLatin1String("This plugin does not support ")))
        return;
    if (previousMessageHandler != nullptr) previousMessageHandler(type, context, message);
}
}  // namespace

struct Application::Impl {
    std::unique_ptr<QApplication> app;
    std::weak_ptr<ApplicationDelegate> delegate;
    bool accessory = false;
};

Application::Application(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    impl_->app = std::make_unique<QApplication>(argc, argv);
    previousMessageHandler = qInstallMessageHandler(quietHeadlessWindowing);
    QApplication::setApplicationName("Corvane");
    // The desktop knows our windows by the application id: the desktop file name (Wayland's app id) and the
    // WM_CLASS class on X11.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(x11::ownApplicationId));
    const std::string program = argc > 0 && argv[0] ? argv[0] : "corvane";
    x11::tagOwnWindows(program.substr(program.find_last_of('/') + 1), x11::ownApplicationId);
    QApplication::setQuitOnLastWindowClosed(false);
    sharedApplication = this;
}

Application::~Application() {
    qInstallMessageHandler(previousMessageHandler);
    if (sharedApplication == this) sharedApplication = nullptr;
}

bool Application::displayAvailable() {
    const auto named = [](const char* name) {
        const auto value = platform::env::get(name);
        return value && !value->empty();
    };
    return named("QT_QPA_PLATFORM") || named("DISPLAY") || named("WAYLAND_DISPLAY");
}

Application* Application::shared() { return sharedApplication; }

void Application::setAccessory() {
    impl_->accessory = true;
    QApplication::setQuitOnLastWindowClosed(false);
}

bool Application::isAccessory() const { return impl_->accessory; }

void Application::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { impl_->delegate = std::move(delegate); }

int Application::run() {
    // Launching has finished once the loop runs: tell the delegate from the loop's first turn.
    QTimer::singleShot(0, impl_->app.get(), [this] {
        if (auto delegate = impl_->delegate.lock()) delegate->applicationDidFinishLaunching();
    });
    return QApplication::exec();
}

void Application::terminate() {
    if (auto delegate = impl_->delegate.lock()) {
        if (delegate->applicationShouldTerminate() == ApplicationDelegate::TerminateReply::cancel) return;
    }
    exit(0);
}

void Application::exit(int status) {
    terminating = true;
    QCoreApplication::exit(status);
}

bool Application::isTerminating() { return terminating; }

}  // namespace platform::desktop
