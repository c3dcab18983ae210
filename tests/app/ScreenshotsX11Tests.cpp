// Screenshots and the application queries on the X11 desktop, under a private Xvfb that this program starts, with
// the application itself on the xcb platform. Windows made here carry a pid and a class and show a known pattern
// (left half one colour, right half another) as their background, so the server paints them without an event loop;
// the fake meeting application shows its own pattern window (left red, right blue).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QWidget>
#include <QWindow>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "Platform/desktop/X11Desktop.hpp"
#include "tests/support/screenshots/FakeMeetingWindow.hpp"
#include "tests/support/screenshots/PrivateDesktop.hpp"

// Xlib last: its macros (Bool, Status) clash with Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

using namespace corvane;
using corvane::testing::FakeMeetingWindow;
namespace x11 = platform::desktop::x11;

namespace {

// Runs MeetingScreenshots and X11Desktop against a real X server provided by a global test
// environment. The Windows helper makes top-level windows on its own Xlib connection, setting
// their pid, class, window type and two-colour background. Each test then captures and checks
// sizes and sampled colours. Colours are compared with a tolerance, because captures are scaled
// and JPEG-encoded. The fixture opens a fresh connection and capture service for each test and
// releases the service first. Registering the environment at static initialisation makes gtest set
// it up before the first test, and gtest owns the object.
[[maybe_unused]] const auto* const privateDesktop =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::PrivateDesktopEnvironment("corvane-screenshot-tests"));

// Xlib's default handler ends the process on a protocol error. This one ignores errors, so calls
// on windows that are already gone (in exists or in cleanup) simply fail.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The test's own client: makes windows, moves the focus and the pointer, and reads what the server holds.
class Windows {
public:
    // The handler is installed for the whole process and stays after this object is gone.
    Windows() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignoreErrors); }
    // Destroys only the windows still recorded in made_. close removes its entry, so nothing is
    // destroyed twice.
    ~Windows() {
        for (Window w : made_) XDestroyWindow(display_, w);
        XCloseDisplay(display_);
    }
    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // By default: a green, mapped, managed window of class Other with no pid and no window type. A
    // null cls leaves the class hint unset.
    struct Spec {
        QRect frame;
        const char* cls = "Other";
        std::optional<unsigned long> pid;
        QColor left = Qt::green, right = Qt::green;
        bool overrideRedirect = false;
        const char* type = nullptr;  // _NET_WM_WINDOW_TYPE_<type>
        bool mapped = true;
    };
    Window make(const Spec& spec) {
        const int w = spec.frame.width(), h = spec.frame.height();
        // The pattern pixmap uses the default depth so it can serve as the window's background.
        Pixmap pattern = XCreatePixmap(display_, root(), w, h, DefaultDepth(display_, DefaultScreen(display_)));
        GC gc = XCreateGC(display_, pattern, 0, nullptr);
        // rgb() & 0xffffff drops the alpha byte, leaving the 0xRRGGBB value used as the pixel.
        XSetForeground(display_, gc, spec.left.rgb() & 0xffffff);
        XFillRectangle(display_, pattern, gc, 0, 0, w / 2, h);
        XSetForeground(display_, gc, spec.right.rgb() & 0xffffff);
        // The right half starts at w / 2 and takes w - w / 2 columns, so odd widths are fully
        // covered: 101 gives 50 + 51.
        XFillRectangle(display_, pattern, gc, w / 2, 0, w - w / 2, h);
        XFreeGC(display_, gc);
        XSetWindowAttributes a{};
        // The server paints a background pixmap itself on expose, so these windows show the
        // pattern without any client drawing.
        a.background_pixmap = pattern;
        a.override_redirect = spec.overrideRedirect;
        Window win = XCreateWindow(display_, root(), spec.frame.x(), spec.frame.y(), w, h, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWBackPixmap | CWOverrideRedirect, &a);
        // The window keeps its background after the pixmap is freed, so the pixmap can be freed at
        // once.
        XFreePixmap(display_, pattern);
        if (spec.cls) {
            XClassHint hint{const_cast<char*>(spec.cls), const_cast<char*>(spec.cls)};
            XSetClassHint(display_, win, &hint);
        }
        if (spec.pid) {
            // Xlib takes format-32 property data as longs, hence an unsigned long here.
            const unsigned long pid = *spec.pid;
            XChangeProperty(display_, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        if (spec.type) {
            const Atom type = atom((std::string("_NET_WM_WINDOW_TYPE_") + spec.type).c_str());
            XChangeProperty(display_, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&type), 1);
        }
        // XMapRaised puts the new window on top, so later windows stack in front of earlier ones.
        // XSync ensures the server has handled everything before the test goes on.
        if (spec.mapped) XMapRaised(display_, win);
        XSync(display_, False);
        made_.push_back(win);
        return win;
    }
    Window child(Window parent) {
        // A 50 × 50 child. It is not recorded in made_, because destroying its parent destroys it
        // too.
        Window win = XCreateSimpleWindow(display_, parent, 10, 10, 50, 50, 0, 0, 0);
        XMapWindow(display_, win);
        XSync(display_, False);
        return win;
    }
    void close(Window w) {
        XDestroyWindow(display_, w);
        XSync(display_, False);
        std::erase(made_, w);
    }
    void focus(Window w) {
        XSetInputFocus(display_, w, RevertToNone, CurrentTime);
        XSync(display_, False);
    }
    // Writes _NET_ACTIVE_WINDOW on the root, as a window manager would. A value of 0 leaves no
    // active window.
    void setActive(Window w) {
        const unsigned long value = w;
        XChangeProperty(display_, root(), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(display_, False);
    }
    void warpPointer(int x, int y) {
        XWarpPointer(display_, None, root(), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }
    bool exists(Window w) {
        XWindowAttributes attributes{};
        // Nonzero only while the window exists. For a missing window, the error goes to
        // ignoreErrors.
        return XGetWindowAttributes(display_, w, &attributes) != 0;
    }
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

private:
    Display* display_;
    std::vector<Window> made_;
};

QImage decodeJpeg(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

// Each channel must be within 39, which lets JPEG and scaling shift the colours slightly.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

// Waits (events running) until `done` holds; false after fifteen seconds (a loaded machine is slow to paint).
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Events are processed while waiting, so Qt windows get mapped and painted.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A window of ours, painted red by Qt, like the overlay panel.
std::unique_ptr<QWidget> ownRedWindow(QRect frame) {
    // A frameless tool window whose background Qt fills with red. It stays on screen until the
    // returned pointer is destroyed.
    auto widget = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::red);
    widget->setPalette(palette);
    widget->setGeometry(frame);
    widget->show();
    return widget;
}

class ScreenshotsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // Without DISPLAY set, there is no server, and every test here stops early.
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the private desktop did not start";
        windows = std::make_unique<Windows>();
        service = makeX11ScreenCapture();
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        // The capture service is released before the connection that made the windows.
        service.reset();
        windows.reset();
    }
    std::unique_ptr<Windows> windows;
    std::shared_ptr<ScreenCaptureService> service;
};

}  // namespace

