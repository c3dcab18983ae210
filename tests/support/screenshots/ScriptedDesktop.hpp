#pragma once
// A desktop capture service the test scripts: its windows, displays, screens, pointer and stacking order are
// plain fields; captures return an image of the asked size with a known pattern and are recorded.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CorvaneRecorder/screenshots/Screenshots.hpp"

namespace corvane::testing {

class ScriptedDesktop : public ScreenCaptureService {
public:
    struct Request {
        bool window = false;
        std::uint32_t id = 0;
        std::string excludedPrefix;
        int width = 0, height = 0;
    };

    std::vector<ShareableWindow> windows;
    std::vector<ShareableDisplay> displays;
    std::vector<DesktopScreen> screenList;
    QPointF pointer;
    std::vector<std::uint32_t> order;  // front to back
    std::vector<Request> requests;
    std::function<void()> duringCapture;  // runs inside each capture, before the image is made

    std::vector<ShareableWindow> shareableWindows() override { return windows; }
    std::vector<ShareableDisplay> shareableDisplays() override { return displays; }
    std::vector<DesktopScreen> screens() override { return screenList; }
    QPointF pointerLocation() override { return pointer; }
    std::vector<std::uint32_t> onScreenOrder() override { return order; }
    QImage captureWindow(std::uint32_t windowID, int width, int height) override;
    QImage captureDisplay(std::uint32_t displayID, const std::string& excludedPrefix, int width, int height) override;

    /// The pattern of every capture: left half red, right half blue.
    static QImage pattern(int width, int height);
};

}  // namespace corvane::testing
