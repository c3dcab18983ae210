/*
 * Maps Qt's screens and pointer into bottom-left coordinates, whose y origin is the main screen's
 * bottom edge as computed by referenceBottom. Every conversion reads that reference afresh, so
 * results follow the current primary screen. A scoped Override replaces Qt's screens with a fixed
 * list, and all(), referenceBottom() and so every conversion use it while it lives.
 * reduceMotionEnabled reads the GTK 3 settings file on each call.
 */
#include "Platform/desktop/ScreenFrames.hpp"

#include <algorithm>
#include <fstream>
#include <string>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "Platform/system/Env.hpp"
#include "Platform/text/Unicode.hpp"

namespace platform::desktop::screens {
namespace {

// The active test override, shared by every function here; nullopt means Qt's screens are used.
std::optional<std::vector<Screen>>& overridden() {
    static std::optional<std::vector<Screen>> screens;
    return screens;
}

// The window-system y of the main screen's bottom edge: bottom-left y = reference - window-system y - height.
double referenceBottom() {
    // An override's main screen starts at (0, 0), so its maxY is its height, the bottom edge in
    // window-system y; an empty override yields 0.
    if (const auto& o = overridden()) return o->empty() ? 0 : o->front().frame.maxY();
    if (qGuiApp == nullptr) return 0;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary == nullptr) return 0;
    const QRect g = primary->geometry();
    // A primary at y = 0 with height 1080 gives 1080.
    return static_cast<double>(g.y()) + g.height();
}

Rect convert(const QRect& r) { return fromWindowSystem(r.x(), r.y(), r.width(), r.height()); }

double overlap(const Rect& a, const Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.x, b.x);
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::vector<Screen> all() {
    if (const auto& o = overridden()) return *o;
    std::vector<Screen> result;
    if (qGuiApp == nullptr) return result;
    QList<QScreen*> list = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    // The primary is pushed first and then skipped in the loop, so main() and the reference use
    // the same screen.
    if (primary != nullptr) result.push_back({convert(primary->geometry()), convert(primary->availableGeometry())});
    for (QScreen* s : list) {
        if (s == primary) continue;
        result.push_back({convert(s->geometry()), convert(s->availableGeometry())});
    }
    return result;
}

std::optional<Screen> main() {
    auto list = all();
    if (list.empty()) return std::nullopt;
    return list.front();
}

std::optional<Screen> containing(const Rect& frame) {
    std::optional<Screen> best;
    double bestArea = 0;
    for (const Screen& s : all()) {
        const double area = overlap(frame, s.frame);
        // Strictly greater keeps the earlier screen on a tie, and a frame that overlaps no screen
        // leaves best empty.
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    return best;
}

Rect fromWindowSystem(double x, double y, double width, double height) {
    // With reference 1080, a window-system rect at y = 100 with height 200 becomes y = 1080 - 100
    // - 200 = 780; toWindowSystem applies the same formula, which is its own inverse.
    return {x, referenceBottom() - y - height, width, height};
}

Rect toWindowSystem(const Rect& frame) {
    return {frame.x, referenceBottom() - frame.y - frame.height, frame.width, frame.height};
}

Point pointerLocation() {
    if (qGuiApp == nullptr) return {};
    const QPoint p = QCursor::pos();
    // A point has no height, so only the y flip applies.
    return {static_cast<double>(p.x()), referenceBottom() - p.y()};
}

// Saving the previous value lets nested overrides restore each other in reverse order.
Override::Override(std::vector<Screen> screens) : previous_(overridden()) { overridden() = std::move(screens); }
Override::~Override() { overridden() = previous_; }

}  // namespace platform::desktop::screens

namespace platform::desktop {

bool reduceMotionEnabled() {
    std::string base;
    // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME; without either, motion is
    // not reduced.
    if (auto v = platform::env::get("XDG_CONFIG_HOME"); v && !v->empty()) {
        base = *v;
    } else if (auto home = platform::env::get("HOME"); home && !home->empty()) {
        base = *home + "/.config";
    } else {
        return false;
    }
    std::ifstream in(base + "/gtk-3.0/settings.ini");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (platform::text::trimmedWhitespace(line.substr(0, eq)) != "gtk-enable-animations") continue;
        const std::string value = platform::text::lowercased(platform::text::trimmedWhitespace(line.substr(eq + 1)));
        // The first line with that key decides; any value other than false or 0 means animations
        // stay on.
        return value == "false" || value == "0";
    }
    return false;
}

}  // namespace platform::desktop
