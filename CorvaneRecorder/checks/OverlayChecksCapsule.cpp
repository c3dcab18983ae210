// The overlay's capsule checks: collapse geometry, the hovered capsule and the microphone fallback.

#include <cmath>

#include <QLabel>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/Symbols.hpp"

namespace corvane {

using platform::desktop::Rect;
using uicheck::require;
using uicheck::shown;

namespace {


// Collects only the surface's direct child widgets, not deeper descendants, so the opacity checks
// below look at the views laid directly on the surface.
std::vector<QWidget*> surfaceSubviews(QWidget* surface) {
    const QList<QWidget*> children = surface->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    return {children.begin(), children.end()};
}

// Two lists match only if they have the same length and each pair of rects has an identical width
// and height, with origins at most half a point apart in x and in y. For example, x 10.0 against
// 10.5 passes, but 10.0 against 10.6 fails.
bool sameOnPointGrid(const std::vector<Rect>& x, const std::vector<Rect>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::abs(x[i].x - y[i].x) > 0.5 || std::abs(x[i].y - y[i].y) > 0.5 || x[i].width != y[i].width ||
            x[i].height != y[i].height) {
            return false;
        }
    }
    return true;
}

// Picks one warning text colour for the dark style and another for the light style, reading the
// style at call time, so the result follows whichever style is active when a label is compared.
Color warningColor() {
    return CorvaneStyle::dark() ? Color{1.0, 0.72, 0.35, 1} : Color{0.57, 0.35, 0.06, 1};
}

}  // namespace

// Toggles collapse, first without and then with animation, and requires that the panel keeps its
// width, top edge and left edge. The recaps, collapse and options controls must also keep their
// screen frames and stay visible and enabled.
void checkCollapseGeometry(Overlay& o) {
    const std::vector<QWidget*> tracked{probe(o).recapsButton(), probe(o).collapse(), probe(o).options()};
    // Recomputes the tracked views' screen frames on every call, so a comparison with the baseline
    // catches any movement after a state change.
    const auto screenFrames = [&] {
        std::vector<Rect> frames;
        for (QWidget* v : tracked) frames.push_back(uicheck::screenFrame(o, *v));
        return frames;
    };

    // Starts expanded with no animation, so the width, top, left and baseline frames come from a
    // settled panel.
    o.setCollapsed(false, false, std::nullopt);
    const Rect start = probe(o).panel()->frame();
    const double w = start.width, top = start.maxY(), left = start.minX();
    const std::vector<Rect> baseline = screenFrames();

    // Running true, false, true covers a collapse, an expansion and a second collapse that starts
    // from the expanded state.
    for (bool value : {true, false, true}) {
        o.setCollapsed(value, false, std::nullopt);
        const Rect f = probe(o).panel()->frame();
        // The height may change here, but the panel stays anchored by its top (maxY) and left
        // (minX) edges and keeps its width.
        require(f.width == w && f.maxY() == top && f.minX() == left);
        require(screenFrames() == baseline);
        for (QWidget* v : tracked) require(shown(v) && v->isEnabled());
        // The probe's compact flag must follow the requested collapse state on each pass.
        require(probe(o).compact() == value);
    }

    o.setCollapsed(false, false, std::nullopt);
    const double h = probe(o).panel()->frame().height;
    // Passing true as the third argument animates the change. A valid transition timer must exist,
    // and the height must not have moved yet, because no step has run.
    o.setCollapsed(true, false, true);
    require(probe(o).transitionTimer().has_value() && probe(o).transitionTimer()->isValid());
    require(probe(o).panel()->frame().height == h);

    // Stepping the transition by 0.4 must already shrink the panel below the expanded height,
    // while the tracked controls hold their screen frames.
    o.advanceTransition(0.4);
    require(probe(o).panel()->frame().height < h);
    require(screenFrames() == baseline);
    const Rect midway = probe(o).panel()->frame();

    // Reverse in mid-flight: the expansion starts from where the collapse stands.
    uicheck::cancelHoverExit(o);
    // The scheduled hover-exit check is cancelled just before this, so the animated expansion is
    // the only change in flight when its first frame is compared with the midway frame.
    o.setCollapsed(false, false, true);
    require(probe(o).panel()->frame() == midway);

    // The 1/60 s transition timer runs the 0.3 s transition to its end meanwhile.
    uicheck::spinMainLoop(0.4);
    // After the loop has run, the timer and the animation must both be cleared, and the expanded
    // height and tracked frames must be exact again.
    require(!probe(o).transitionTimer().has_value());
    require(!probe(o).transitionAnimation().has_value());
    require(probe(o).panel()->frame().height == h);
    require(screenFrames() == baseline);
    // Every direct child of the surface must be fully opaque once the transition ends, so no view
    // is left part-faded.
    for (QWidget* v : surfaceSubviews(probe(o).surface())) require(uicheck::alphaOf(*v) == 1.0);
}

