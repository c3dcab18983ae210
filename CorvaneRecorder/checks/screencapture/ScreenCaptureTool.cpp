// corvane-screencapture: writes one X11 window's pixels as PNG.
//
//   corvane-screencapture -x -l <window id> <path>
//
// "-x" (silent) is accepted for the interface checks' sake and changes nothing: this tool never makes a sound.
// The display is $DISPLAY. Exit status 0 when the PNG was written, 1 on a bad command line, 2 when the display or
// the window cannot be read, 3 when the file cannot be written.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Qt before Xlib: Xlib's macros (Status, None, ...) clash with Qt's names.
#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

int fail(int status, const char* message) {
    std::fprintf(stderr, "corvane-screencapture: %s\n", message);
    return status;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The position of the lowest set bit and the width of a colour mask.
void maskShape(unsigned long mask, int& shift, int& bits) {
    shift = 0;
    bits = 0;
    if (mask == 0) return;
    while ((mask & 1UL) == 0) {
        mask >>= 1;
        ++shift;
    }
    while ((mask & 1UL) != 0) {
        mask >>= 1;
        ++bits;
    }
}

int channel(unsigned long pixel, int shift, int bits) {
    if (bits == 0) return 0;
    const unsigned long value = (pixel >> shift) & ((1UL << bits) - 1);
    return static_cast<int>(value * 255 / ((1UL << bits) - 1));
}

}  // namespace

int main(int argc, char** argv) {
    std::string windowText;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-x") continue;
        if (a == "-l" && i + 1 < argc) {
            windowText = argv[++i];
        } else if (path.empty() && !a.empty() && a[0] != '-') {
            path = a;
        } else {
            return fail(1, "usage: corvane-screencapture -x -l <window id> <path>");
        }
    }
    if (windowText.empty() || path.empty()) return fail(1, "usage: corvane-screencapture -x -l <window id> <path>");
    char* end = nullptr;
    const unsigned long long id = std::strtoull(windowText.c_str(), &end, 0);
    if (end == windowText.c_str() || *end != '\0' || id == 0) return fail(1, "the window id is not a number");

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return fail(2, "cannot open the display");
    XSetErrorHandler(ignoreErrors);
    const auto window = static_cast<Window>(id);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.width <= 0 || attributes.height <= 0) {
        XCloseDisplay(display);
        return fail(2, "cannot read the window");
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        XCloseDisplay(display);
        return fail(2, "cannot read the window's pixels (is it mapped?)");
    }
    int rs = 0, rb = 0, gs = 0, gb = 0, bs = 0, bb = 0;
    maskShape(image->red_mask, rs, rb);
    maskShape(image->green_mask, gs, gb);
    maskShape(image->blue_mask, bs, bb);
    QImage out(image->width, image->height, QImage::Format_RGB32);
    for (int y = 0; y < image->height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(channel(pixel, rs, rb), channel(pixel, gs, gb), channel(pixel, bs, bb));
        }
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    if (!out.save(QString::fromStdString(path), "PNG")) return fail(3, "cannot write the PNG");
    return 0;
}
