// Screenshots on a private virtual X server: windows made here carry a pid and a class and show a known pattern
// (left half red, right half blue) as their background, so the server paints them without an event loop.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImageReader>

#include "CorvaneRecorder/Core.hpp"
#include "CorvaneRecorder/Screenshots.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

// Xlib last: its macros (Bool, Status) clash with Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace corvane;

namespace {

// Xvfb on a display it picks itself; stopped by pid on every path.
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                   "+extension", "Composite", "+extension", "RANDR", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buffer[32] = {};
        const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (n > 0) display_ = ":" + std::string(buffer, buffer + n - (buffer[n - 1] == '\n'));
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

class Windows {
public:
    explicit Windows(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~Windows() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }

    Window make(int x, int y, int w, int h, const char* cls, QColor left, QColor right, bool overrideRedirect = false) {
        const int screen = DefaultScreen(display_);
        Pixmap pattern = XCreatePixmap(display_, DefaultRootWindow(display_), w, h, DefaultDepth(display_, screen));
        GC gc = XCreateGC(display_, pattern, 0, nullptr);
        XSetForeground(display_, gc, left.rgb() & 0xffffff);
        XFillRectangle(display_, pattern, gc, 0, 0, w / 2, h);
        XSetForeground(display_, gc, right.rgb() & 0xffffff);
        XFillRectangle(display_, pattern, gc, w / 2, 0, w - w / 2, h);
        XFreeGC(display_, gc);
        XSetWindowAttributes a{};
        a.background_pixmap = pattern;
        a.override_redirect = overrideRedirect;
        Window win = XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixmap | CWOverrideRedirect, &a);
        XFreePixmap(display_, pattern);
        XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
        XSetClassHint(display_, win, &hint);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(display_, win, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(display_, win);
        XSync(display_, False);
        return win;
    }
    void close(Window w) {
        XDestroyWindow(display_, w);
        XSync(display_, False);
    }

private:
    Display* display_;
};

QImage decodeJpeg(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

class ScreenshotsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        corvane::testing::ensureApplication();
        if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        // A loaded machine may refuse the first connections for a moment after the server announced itself.
        for (int attempt = 0; attempt < 50; ++attempt) {
            windows = std::make_unique<Windows>(server.display());
            if (windows->display()) break;
            usleep(100000);
        }
        // Another server holding the same display number in a shared abstract namespace refuses us: not our fault.
        if (!windows->display()) GTEST_SKIP() << "cannot connect to the private Xvfb at " << server.display();
        service = makeX11ScreenCapture(server.display().c_str());
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        service.reset();
        windows.reset();
    }
    PrivateXServer server;
    std::unique_ptr<Windows> windows;
    std::shared_ptr<ScreenCaptureService> service;
};

}  // namespace

TEST_F(ScreenshotsX11, MeetingWindowIsCapturedWithItsPatternEvenWhenCovered) {
    const std::int32_t pid = getpid();
    windows->make(50, 50, 90, 400, "Meet", Qt::green, Qt::green);              // too narrow
    windows->make(50, 50, 600, 400, "Meet", Qt::green, Qt::green, true);       // not layer 0
    const Window meeting = windows->make(100, 100, 500, 300, "Meet", Qt::red, Qt::blue);
    windows->make(700, 100, 300, 300, "Meet", Qt::yellow, Qt::yellow);         // in front, but chosen later
    windows->make(80, 80, 700, 500, "Other", Qt::white, Qt::white);            // covers the meeting window

    MeetingScreenshots shots(service);
    shots.windowID = static_cast<std::uint32_t>(meeting);
    const auto captured = shots.capture(pid, false);
    EXPECT_EQ(captured.source, "Meet");
    const QImage image = decodeJpeg(captured.data);
    ASSERT_EQ(image.size(), QSize(1000, 600));
    EXPECT_TRUE(near(image.pixelColor(100, 300), Qt::red));
    EXPECT_TRUE(near(image.pixelColor(900, 300), Qt::blue));

    // Without a remembered window the front-most candidate of the process wins (here the covering one, 700 × 500).
    MeetingScreenshots fresh(service);
    EXPECT_EQ(decodeJpeg(fresh.capture(pid, false).data).size(), QSize(1400, 1000));

    windows->close(meeting);
    for (int i = 0; i < 2; ++i) EXPECT_THROW(shots.capture(pid, false), CorvaneError);
}

TEST_F(ScreenshotsX11, EntireDisplayLeavesOurOwnWindowsOut) {
    windows->make(0, 0, 1600, 1000, "Desktop", Qt::blue, Qt::blue);
    windows->make(400, 300, 400, 300, "app.corvane.recorder", Qt::red, Qt::red);
    MeetingScreenshots shots(service);
    const auto captured = shots.capture(std::nullopt, false);
    EXPECT_EQ(captured.source, "Entire display 1");
    const QImage image = decodeJpeg(captured.data);
    ASSERT_EQ(image.size(), QSize(1920, 1200));
    EXPECT_TRUE(near(image.pixelColor(720, 540), Qt::blue)) << image.pixelColor(720, 540).name().toStdString();
}
