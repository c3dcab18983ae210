#pragma once
// The screens and the one conversion between the window system's coordinates (Qt: origin at the top-left of the
// primary screen, y downwards) and the bottom-left coordinates that panel frames are reasoned in (origin at the
// bottom-left of the main screen, y upwards). Every screen-frame conversion of the application goes through here.

#include <optional>
#include <vector>

#include "Platform/desktop/Geometry.hpp"

namespace platform::desktop {

struct Screen {
    Rect frame;         // whole screen, bottom-left coordinates
    Rect visibleFrame;  // without panels and docks (Qt's available geometry)
    friend bool operator==(const Screen&, const Screen&) = default;
};

namespace screens {

/// Every screen, the main (primary) one first. Empty without an application or a screen.
std::vector<Screen> all();
std::optional<Screen> main();
/// The screen that holds the largest part of `frame`; none when it lies on no screen.
std::optional<Screen> containing(const Rect& frame);

/// Window-system geometry (top-left origin, y down) to bottom-left coordinates, and back.
Rect fromWindowSystem(double x, double y, double width, double height);
Rect toWindowSystem(const Rect& frame);

/// The pointer's location in bottom-left coordinates.
Point pointerLocation();

/// Replaces the screens for a scope (tests): the first is the main screen, whose frame must start at (0, 0).
class Override {
public:
    explicit Override(std::vector<Screen> screens);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

private:
    std::optional<std::vector<Screen>> previous_;
};

}  // namespace screens

/// Whether the desktop asks applications to reduce motion: GTK's "gtk-enable-animations" set to false or 0 in
/// `$XDG_CONFIG_HOME/gtk-3.0/settings.ini` (or `~/.config`), read on every call.
bool reduceMotionEnabled();

}  // namespace platform::desktop
