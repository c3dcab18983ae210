// Collapse to the mini view, hover over it, and the animated transitions between layouts: for 0.3 s of uptime the
// panel's frame morphs while every view glides in screen coordinates, and views that appear or disappear slide
// across the top or bottom edge.

#include <algorithm>
#include <map>
#include <set>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/common/Widgets.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"

namespace corvane {

using platform::desktop::Rect;

namespace {

// Animation length in monotonic uptime seconds; progress is elapsed time divided by this, capped
// at 1.
constexpr double transitionSeconds = 0.3;


// Linear interpolation: e = 0 gives a and e = 1 gives b.
double lerp(double a, double b, double e) { return a + e * (b - a); }

}  // namespace

// An explicit request wins; otherwise the overlay animates unless this is a UI test or reduced
// motion is on.
bool Overlay::shouldAnimate(std::optional<bool> animate) const {
    if (animate) return *animate;
    return !environment_.launch.uiTest && !environment_.reduceMotion();
}

bool Overlay::pointerInsidePanel() const { return panel->frame().contains(environment_.pointerLocation()); }

void Overlay::setCollapsed(bool collapsed, bool persist, std::optional<bool> animate) {
    // Collapsing is refused in the same states that make update expand the overlay.
    if (collapsed && (!button->isEnabled() || showsRetry || showsOpen || warning)) return;
    // The stored work from an earlier hover exit is called and cleared before the layout changes.
    if (hoverExitWork) {
        hoverExitWork();
        hoverExitWork = nullptr;
    }
    // Animates only when compactness actually changes.
    const bool animated = collapsed != compact && shouldAnimate(animate);
    transitionLayout(animated, [&] {
        compact = collapsed;
        optionsVisible = false;
        // Hover is sampled from the pointer, so collapsing while under the pointer starts in the
        // hover state.
        if (collapsed && !environment_.launch.uiTest) hovering = pointerInsidePanel();
        if (persist) defaults().setBoolean("overlayCollapsed", collapsed);
    });
}

void Overlay::hoverChanged(bool inside, bool immediate) {
    if (hoverExitWork) {
        hoverExitWork();
        hoverExitWork = nullptr;
    }
    // Entering, or an immediate change, applies at once. Leaving waits 0.18 s and checks the
    // pointer again, so a brief exit does not switch views.
    if (inside || immediate) {
        applyHover(inside);
        return;
    }
    // The weak pointer to lifetime_ makes the delayed work do nothing once the overlay is gone.
    std::weak_ptr<int> alive = lifetime_;
    hoverExitWork = environment_.schedule(0.18, [this, alive] {
        if (alive.expired()) return;
        hoverExitWork = nullptr;
        if (!pointerInsidePanel()) applyHover(false);
    });
}

void Overlay::applyHover(bool newHovering, std::optional<bool> animate) {
    if (newHovering == hovering) return;
    hovering = newHovering;
    // Hover changes the layout only in the compact view with options closed.
    if (!compact || optionsVisible) return;
    const Rect frame = panel->frame();
    const Rect b = frameOf(*button);
    // The button centre in screen coordinates is set only for the duration of the transition; the
    // y value is measured down from the panel's top edge through maxY.
    hoverControlScreenX = frame.x + b.midX();
    hoverControlScreenY = frame.maxY() - b.midY();
    transitionLayout(shouldAnimate(animate), [] {});
    hoverControlScreenX.reset();
    hoverControlScreenY.reset();
}

// Records each subview's frame and visibility, applies the changes, then lays out. Without
// animation it stops there. Otherwise views present before and after glide between frames. Views
// that hide or appear slide across an edge: the top group goes above the top (-4 minus height),
// the others below the bottom (panel height plus 4). The animation then starts at progress 0 on a
// 60 Hz timer.
void Overlay::transitionLayout(bool animate, const std::function<void()>& changes) {
    const Rect startPanel = panel->frame();
    std::map<QWidget*, std::pair<Rect, bool>> recorded;
    for (QWidget* v : subviews(surface)) recorded[v] = {frameOf(*v), !v->isHidden()};

    changes();
    layout(!animate);
    if (!animate) return;

    const Rect endPanel = panel->frame();
    const std::set<QWidget*> topGroup{appTitle, recapsButton, collapse, options, indicator, state};
    TransitionAnimation animation{startPanel, endPanel, {}};
    for (QWidget* v : subviews(surface)) {
        const Rect now = frameOf(*v);
        const bool hiddenNow = v->isHidden();
        const bool top = topGroup.count(v) != 0;
        TransitionViewFrame f;
        f.view = v;
        const auto it = recorded.find(v);
        f.start = it != recorded.end() ? it->second.first : now;
        f.startVisible = it != recorded.end() && it->second.second;
        if (f.startVisible) {
            f.end = now;
            if (hiddenNow) f.end.y = top ? -4 - now.height : endPanel.height + 4;
        } else {
            f.start = now;
            f.start.y = top ? -4 - now.height : startPanel.height + 4;
            f.end = now;
        }
        f.endVisible = !hiddenNow;
        f.hidden = hiddenNow;
        animation.frames.push_back(f);
    }
    transitionAnimation = std::move(animation);
    advanceTransition(0);

    const double t0 = environment_.uptime->monotonicSeconds();
    std::weak_ptr<int> alive = lifetime_;
    transitionTimer = platform::desktop::Timer::repeating(platform::desktop::Timer::Seconds(1.0 / 60), [this, alive, t0] {
        if (alive.expired()) return;
        advanceTransition(std::min((environment_.uptime->monotonicSeconds() - t0) / transitionSeconds, 1.0));
    });
}

void Overlay::advanceTransition(double progress) {
    if (!transitionAnimation) return;
    // Smoothstep, 3p² − 2p³: p = 0.25 gives 0.15625, p = 0.5 gives 0.5, and p = 1 gives 1.
    const double e = progress * progress * (3 - 2 * progress);
    const Rect p0 = transitionAnimation->start;
    const Rect p1 = transitionAnimation->end;
    const Rect frame{lerp(p0.x, p1.x, e), lerp(p0.y, p1.y, e), lerp(p0.width, p1.width, e),
                     lerp(p0.height, p1.height, e)};
    panel->setFrame(frame, false);
    setFrame(*surface, {0, 0, frame.width, frame.height});
    for (const TransitionViewFrame& f : transitionAnimation->frames) {
        // A view is hidden during the animation only if it is hidden at both ends, so sliding
        // views stay drawn until the finish.
        f.view->setHidden(!f.startVisible && !f.endVisible);
        const double width = lerp(f.start.width, f.end.width, e);
        const double height = lerp(f.start.height, f.end.height, e);
        // Positions are interpolated on screen and then converted back relative to the current
        // panel frame, so a view whose screen position is the same at both ends stays still while
        // the panel morphs.
        const double screenX = lerp(p0.x + f.start.x, p1.x + f.end.x, e);
        const double screenTop = lerp(p0.maxY() - f.start.y, p1.maxY() - f.end.y, e);
        setFrame(*f.view, {screenX - frame.x, frame.maxY() - screenTop, width, height});
    }
    surface->update();
    panel->invalidateShadow();
    // Reaching progress 1 snaps to the end state and stops the timer.
    if (progress >= 1) finishTransition();
}

// Stops the timer first; with no animation pending, that is all it does. Otherwise it applies the
// end frames and final visibility exactly.
void Overlay::finishTransition() {
    if (transitionTimer) {
        transitionTimer->invalidate();
        transitionTimer.reset();
    }
    if (!transitionAnimation) return;
    const TransitionAnimation animation = std::move(*transitionAnimation);
    transitionAnimation.reset();
    panel->setFrame(animation.end, false);
    setFrame(*surface, {0, 0, animation.end.width, animation.end.height});
    for (const TransitionViewFrame& f : animation.frames) {
        setFrame(*f.view, f.end);
        f.view->setHidden(f.hidden);
    }
    panel->invalidateShadow();
}

}  // namespace corvane