TEST_F(ScreenshotsX11, FakeMeetingWindowIsCapturedWithItsPatternUntilItCloses) {
    FakeMeetingWindow meeting("500x300+100+100", "Fake Meeting");
    ASSERT_TRUE(meeting.running()) << meeting.failure();
    const std::int32_t target = meeting.pid();
    const unsigned long pid = static_cast<unsigned long>(target);
    // In front of it: windows of the same process that are never candidates, and another application's window
    // covering it.
    windows->make({QRect(50, 50, 90, 400), "Fake Meeting", pid});
    windows->make({QRect(50, 50, 600, 400), "Fake Meeting", pid, Qt::green, Qt::green, true});
    windows->make({QRect(80, 80, 700, 500), "Other", 1, Qt::white, Qt::white});

    MeetingScreenshots shots(service);
    const auto captured = shots.capture(target, false);
    EXPECT_EQ(captured.source, "Fake Meeting");
    EXPECT_EQ(shots.windowID, meeting.window());
    const QImage image = decodeJpeg(captured.data);
    // 500 × 300 at scale 2. Red at x 100 and blue at x 900 show the meeting window's own content,
    // not the white window covering it.
    ASSERT_EQ(image.size(), QSize(1000, 600));
    EXPECT_TRUE(near(image.pixelColor(100, 300), Qt::red)) << image.pixelColor(100, 300).name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(900, 300), Qt::blue)) << image.pixelColor(900, 300).name().toStdString();

    // A newer front-most window of the application does not replace the remembered one...
    windows->make({QRect(900, 100, 300, 300), "Fake Meeting", pid, Qt::yellow, Qt::yellow});
    // The yellow window is newer and in front, yet the remembered window is still the one
    // captured.
    EXPECT_TRUE(near(decodeJpeg(shots.capture(target, false).data).pixelColor(100, 300), Qt::red));
    // ...and once the remembered one is closed, every later screenshot of the meeting fails.
    const Window gone = meeting.window();
    meeting.stop();
    // Waits until the server has destroyed the window after the fake application stops.
    ASSERT_TRUE(eventually([&] { return !windows->exists(gone); }));
    for (int i = 0; i < 2; ++i) EXPECT_THROW(shots.capture(target, false), CorvaneError);
}

