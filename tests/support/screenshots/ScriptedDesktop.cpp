/*
 * Both captures log the request, run the test's hook, then return the fixed red/blue pattern at
 * the requested size. A test can then check what was asked and that the image came through
 * unchanged.
 */
#include "tests/support/screenshots/ScriptedDesktop.hpp"

#include <QPainter>

namespace corvane::testing {

QImage ScriptedDesktop::pattern(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::red);
    QPainter painter(&image);
    // The blue half starts at width/2, so an odd width gives blue the extra column: width 5 gives
    // red columns 0–1 and blue columns 2–4.
    painter.fillRect(QRect(width / 2, 0, width - width / 2, height), Qt::blue);
    return image;
}

QImage ScriptedDesktop::captureWindow(std::uint32_t windowID, int width, int height) {
    requests.push_back({true, windowID, {}, width, height});
    if (duringCapture) duringCapture();
    return pattern(width, height);
}

QImage ScriptedDesktop::captureDisplay(std::uint32_t displayID, const std::string& excludedPrefix, int width,
                                       int height) {
    requests.push_back({false, displayID, excludedPrefix, width, height});
    if (duringCapture) duringCapture();
    return pattern(width, height);
}

}  // namespace corvane::testing
