// A stand-in meeting application: plays a sound file through the sound server as an ordinary client, so its
// playback stream carries this process's id like any application's, and can show a window on $DISPLAY.
//
//   corvane-fake-meeting-app [--device SINK] [--name NAME] [--id ID] [--loop] [--repeat N] [--start-on-signal]
//                            [--window WxH[+X+Y]] [FILE]
//
// --device  the sink to play into (the server's default otherwise)
// --name    the client's application name (default "Fake Meeting")
// --id      the client's application id (none by default)
// --loop    play the file again and again until killed
// --repeat  play the file N times (default 1)
// --start-on-signal  play silence until SIGUSR1 arrives, then the file (its stream exists before the speech starts)
// --window  show a top-level window of that geometry, titled NAME, with WM_CLASS "fake-meeting" / ID (NAME without
//           an id) and _NET_WM_PID, painted left half red, right half blue by the server itself (no event loop);
//           prints "window 0x<id>" once it is mapped. Without FILE it stays until killed.
//
// The stream keeps about 50 ms queued in the server, so what is written is heard (and captured) at once.
// It prints "playing" on standard output once its stream is open, and exits 0 after the last play.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>

#include <signal.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t started = 0;
void onStart(int) { started = 1; }

int usage(const char* why) {
    std::fprintf(stderr, "corvane-fake-meeting-app: %s\nusage: corvane-fake-meeting-app [--device SINK] [--name NAME] "
                         "[--id ID] [--loop] [--repeat N] [--start-on-signal] [--window WxH[+X+Y]] [FILE]\n", why);
    return 2;
}

// Maps the pattern window; false when the display cannot be opened or the geometry is malformed.
bool showWindow(const std::string& geometry, const std::string& name, const std::string& applicationId) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0;
    const int mask = XParseGeometry(geometry.c_str(), &x, &y, &width, &height);
    if (!(mask & WidthValue) || !(mask & HeightValue) || width == 0 || height == 0) return false;
    const Window root = DefaultRootWindow(display);
    const int depth = DefaultDepth(display, DefaultScreen(display));
    const Pixmap pattern = XCreatePixmap(display, root, width, height, static_cast<unsigned>(depth));
    GC gc = XCreateGC(display, pattern, 0, nullptr);
    XSetForeground(display, gc, 0xff0000);
    XFillRectangle(display, pattern, gc, 0, 0, width / 2, height);
    XSetForeground(display, gc, 0x0000ff);
    XFillRectangle(display, pattern, gc, static_cast<int>(width / 2), 0, width - width / 2, height);
    XFreeGC(display, gc);
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = pattern;
    const Window window = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixmap, &attributes);
    XFreePixmap(display, pattern);
    std::string instance = "fake-meeting", cls = applicationId;
    XClassHint hint{instance.data(), cls.data()};
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, name.c_str());
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // Placed where asked even under a window manager.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(display, window, &hints);
    XMapRaised(display, window);
    XSync(display, False);
    std::printf("window 0x%lx\n", window);
    std::fflush(stdout);
    return true;  // the connection stays open for the life of the process
}

}  // namespace

int main(int argc, char** argv) {
    std::string device, name = "Fake Meeting", id, file, window;
    bool loop = false, onSignal = false;
    long repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "--device") {
            if (!value(device)) return usage("--device needs a sink name");
        } else if (a == "--name") {
            if (!value(name)) return usage("--name needs a text");
        } else if (a == "--id") {
            if (!value(id)) return usage("--id needs a text");
        } else if (a == "--window") {
            if (!value(window)) return usage("--window needs a geometry");
        } else if (a == "--loop") {
            loop = true;
        } else if (a == "--start-on-signal") {
            onSignal = true;
        } else if (a == "--repeat") {
            std::string n;
            if (!value(n)) return usage("--repeat needs a count");
            char* end = nullptr;
            repeat = std::strtol(n.c_str(), &end, 10);
            if (!end || *end || repeat < 1) return usage("--repeat needs a positive count");
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (file.empty()) {
            file = a;
        } else {
            return usage("only one file can be played");
        }
    }
    if (!window.empty()) {
        if (!showWindow(window, name, id.empty() ? name : id)) return usage("cannot show the window");
        if (file.empty()) {
            for (;;) pause();
        }
    }
    if (file.empty()) return usage("no file given");

    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (!sound) return usage(sf_strerror(nullptr));
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(sound, samples.data(), info.frames);
    sf_close(sound);
    samples.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));

    // The id is a client property; libpulse takes extra client properties from the environment.
    if (!id.empty()) setenv("PULSE_PROP_application.id", id.c_str(), 1);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(info.samplerate),
                              static_cast<std::uint8_t>(info.channels)};
    if (onSignal) {
        struct sigaction action {};
        action.sa_handler = onStart;
        sigaction(SIGUSR1, &action, nullptr);
    }
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, name.c_str(), PA_STREAM_PLAYBACK, device.empty() ? nullptr : device.c_str(),
                                   "meeting audio", &spec, nullptr, &attributes, &error);
    if (!out) {
        std::fprintf(stderr, "corvane-fake-meeting-app: %s\n", pa_strerror(error));
        return 1;
    }
    std::printf("playing\n");
    std::fflush(stdout);
    // Silence, 20 ms at a time, until told to start.
    const std::vector<float> silence(static_cast<std::size_t>(info.samplerate / 50) * static_cast<std::size_t>(info.channels));
    while (onSignal && !started) {
        if (pa_simple_write(out, silence.data(), silence.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "corvane-fake-meeting-app: %s\n", pa_strerror(error));
            pa_simple_free(out);
            return 1;
        }
    }
    for (long played = 0; loop || played < repeat; ++played) {
        if (pa_simple_write(out, samples.data(), samples.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "corvane-fake-meeting-app: %s\n", pa_strerror(error));
            pa_simple_free(out);
            return 1;
        }
    }
    pa_simple_drain(out, &error);
    pa_simple_free(out);
    return 0;
}