TEST_F(ScreenshotsX11, OnlyNormalWindowsWiderAndTallerThan100PointsAreChosen) {
    struct Case {
        const char* name;
        QRect frame;
        bool overrideRedirect;
        const char* type;
        bool chosen;
    };
    const Case cases[] = {
        {"100 wide", QRect(10, 10, 100, 300), false, nullptr, false},
        {"100 tall", QRect(10, 10, 300, 100), false, nullptr, false},
        {"override-redirect", QRect(10, 10, 600, 400), true, nullptr, false},
        {"dock", QRect(10, 10, 600, 400), false, "DOCK", false},
        {"tooltip", QRect(10, 10, 600, 400), false, "TOOLTIP", false},
        {"101 × 101", QRect(10, 10, 101, 101), false, nullptr, true},
        {"dialog", QRect(10, 10, 400, 200), false, "DIALOG", true},
        {"normal", QRect(10, 10, 400, 200), false, "NORMAL", true},
    };
    std::int32_t pid = 7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Windows from earlier cases stay open until the fixture ends, so a fresh pid per case
        // keeps them out of the candidates.
        ++pid;  // each case its own application, with this one window
        windows->make({c.frame, "Meeting", static_cast<unsigned long>(pid), Qt::red, Qt::blue, c.overrideRedirect,
                       c.type});
        MeetingScreenshots shots(service);
        if (c.chosen) {
            const QImage image = decodeJpeg(shots.capture(pid, false).data);
            // The JPEG has exactly the size that outputSize gives for the frame.
            EXPECT_EQ(image.size(), MeetingScreenshots::outputSize(c.frame.width(), c.frame.height()));
        } else {
            EXPECT_THROW(shots.capture(pid, false), CorvaneError);
            EXPECT_FALSE(shots.windowID);
        }
    }

    // Of several candidates, the front-most one.
    ++pid;
    windows->make({QRect(10, 10, 400, 200), "Meeting", static_cast<unsigned long>(pid), Qt::red, Qt::red});
    // Made later and raised, the blue window is on top. 300 × 200 at scale 2 is 600 × 400, and its
    // centre is blue.
    windows->make({QRect(500, 10, 300, 200), "Meeting", static_cast<unsigned long>(pid), Qt::blue, Qt::blue});
    MeetingScreenshots shots(service);
    const QImage image = decodeJpeg(shots.capture(pid, false).data);
    EXPECT_EQ(image.size(), QSize(600, 400));
    EXPECT_TRUE(near(image.pixelColor(300, 200), Qt::blue));
}

TEST_F(ScreenshotsX11, EntireDisplayUnderThePointerLeavesOurOwnWindowsOut) {
    // A blue window fills the 1600 × 1000 screen, and our red window lies over part of it.
    windows->make({QRect(0, 0, 1600, 1000), "Desktop", 1, Qt::blue, Qt::blue});
    const auto own = ownRedWindow(QRect(400, 300, 400, 300));
    // Ours is on screen: a picture of the display with nothing left out shows it.
    x11::X11Desktop desktop;
    // Waits until a plain area capture, with nothing left out, shows red where our window lies.
    // Otherwise the check below could pass only because our window is not painted yet.
    ASSERT_TRUE(eventually([&] {
        return near(desktop.captureArea(QRect(0, 0, 1600, 1000), {}).pixelColor(600, 450), Qt::red);
    }));

    MeetingScreenshots shots(service);
    const auto captured = shots.capture(std::nullopt, false);
    EXPECT_EQ(captured.source, "Entire display 1");
    const QImage image = decodeJpeg(captured.data);
    ASSERT_EQ(image.size(), QSize(1920, 1200));
    // The screen is scaled by 1.2 to 1920 × 1200, so the centre of our window at (600, 450) lands
    // at (720, 540). Blue there means our window was left out.
    EXPECT_TRUE(near(image.pixelColor(720, 540), Qt::blue)) << image.pixelColor(720, 540).name().toStdString();
}

