// The screenshots' capture service over the X11 desktop.
#include <algorithm>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "Platform/desktop/X11Desktop.hpp"

namespace corvane {

namespace {

namespace x11 = platform::desktop::x11;

QImage toSize(const QImage& image, int width, int height) {
    // Already at the requested size: returned as is, without rescaling.
    if (image.size() == QSize(width, height)) return image;
    // Stretched to exactly the requested pixel size; the aspect ratio is not preserved.
    return image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

class X11ScreenCapture : public ScreenCaptureService {
public:
    // Opening the desktop can throw X11Error; makeX11ScreenCapture turns that into a null service.
    explicit X11ScreenCapture(const char* display) : desktop_(display) {}

    std::vector<ShareableWindow> shareableWindows() override {
        std::vector<ShareableWindow> out;
        for (const auto& w : desktop_.windows())
            out.push_back({w.id, w.pid, w.name, w.applicationId, w.layer, QRectF(w.frame)});
        return out;
    }
    std::vector<ShareableDisplay> shareableDisplays() override {
        std::vector<ShareableDisplay> out;
        for (const auto& m : desktop_.monitors())
            out.push_back({m.number, double(m.frame.width()), double(m.frame.height())});
        return out;
    }
    std::vector<DesktopScreen> screens() override {
        auto monitors = desktop_.monitors();
        // The primary monitor is the main screen, first in the list.
        std::stable_partition(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
        std::vector<DesktopScreen> out;
        for (const auto& m : monitors) out.push_back({QRectF(m.frame), m.number});
        return out;
    }
    QPointF pointerLocation() override { return desktop_.pointer(); }
    std::vector<std::uint32_t> onScreenOrder() override {
        std::vector<std::uint32_t> out;
        const auto windows = desktop_.windows();
        // The desktop's list is reversed to give the front-to-back order the interface promises.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) out.push_back(it->id);
        return out;
    }
    QImage captureWindow(std::uint32_t windowID, int width, int height) override {
        try {
            return toSize(desktop_.captureWindow(windowID), width, height);
        } catch (const x11::X11Error& error) {
            throw CorvaneError::unavailable(error.what());
        }
    }
    QImage captureDisplay(std::uint32_t displayID, const std::string& excludedPrefix, int width,
                          int height) override {
        std::optional<QRect> frame;
        for (const auto& m : desktop_.monitors())
            if (m.number == displayID) frame = m.frame;
        // A display that no longer exists is an error, not a capture of another monitor.
        if (!frame) throw CorvaneError::unavailable("the display is gone");
        std::set<std::uint32_t> excluded;
        for (const auto& w : desktop_.windows())
            if (w.applicationId.rfind(excludedPrefix, 0) == 0) excluded.insert(w.id);
        try {
            return toSize(desktop_.captureArea(*frame, excluded), width, height);
        } catch (const x11::X11Error& error) {
            throw CorvaneError::unavailable(error.what());
        }
    }

private:
    x11::X11Desktop desktop_;
};

}  // namespace

std::shared_ptr<ScreenCaptureService> makeX11ScreenCapture(const char* display) {
    try {
        // An X11 display that cannot be opened yields null; capture tries again on its next call.
        return std::make_shared<X11ScreenCapture>(display);
    } catch (const x11::X11Error&) {
        return nullptr;
    }
}

}  // namespace corvane