// Checks the collapsed capsule with and without hover. Unhovered, it hides the hover controls and
// a fixed set of card views and shrinks to under 170 wide by 36 tall, while the record button's
// centre stays put. Animated hover changes are then stepped, reversed halfway and cut short.
void checkCompactHover(Overlay& o, const std::filesystem::path& to) {
    const std::vector<QWidget*> hoverControls{probe(o).recapsButton(), probe(o).collapse(), probe(o).options(),
                                              probe(o).appTitle()};
    // These anchor views must keep their positions across every hover change.
    const std::vector<QWidget*> anchors{probe(o).button(), probe(o).cancel()};
    // These views must all be hidden while the capsule is not hovered.
    const std::vector<QWidget*> capsuleHidden{probe(o).state(),       probe(o).separator(), probe(o).appIcon(),
                                              probe(o).target(),      probe(o).micIcon(),   probe(o).mic(),
                                              probe(o).destination(), probe(o).cancel(),    probe(o).camera()};
    const auto screenFrameOf = [&](QWidget* v) { return uicheck::screenFrame(o, *v); };
    const auto framesOf = [&](const std::vector<QWidget*>& views) {
        std::vector<Rect> frames;
        for (QWidget* v : views) frames.push_back(screenFrameOf(v));
        return frames;
    };

    // Collapses without animation and hovers, so w0, h0 and the frame lists record the settled
    // hovered capsule.
    o.setCollapsed(true, false, false);
    uicheck::cancelHoverExit(o);
    o.applyHover(true, std::nullopt);
    const double w0 = probe(o).panel()->frame().width, h0 = probe(o).panel()->frame().height;
    const std::vector<Rect> a = framesOf(anchors);
    const std::vector<Rect> m = framesOf(hoverControls);
    const QString s = probe(o).state()->text();

    uicheck::cancelHoverExit(o);
    o.applyHover(false, std::nullopt);
    for (QWidget* v : hoverControls) require(!shown(v));
    // The unhovered capsule must be exactly 36 tall and narrower than 170.
    require(probe(o).panel()->frame().width < 170 && probe(o).panel()->frame().height == 36);
    const Rect b = screenFrameOf(probe(o).button());
    // The button's centre may move at most half a point in each axis when the hover controls
    // disappear.
    require(std::abs(b.midX() - a[0].midX()) <= 0.5 && std::abs(b.midY() - a[0].midY()) <= 0.5);
    for (QWidget* v : capsuleHidden) require(!shown(v));
    // Exactly one of the indicator and the listening glyph shows: the glyph while listening, the
    // indicator otherwise.
    require(probe(o).indicator()->isHidden() == probe(o).listening());
    require(probe(o).listeningGlyph()->isHidden() == !probe(o).listening());
    require(shown(probe(o).elapsed()) && shown(probe(o).button()));
    // A hover change must leave the state text as it was.
    require(probe(o).state()->text() == s);
    saveTestSnapshot(o, to / "overlay-mini-unhovered.png", false, "01:04:32");

    uicheck::cancelHoverExit(o);
    o.applyHover(true, std::nullopt);
    for (QWidget* v : hoverControls) require(shown(v));
    require(probe(o).panel()->frame().width == w0 && probe(o).panel()->frame().height == h0);
    require(framesOf(hoverControls) == m);
    require(framesOf(anchors) == a);
    saveTestSnapshot(o, to / "overlay-mini-hovered.png", false, "01:04:32");

    // An animated hover exit stepped by 0.5 must leave the height strictly between 36 and h0, with
    // the options control still fully opaque.
    o.applyHover(false, true);
    o.advanceTransition(0.5);
    require(probe(o).panel()->frame().height > 36 && probe(o).panel()->frame().height < h0);
    require(uicheck::alphaOf(*probe(o).options()) == 1.0);
    // Views sit on whole points, so mid-transition (a 30-point button shrinking to 28 passes 29) the button's
    // centre may lie up to half a point off its exact path; beyond that it must not drift.
    require(std::abs(screenFrameOf(probe(o).button()).midY() - a[0].midY()) < 0.5 + 0.01);
    // This halfway frame is the reference for the reversal below, which must begin exactly here.
    const Rect midway = probe(o).panel()->frame();

    o.applyHover(true, true);
    require(probe(o).panel()->frame() == midway);
    // Stepping by 1.0 runs the reversed transition to its end: the panel returns to h0 and the
    // timer is cleared.
    o.advanceTransition(1.0);
    require(probe(o).panel()->frame().height == h0);
    require(!probe(o).transitionTimer().has_value());
    for (QWidget* v : hoverControls) require(shown(v) && uicheck::alphaOf(*v) == 1.0);
    // The reversal started from whole-point frames of the half-done transition, so the capsule may come back half a
    // point off; sizes and anything beyond that must match.
    require(sameOnPointGrid(framesOf(anchors), a));

    // A half-done hover exit that is cut off by an unanimated expansion must leave neither an
    // animation nor a timer, and no faded view.
    o.applyHover(false, true);
    o.advanceTransition(0.5);
    o.setCollapsed(false, false, false);
    require(!probe(o).transitionAnimation().has_value() && !probe(o).transitionTimer().has_value());
    for (QWidget* v : surfaceSubviews(probe(o).surface())) require(uicheck::alphaOf(*v) == 1.0);

    // Leaving the expanded panel with the pointer hides nothing.
    uicheck::cancelHoverExit(o);
    // In the expanded panel, a hover exit must keep the options control and the app title visible.
    o.applyHover(false, std::nullopt);
    require(shown(probe(o).options()) && shown(probe(o).appTitle()));

    uicheck::cancelHoverExit(o);
    // Leaves the overlay hovered.
    o.applyHover(true, std::nullopt);
}