TEST_F(ScreenshotsX11, TheDisplayIsTheMonitorUnderThePointer) {
    // Two monitors side by side: the left one keeps the screen's output, the right one has none.
    Display* d = windows->display();
    XRRScreenResources* resources = XRRGetScreenResources(d, windows->root());
    ASSERT_TRUE(resources && resources->noutput > 0);
    RROutput output = resources->outputs[0];
    XRRMonitorInfo left{}, right{};
    left.name = windows->atom("LEFT");
    left.primary = True;
    // Each monitor is 800 × 1000 pixels and 200 × 250 millimetres. The left one is primary and
    // carries the screen's first output.
    left.x = 0, left.y = 0, left.width = 800, left.height = 1000, left.mwidth = 200, left.mheight = 250;
    left.noutput = 1;
    left.outputs = &output;
    // right starts as a copy of left, then gets its own name, primary flag, x and outputs.
    right = left;
    right.name = windows->atom("RIGHT");
    right.primary = False;
    right.x = 800;
    right.noutput = 0;
    right.outputs = nullptr;
    XRRSetMonitor(d, windows->root(), &left);
    XRRSetMonitor(d, windows->root(), &right);
    XSync(d, False);
    XRRFreeScreenResources(resources);

    x11::X11Desktop desktop(nullptr, false);
    const auto monitors = desktop.monitors();
    // The monitor's number is not fixed, so the right monitor is found by its frame.
    const auto rightMonitor = std::find_if(monitors.begin(), monitors.end(),
                                           [](const auto& m) { return m.frame == QRect(800, 0, 800, 1000); });
    ASSERT_NE(rightMonitor, monitors.end());
    windows->make({QRect(0, 0, 800, 1000), "Desktop", 1, Qt::green, Qt::green});
    windows->make({QRect(800, 0, 800, 1000), "Desktop", 1, Qt::red, Qt::blue});

    // The pointer at x 1200 is on the right monitor, which spans x 800 to 1600.
    windows->warpPointer(1200, 500);
    MeetingScreenshots shots(service);
    const auto captured = shots.capture(std::nullopt, false);
    EXPECT_EQ(captured.source, "Entire display " + std::to_string(rightMonitor->number));
    const QImage image = decodeJpeg(captured.data);
    // 800 × 1000 with its longest side taken to 1920 is 1536 × 1920. The window's seam at x 400
    // moves to x 768, so x 300 is red and x 1200 is blue.
    ASSERT_EQ(image.size(), QSize(1536, 1920));
    EXPECT_TRUE(near(image.pixelColor(300, 960), Qt::red));
    EXPECT_TRUE(near(image.pixelColor(1200, 960), Qt::blue));

    // Removing both monitors gives later tests back the single screen.
    for (const char* name : {"LEFT", "RIGHT"}) XRRDeleteMonitor(d, windows->root(), windows->atom(name));
    XSync(d, False);
}

TEST_F(ScreenshotsX11, OurWindowsCarryTheApplicationId) {
    // The application's desktop file name is the id that its windows must carry.
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "app.corvane.recorder");
    const auto own = ownRedWindow(QRect(50, 50, 200, 200));
    const auto id = static_cast<std::uint32_t>(own->winId());
    x11::X11Desktop desktop(nullptr, false);
    std::optional<x11::TopLevel> found;
    // Polls until the Qt window is mapped and listed by windows().
    ASSERT_TRUE(eventually([&] {
        for (const auto& w : desktop.windows())
            if (w.id == id) found = w;
        return found.has_value();
    }));
    EXPECT_EQ(found->applicationId, "app.corvane.recorder");
    // The reported pid is this test process, which owns the Qt window.
    EXPECT_EQ(found->pid, getpid());
}

