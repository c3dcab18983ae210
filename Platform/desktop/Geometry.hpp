#pragma once
// Plain geometry and colour values of the desktop layer, free of Qt so that application headers can hold them.
// Screen rectangles use bottom-left coordinates (origin at the bottom-left of the main screen, y upwards); view
// rectangles inside a window use the window's own top-left coordinates (y downwards). `ScreenFrames` converts.

namespace platform::desktop {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    friend bool operator==(const Rect&, const Rect&) = default;
};

/// A frame given from the bottom-left corner of a container `containerHeight` high, in the container's top-left
/// (flipped) coordinates. The same conversion turns it back.
inline Rect flipped(const Rect& frame, double containerHeight) {
    return {frame.x, containerHeight - frame.y - frame.height, frame.width, frame.height};
}

/// An sRGB colour, components as fractions.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static Color rgb255(double r, double g, double b, double a = 1) { return {r / 255, g / 255, b / 255, a}; }
    static Color white(double a = 1) { return {1, 1, 1, a}; }
    Color withAlpha(double a) const { return {red, green, blue, a}; }
    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform::desktop
