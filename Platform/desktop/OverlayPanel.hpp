#pragma once
// The overlay's floating window: a frameless tool window that is shown without taking activation, can take keyboard
// focus for its pickers and switches, and never becomes the application's main window. It keeps the window level
// (normal 0, floating 3) and the collection behaviour (can join all spaces 1, full-screen auxiliary 256) as numbers
// and maps them onto the window system: a level above normal keeps the window above others
// (`_NET_WM_STATE_ABOVE` on X11), joining all spaces shows it on every desktop (`_NET_WM_DESKTOP` 0xFFFFFFFF).

#include <string>

#include <QWidget>

#include "Platform/desktop/Geometry.hpp"

namespace platform::desktop {

class OverlayPanel : public QWidget {
public:
    static constexpr int normalLevel = 0;
    static constexpr int floatingLevel = 3;
    static constexpr unsigned canJoinAllSpaces = 1;
    static constexpr unsigned fullScreenAuxiliary = 256;

    /// `contentRect` in bottom-left screen coordinates.
    explicit OverlayPanel(const Rect& contentRect);

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return false; }

    void setLevel(int level);
    int level() const { return level_; }
    void setCollectionBehavior(unsigned behavior);
    unsigned collectionBehavior() const { return behavior_; }

    /// The window's frame in bottom-left screen coordinates (no decorations: frame = content).
    Rect frame() const;
    /// Moves and resizes the window; `display` repaints at once.
    void setFrame(const Rect& frame, bool display);
    /// Moves the window so that its top-left corner lies at `point` (bottom-left coordinates).
    void setFrameTopLeftPoint(Point point);

    /// Shows the window above others without activating the application.
    void orderFrontRegardless();
    int orderFrontCount() const { return orderFrontCount_; }
    void invalidateShadow();

private:
    void applyWindowSystemHints();

    int level_ = floatingLevel;
    unsigned behavior_ = canJoinAllSpaces | fullScreenAuxiliary;
    int orderFrontCount_ = 0;
    Rect frame_;
};

}  // namespace platform::desktop