TEST_F(ScreenshotsX11, FrontmostApplicationFollowsTheActiveWindowThenTheFocus) {
    FakeMeetingWindow meeting("400x300+100+100", "Fake Meeting", "com.example.fake-meeting");
    ASSERT_TRUE(meeting.running()) << meeting.failure();
    const auto own = ownRedWindow(QRect(700, 100, 200, 200));
    // Waits for our window to be exposed, so it exists on the server before it is made active.
    ASSERT_TRUE(eventually([&] { return own->windowHandle() && own->windowHandle()->isExposed(); }));
    const Window ours = static_cast<Window>(own->winId());
    // This window has no class hint and no pid property.
    const Window plain = windows->make({QRect(900, 500, 300, 300), nullptr, std::nullopt});  // no class, no pid
    x11::X11Desktop desktop(nullptr, false);

    struct Step {
        const char* name;
        Window active;  // 0: no active window
        Window focus;
        std::optional<pid_t> pid;
        std::optional<std::string> id;
    };
    // Each step sets both the active window and the focus, overwriting the previous step's values.
    // When the focus is on a child of a window without owner properties, the result is this
    // process, the client that created it, with no application id.
    const Step steps[] = {
        {"focus only", 0, meeting.window(), meeting.pid(), "com.example.fake-meeting"},
        {"active beats focus", ours, meeting.window(), getpid(), "app.corvane.recorder"},
        {"focus on a child of a window without owner properties: the client that made it", 0,
         windows->child(plain), getpid(), std::nullopt},
        {"no focus", 0, None, std::nullopt, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // setActive(0) writes 0, which counts as no active window.
        windows->setActive(step.active);
        windows->focus(step.focus);
        const auto front = desktop.frontmostApplication();
        ASSERT_EQ(front.has_value(), step.pid.has_value());
        if (!front) continue;
        EXPECT_EQ(front->processIdentifier, *step.pid);
        EXPECT_EQ(front->bundleIdentifier, step.id);
    }
}

TEST_F(ScreenshotsX11, RunningApplicationsByIdIncludeHiddenWindows) {
    FakeMeetingWindow meeting("300x200+10+10", "Fake Meeting", "com.example.fake-meeting");
    ASSERT_TRUE(meeting.running()) << meeting.failure();
    // pid 4242's window is never mapped but still counts, and pid 4243's two windows give it one
    // entry.
    windows->make({QRect(10, 10, 300, 300), "com.example.hidden", 4242, Qt::green, Qt::green, false, nullptr, false});
    windows->make({QRect(10, 10, 300, 300), "com.example.hidden", 4243, Qt::green, Qt::green});
    windows->make({QRect(10, 10, 300, 300), "com.example.hidden", 4243, Qt::green, Qt::green});
    x11::X11Desktop desktop(nullptr, false);
    EXPECT_EQ(desktop.runningProcesses("com.example.fake-meeting"), std::vector<pid_t>{meeting.pid()});
    EXPECT_EQ(desktop.runningProcesses("com.example.hidden"), (std::vector<pid_t>{4242, 4243}));
    EXPECT_TRUE(desktop.runningProcesses("com.example.absent").empty());
    // An empty id finds no process.
    EXPECT_TRUE(desktop.runningProcesses("").empty());
}

TEST_F(ScreenshotsX11, WindowManagerStackingListWinsAndAVanishedEntryHidesNothingElse) {
    const Window bottom = windows->make({QRect(10, 10, 300, 200), "Meeting", 7100, Qt::red, Qt::red});
    const Window top = windows->make({QRect(400, 10, 300, 200), "Meeting", 7100, Qt::blue, Qt::blue});
    // A window manager's list: a window that no longer exists, then the two in the opposite of their server order.
    const unsigned long list[] = {0x3fffff0, top, bottom};
    XChangeProperty(windows->display(), windows->root(), windows->atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(list), 3);
    XSync(windows->display(), False);

    x11::X11Desktop desktop(nullptr, false);
    std::vector<std::uint32_t> ids;
    for (const auto& w : desktop.windows()) ids.push_back(w.id);
    // windows() follows the list's order, so bottom, the window made first, now comes last.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom)}));
    // Both windows share pid 7100 and the class Meeting, so exactly one process is found.
    EXPECT_EQ(desktop.runningProcesses("Meeting"), std::vector<pid_t>{7100});

    // The front-most window is now the one the list puts last.
    MeetingScreenshots shots(service);
    // The list puts bottom last, so it counts as front-most. 300 × 200 at scale 2 is 600 × 400,
    // and its centre (300, 200) is red.
    EXPECT_TRUE(near(decodeJpeg(shots.capture(7100, false).data).pixelColor(300, 200), Qt::red));

    // Deleting the property keeps the list from affecting later tests.
    XDeleteProperty(windows->display(), windows->root(), windows->atom("_NET_CLIENT_LIST_STACKING"));
    XSync(windows->display(), False);
}