// A microphone status that begins with "System default ·" must show the microphone label in the
// warning colour, with a tooltip mentioning "automatically", while the record button stays
// enabled. Collapsed, the label shortens to "Default mic" and the elapsed time takes the warning
// colour. An "Active ·" status clears the warning colour.
void checkMicrophoneFallback(Overlay& o, const std::filesystem::path& to) {
    o.setMicrophoneStatus("System default · MacBook microphone");
    require(probe(o).button()->isEnabled());
    require(textColor(*probe(o).mic()) == warningColor());
    require(probe(o).mic()->text().startsWith(QStringLiteral("System default ·")));
    require(!probe(o).mic()->toolTip().isEmpty() &&
            probe(o).mic()->toolTip().contains(QStringLiteral("automatically")));
    saveTestSnapshot(o, to / "microphone-fallback.png", false, "01:04:32");

    o.setCollapsed(true, false, false);
    // The capsule replaces the long fallback text with the short label.
    require(probe(o).mic()->text() == QStringLiteral("Default mic"));
    require(textColor(*probe(o).elapsed()) == warningColor());
    require(probe(o).button()->isEnabled());

    o.setCollapsed(false, false, false);
    o.setMicrophoneStatus("Active · Preferred headset");
    // Color is only compared with ==, so the check is written as a negated equality.
    require(!(textColor(*probe(o).mic()) == warningColor()));
    require(probe(o).button()->isEnabled());
}

}  // namespace corvane
