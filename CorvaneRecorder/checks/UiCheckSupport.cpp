/*
 * Helpers for the interface checks. `require` turns a false condition into a thrown error.
 * `writeViewPng` renders a widget to PNG in memory and then moves the file into place. The
 * geometry helpers convert view bounds to bottom-left screen coordinates and compare frames.
 * `sendSwitchAction` clicks a checkbox only after confirming the click has a receiver. The capture
 * tool's location comes from a process-wide override that `setScreenCaptureTool` sets and
 * `screenCaptureTool` reads; when the override is empty, the tool is looked for beside the
 * executable, and `runAndWait` spawns it.
 */
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QCheckBox>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QImageWriter>
#include <QMetaMethod>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace corvane::uicheck {

using platform::desktop::Rect;

void require(bool condition) {
    if (!condition) throw CorvaneError::unavailable();
}

bool shown(const QWidget* view) { return view != nullptr && !view->isHidden(); }

void writeViewPng(QWidget& view, const std::filesystem::path& path) {
    // The pixel size follows the window's backing scale; no scale of our own.
    const qreal scale = view.window() != nullptr ? view.window()->devicePixelRatioF() : view.devicePixelRatioF();
    // The minimum of 1 keeps an empty view from giving a null pixmap: a 0×20 view at scale 2 gives
    // 2×40 pixels.
    QPixmap pixmap(QSize(std::max(1, view.width()), std::max(1, view.height())) * scale);
    require(!pixmap.isNull());
    // With the ratio set, render works in logical coordinates. The transparent fill stays wherever
    // nothing is painted.
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    // Only DrawChildren is passed, so the window background is not painted and the transparent
    // fill shows through.
    view.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Encoding into memory first means a failed encode throws before anything touches the disk.
    require(writer.write(pixmap.toImage()) && !bytes.isEmpty());
    // A full disk must leave no partial image under the snapshot's name: the bytes go to a hidden file beside it,
    // which only a complete write renames into place.
    const std::filesystem::path partial = path.parent_path() / ("." + path.filename().string() + ".partial");
    try {
        platform::fs::writeFile(partial, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        std::filesystem::rename(partial, path);
    } catch (...) {
        // Cleanup uses an error_code so that a failing remove cannot replace the exception being
        // rethrown.
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
}

void spinMainLoop(double seconds) {
    QEventLoop loop;
    // Seconds are truncated to milliseconds (0.25 gives 250). The timer's context is the loop, so
    // it cannot fire after the loop is gone.
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::AllEvents);
}

Rect screenFrame(const Overlay& overlay, const QWidget& view) {
    // The view's bounds in window coordinates, then the panel's conversion to the screen (bottom-left origin).
    const QPoint origin = view.mapTo(probe(overlay).panel(), QPoint(0, 0));
    const Rect panel = probe(overlay).panel()->frame();
    const double w = view.width();
    const double h = view.height();
    // Example: a panel at x 100 with maxY 500, and a view at window origin (10, 40) sized 50×20,
    // gives x 110 and y 500 − 40 − 20 = 440.
    return {panel.x + origin.x(), panel.maxY() - origin.y() - h, w, h};
}

bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

bool intersects(const Rect& a, const Rect& b) {
    // A frame with zero width or height never intersects, even when it lies inside the other
    // frame.
    return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY() && a.width > 0 && a.height > 0 &&
           b.width > 0 && b.height > 0;
}

bool cancelGapFits(const Rect& cancel, const Rect& button) { return std::abs(button.minX() - cancel.maxX() - 8) < 0.1; }

bool insideSurface(const Overlay& overlay, const QWidget& control) {
    // The control's frame is compared with a rectangle at the origin that has the surface's width
    // and height.
    const Rect bounds{0, 0, static_cast<double>(probe(overlay).surface()->width()),
                      static_cast<double>(probe(overlay).surface()->height())};
    return contains(bounds, frameOf(control));
}

double alphaOf(const QWidget& view) {
    // Only an opacity effect counts; any other effect, or none, gives 1.
    if (const auto* effect = dynamic_cast<const QGraphicsOpacityEffect*>(view.graphicsEffect())) {
        return effect->opacity();
    }
    return 1.0;
}

namespace {
// Reads whether a signal has receivers (a protected query of QObject, named through a derived class).
struct SignalProbe : QObject {
    static bool connected(const QObject& object, const QMetaMethod& signal) {
        // isSignalConnected is protected in QObject. A member pointer formed through the derived
        // class can still be applied to any QObject.
        return (object.*(&SignalProbe::isSignalConnected))(signal);
    }
};
}  // namespace

void sendSwitchAction(QCheckBox& box, bool on) {
    box.setChecked(on);
    // setChecked alone does not emit clicked. The receiver check makes a switch with no action end
    // the process with abort, which runUiTest's catch blocks cannot turn into an ordinary failed
    // check.
    if (!SignalProbe::connected(box, QMetaMethod::fromSignal(&QCheckBox::clicked))) {
        std::fprintf(stderr, "A switch without an action: %s\n", box.text().toStdString().c_str());
        std::abort();
    }
    Q_EMIT box.clicked(on);
}

namespace {
std::optional<std::filesystem::path>& toolOverride() {
    // Function-local static shared by both accessors; an empty value means the default location.
    static std::optional<std::filesystem::path> path;
    return path;
}
}  // namespace

std::filesystem::path screenCaptureTool() {
    if (toolOverride()) return *toolOverride();
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // If /proc/self/exe cannot be read, the path is relative to the working directory:
    // "./corvane-screencapture".
    return (error ? std::filesystem::path(".") : self.parent_path()) / "corvane-screencapture";
}

void setScreenCaptureTool(std::optional<std::filesystem::path> path) { toolOverride() = std::move(path); }

void runAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> storage;
    storage.push_back(program.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers stay valid because storage is not changed again while argv is in use.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp, so there is no PATH search. It returns the error number
    // instead of setting errno.
    const int status = posix_spawn(&pid, storage[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        throw platform::Error("The screenshot tool could not be started: " + std::string(std::strerror(status)),
                              "POSIX", status);
    }
    int exitStatus = 0;
    // Only EINTR repeats the wait; any other waitpid error ends it. The collected status is not
    // read.
    while (::waitpid(pid, &exitStatus, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace corvane::uicheck
