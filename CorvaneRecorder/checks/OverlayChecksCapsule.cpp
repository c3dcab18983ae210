// The overlay's capsule checks: collapse geometry, the hovered capsule and the microphone fallback.

#include <cmath>

#include <QLabel>

#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/Style.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/Symbols.hpp"

namespace corvane {

using platform::desktop::Rect;
using uicheck::require;

namespace {

bool shown(const QWidget* view) { return !view->isHidden(); }

std::vector<QWidget*> surfaceSubviews(QWidget* surface) {
    const QList<QWidget*> children = surface->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    return {children.begin(), children.end()};
}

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

Color warningColor() {
    return CorvaneStyle::dark() ? Color{1.0, 0.72, 0.35, 1} : Color{0.57, 0.35, 0.06, 1};
}

}  // namespace

void Overlay::checkCollapseGeometry() {
    const std::vector<QWidget*> tracked{recapsButton, collapse, options};
    const auto screenFrames = [&] {
        std::vector<Rect> frames;
        for (QWidget* v : tracked) frames.push_back(uicheck::screenFrame(*this, *v));
        return frames;
    };

    setCollapsed(false, false, std::nullopt);
    const Rect start = panel->frame();
    const double w = start.width, top = start.maxY(), left = start.minX();
    const std::vector<Rect> baseline = screenFrames();

    for (bool value : {true, false, true}) {
        setCollapsed(value, false, std::nullopt);
        const Rect f = panel->frame();
        require(f.width == w && f.maxY() == top && f.minX() == left);
        require(screenFrames() == baseline);
        for (QWidget* v : tracked) require(shown(v) && v->isEnabled());
        require(compact == value);
    }

    setCollapsed(false, false, std::nullopt);
    const double h = panel->frame().height;
    setCollapsed(true, false, true);
    require(transitionTimer.has_value() && transitionTimer->isValid());
    require(panel->frame().height == h);

    advanceTransition(0.4);
    require(panel->frame().height < h);
    require(screenFrames() == baseline);
    const Rect midway = panel->frame();

    // Reverse in mid-flight: the expansion starts from where the collapse stands.
    uicheck::cancelHoverExit(*this);
    setCollapsed(false, false, true);
    require(panel->frame() == midway);

    // The 1/60 s transition timer runs the 0.3 s transition to its end meanwhile.
    uicheck::spinMainLoop(0.4);
    require(!transitionTimer.has_value());
    require(!transitionAnimation.has_value());
    require(panel->frame().height == h);
    require(screenFrames() == baseline);
    for (QWidget* v : surfaceSubviews(surface)) require(uicheck::alphaOf(*v) == 1.0);
}

void Overlay::checkCompactHover(const std::filesystem::path& to) {
    const std::vector<QWidget*> hoverControls{recapsButton, collapse, options, appTitle};
    const std::vector<QWidget*> anchors{button, cancel};
    const std::vector<QWidget*> capsuleHidden{state, separator, appIcon, target, micIcon, mic, destination, cancel,
                                              camera};
    const auto screenFrameOf = [&](QWidget* v) { return uicheck::screenFrame(*this, *v); };
    const auto framesOf = [&](const std::vector<QWidget*>& views) {
        std::vector<Rect> frames;
        for (QWidget* v : views) frames.push_back(screenFrameOf(v));
        return frames;
    };

    setCollapsed(true, false, false);
    uicheck::cancelHoverExit(*this);
    applyHover(true, std::nullopt);
    const double w0 = panel->frame().width, h0 = panel->frame().height;
    const std::vector<Rect> a = framesOf(anchors);
    const std::vector<Rect> m = framesOf(hoverControls);
    const QString s = state->text();

    uicheck::cancelHoverExit(*this);
    applyHover(false, std::nullopt);
    for (QWidget* v : hoverControls) require(!shown(v));
    require(panel->frame().width < 170 && panel->frame().height == 36);
    const Rect b = screenFrameOf(button);
    require(std::abs(b.midX() - a[0].midX()) <= 0.5 && std::abs(b.midY() - a[0].midY()) <= 0.5);
    for (QWidget* v : capsuleHidden) require(!shown(v));
    require(indicator->isHidden() == listening);
    require(listeningGlyph->isHidden() == !listening);
    require(shown(elapsed) && shown(button));
    require(state->text() == s);
    saveTestSnapshot(to / "overlay-mini-unhovered.png", false, "01:04:32");

    uicheck::cancelHoverExit(*this);
    applyHover(true, std::nullopt);
    for (QWidget* v : hoverControls) require(shown(v));
    require(panel->frame().width == w0 && panel->frame().height == h0);
    require(framesOf(hoverControls) == m);
    require(framesOf(anchors) == a);
    saveTestSnapshot(to / "overlay-mini-hovered.png", false, "01:04:32");

    applyHover(false, true);
    advanceTransition(0.5);
    require(panel->frame().height > 36 && panel->frame().height < h0);
    require(uicheck::alphaOf(*options) == 1.0);
    // Views sit on whole points, so mid-transition (a 30-point button shrinking to 28 passes 29) the button's
    // centre may lie up to half a point off its exact path; beyond that it must not drift.
    require(std::abs(screenFrameOf(button).midY() - a[0].midY()) < 0.5 + 0.01);
    const Rect midway = panel->frame();

    applyHover(true, true);
    require(panel->frame() == midway);
    advanceTransition(1.0);
    require(panel->frame().height == h0);
    require(!transitionTimer.has_value());
    for (QWidget* v : hoverControls) require(shown(v) && uicheck::alphaOf(*v) == 1.0);
    // The reversal started from whole-point frames of the half-done transition, so the capsule may come back half a
    // point off; sizes and anything beyond that must match.
    require(sameOnPointGrid(framesOf(anchors), a));

    applyHover(false, true);
    advanceTransition(0.5);
    setCollapsed(false, false, false);
    require(!transitionAnimation.has_value() && !transitionTimer.has_value());
    for (QWidget* v : surfaceSubviews(surface)) require(uicheck::alphaOf(*v) == 1.0);

    // Leaving the expanded panel with the pointer hides nothing.
    uicheck::cancelHoverExit(*this);
    applyHover(false, std::nullopt);
    require(shown(options) && shown(appTitle));

    uicheck::cancelHoverExit(*this);
    applyHover(true, std::nullopt);
}

void Overlay::checkMicrophoneFallback(const std::filesystem::path& to) {
    setMicrophoneStatus("System default · MacBook microphone");
    require(button->isEnabled());
    require(textColor(*mic) == warningColor());
    require(mic->text().startsWith(QStringLiteral("System default ·")));
    require(!mic->toolTip().isEmpty() && mic->toolTip().contains(QStringLiteral("automatically")));
    saveTestSnapshot(to / "microphone-fallback.png", false, "01:04:32");

    setCollapsed(true, false, false);
    require(mic->text() == QStringLiteral("Default mic"));
    require(textColor(*elapsed) == warningColor());
    require(button->isEnabled());

    setCollapsed(false, false, false);
    setMicrophoneStatus("Active · Preferred headset");
    require(!(textColor(*mic) == warningColor()));
    require(button->isEnabled());
}

}  // namespace corvane
