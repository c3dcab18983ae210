// Collapse, hover and the animated transitions: refusals, the hover-exit delay, the start/stop button kept under
// the pointer, interrupted transitions and reduce motion.
#include <gtest/gtest.h>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;
using platform::desktop::Point;
using platform::desktop::Rect;

namespace {

// Gives the centre point of a frame. It is used both to place the simulated pointer and to compare
// button positions on screen.
Point centre(const Rect& r) { return {r.midX(), r.midY()}; }

// Sets an overlay to Ready with toggling enabled and no retry or open flag, which is the state in
// which the collapse control is enabled.
Overlay& ready(OverlayHarness& harness) {
    Overlay& overlay = harness.make();
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    return overlay;
}

}  // namespace

// Collapse is refused whenever the state needs the user: a warning, a disabled start/stop button,
// a retry offer or the open flag.
TEST(OverlayCollapse, IsRefusedWhileTheUserIsNeededAndPersistsOtherwise) {
    struct Case {
        std::string name;
        std::function<void(Overlay&)> set;
    };
    // Each lambda drives one update whose flags alone cause a refusal; "Capture stopped" with a
    // detail is the warning case.
    const std::vector<Case> refusals{
        {"warning", [](Overlay& o) { o.update("Capture stopped", std::string("failed"), std::nullopt, true, false, false); }},
        {"button disabled", [](Overlay& o) { o.update("Loading", std::string(""), std::nullopt, false, false, false); }},
        {"retry", [](Overlay& o) { o.update("Recap ready", std::string(""), std::nullopt, true, true, false); }},
        {"open", [](Overlay& o) { o.update("Recap ready", std::string(""), std::nullopt, true, false, true); }},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        OverlayHarness harness;
        Overlay& overlay = harness.make();
        c.set(overlay);
        // Each refusal must show in three places: the view stays full, no overlayCollapsed setting
        // is written, and the collapse control is disabled.
        overlay.collapsed();
        EXPECT_FALSE(probe(overlay).compact());
        EXPECT_FALSE(harness.settings.contains("overlayCollapsed"));
        EXPECT_FALSE(probe(overlay).collapse()->isEnabled());
    }

    OverlayHarness harness;
    Overlay& overlay = ready(harness);
    EXPECT_TRUE(probe(overlay).collapse()->isEnabled());
    // From Ready, collapsing succeeds and is stored as true.
    overlay.collapsed();
    EXPECT_TRUE(probe(overlay).compact());
    EXPECT_EQ(harness.settings.value("overlayCollapsed"), std::optional<SettingValue>(true));
    // A warning while collapsed brings the full view back without animation; expanding is always allowed.
    overlay.update("Capture stopped", std::string("Application audio unavailable"), std::nullopt, true, false, false);
    EXPECT_FALSE(probe(overlay).compact());
    // The warning expanded the view directly, so no transition animation object exists.
    EXPECT_FALSE(probe(overlay).transitionAnimation().has_value());
    // This explicit expand writes false, so the stored flag matches the view again.
    overlay.setCollapsed(false, true);
    EXPECT_EQ(harness.settings.value("overlayCollapsed"), std::optional<SettingValue>(false));
}

TEST(OverlayHover, ExitAndReentryWithinTheDelayChangeNothing) {
    OverlayHarness harness;
    // reduceMotion makes frame changes immediate, which leaves only the scheduler's pending
    // hover-exit check under test.
    harness.reduceMotion = true;
    Overlay& overlay = ready(harness);
    // The pointer is placed inside the panel before collapsing, so the collapse lands with
    // hovering on and the card shown 128 high.
    harness.pointer = centre(probe(overlay).panel()->frame());
    overlay.setCollapsed(true, false);
    ASSERT_TRUE(probe(overlay).hovering());
    const Rect card = probe(overlay).panel()->frame();
    ASSERT_EQ(card.height, 128);
    harness.pointer = centre(card);

    // Leaving schedules one delayed check 0.18 s out. Re-entering before it runs cancels it, so
    // running the scheduler afterwards finds nothing and the card keeps its frame.
    probe(overlay).surface()->onHover(false);
    EXPECT_EQ(harness.scheduler.pendingCount(), 1U);
    EXPECT_EQ(harness.scheduler.entries().back().seconds, 0.18);
    probe(overlay).surface()->onHover(true);
    EXPECT_EQ(harness.scheduler.pendingCount(), 0U);
    harness.scheduler.runPending();
    EXPECT_TRUE(probe(overlay).hovering());
    EXPECT_EQ(probe(overlay).panel()->frame(), card);

    // A pointer that is back inside when the check runs keeps the card open too.
    probe(overlay).surface()->onHover(false);
    // The check runs while the pointer is still at the card's centre, so hovering stays true.
    harness.scheduler.runPending();
    EXPECT_TRUE(probe(overlay).hovering());
    EXPECT_EQ(probe(overlay).panel()->frame(), card);
}

// The start/stop button keeps one screen position through collapse, hover exit and re-entry, so it
// stays under the pointer while the panel shrinks and grows.
TEST(OverlayHover, CollapseThenLeaveKeepsTheStartButtonAtOneScreenPoint) {
    OverlayHarness harness;
    harness.reduceMotion = true;
    Overlay& overlay = ready(harness);
    const Rect full = probe(overlay).panel()->frame();
    harness.pointer = centre(full);
    overlay.collapsed();
    EXPECT_TRUE(probe(overlay).hovering()) << "collapsing by click lands in the card";
    // Collapsing keeps the full frame's maxX and maxY, so the card is anchored at that corner.
    EXPECT_EQ(probe(overlay).panel()->frame().maxX(), full.maxX());
    EXPECT_EQ(probe(overlay).panel()->frame().maxY(), full.maxY());
    const Point inCard = centre(screenFrame(overlay, *probe(overlay).button()));

    // With the pointer moved well outside the card, the delayed check shrinks the card to the
    // 36-high capsule. The button's centre must stay at the same screen point, and the stored
    // hover x position is cleared.
    harness.pointer = {100, 100};
    probe(overlay).surface()->onHover(false);
    harness.scheduler.runPending();
    EXPECT_FALSE(probe(overlay).hovering());
    EXPECT_EQ(probe(overlay).panel()->frame().height, 36);
    EXPECT_EQ(centre(screenFrame(overlay, *probe(overlay).button())), inCard);
    EXPECT_FALSE(probe(overlay).hoverControlScreenX().has_value());

    // Re-entering restores the 128-high card at once, because reduce motion is on, with the button
    // still under the same point.
    probe(overlay).surface()->onHover(true);
    EXPECT_EQ(probe(overlay).panel()->frame().height, 128);
    EXPECT_EQ(centre(screenFrame(overlay, *probe(overlay).button())), inCard);
}

TEST(OverlayHover, ChangesOutsideTheMiniViewOnlyUpdateTheFlag) {
    OverlayHarness harness;
    Overlay& overlay = ready(harness);
    const auto frame = probe(overlay).panel()->frame();
    // Outside the compact view, a hover change only sets the flag; the frame does not change and
    // no animation starts.
    overlay.hoverChanged(true, false);
    EXPECT_TRUE(probe(overlay).hovering());
    EXPECT_EQ(probe(overlay).panel()->frame(), frame);
    EXPECT_FALSE(probe(overlay).transitionAnimation().has_value());
}

TEST(OverlayTransition, ReduceMotionRunsNoTimerAndAnimationRunsOnUptime) {
    {
        OverlayHarness harness;
        harness.reduceMotion = true;
        Overlay& overlay = ready(harness);
        // With reduce motion, collapsing applies the end state at once and leaves neither a timer
        // nor an animation behind.
        overlay.setCollapsed(true, false);
        EXPECT_TRUE(probe(overlay).compact());
        EXPECT_FALSE(probe(overlay).transitionTimer().has_value());
        EXPECT_FALSE(probe(overlay).transitionAnimation().has_value());
    }
    OverlayHarness harness;
    Overlay& overlay = ready(harness);
    const Rect full = probe(overlay).panel()->frame();
    // Without reduce motion, the same call starts a timer and an animation, and at progress 0 the
    // full frame is still shown.
    overlay.setCollapsed(true, false);
    ASSERT_TRUE(probe(overlay).transitionTimer().has_value());
    ASSERT_TRUE(probe(overlay).transitionAnimation().has_value());
    EXPECT_EQ(probe(overlay).panel()->frame(), full) << "progress 0 shows the old frame";
    const Rect end = probe(overlay).transitionAnimation()->end;
    EXPECT_EQ(end.height, 36);

    // Progress is interpolated linearly. For a full height of 364, progress 0.5 gives 364 + 0.5 ×
    // (36 − 364) = 200.
    overlay.advanceTransition(0.5);
    const Rect mid = probe(overlay).panel()->frame();
    EXPECT_DOUBLE_EQ(mid.height, full.height + 0.5 * (end.height - full.height));
    // Progress 1 ends the transition: the frame lands on end, and both the timer and the animation
    // are dropped.
    overlay.advanceTransition(1);
    EXPECT_FALSE(probe(overlay).transitionTimer().has_value());
    EXPECT_FALSE(probe(overlay).transitionAnimation().has_value());
    EXPECT_EQ(probe(overlay).panel()->frame(), end);

    // Setting the same state again has nothing to animate.
    overlay.setCollapsed(true, false, true);
    EXPECT_FALSE(probe(overlay).transitionAnimation().has_value());
}

TEST(OverlayTransition, AnInterruptedTransitionRestartsFromTheFramesOnScreen) {
    OverlayHarness harness;
    Overlay& overlay = ready(harness);
    overlay.setCollapsed(true, false);
    // At progress 0.4 the panel and its children sit partway between full and compact. These
    // frames are captured here to compare with the starting frames of the reversed transition.
    overlay.advanceTransition(0.4);
    const Rect panelNow = probe(overlay).panel()->frame();
    const Rect elapsedNow = frameOf(*probe(overlay).elapsed());
    const Rect buttonNow = frameOf(*probe(overlay).button());

    // Reversing mid-transition starts the new transition from the frames currently on screen, both
    // for the panel and for each child view.
    overlay.setCollapsed(false, false);
    ASSERT_TRUE(probe(overlay).transitionAnimation().has_value());
    EXPECT_EQ(probe(overlay).transitionAnimation()->start, panelNow);
    for (const TransitionViewFrame& f : probe(overlay).transitionAnimation()->frames) {
        if (f.view == probe(overlay).elapsed()) {
            EXPECT_EQ(f.start, elapsedNow);
        }
        if (f.view == probe(overlay).button()) {
            EXPECT_EQ(f.start, buttonNow);
        }
    }
    EXPECT_EQ(probe(overlay).panel()->frame(), panelNow) << "the new transition starts where the old one stood";

    // Any layout pass ends the running transition at once.
    overlay.layout(true);
    // layout(true) drops the animation and the timer and jumps to the expanded frame, which is 364
    // high.
    EXPECT_FALSE(probe(overlay).transitionAnimation().has_value());
    EXPECT_FALSE(probe(overlay).transitionTimer().has_value());
    EXPECT_EQ(probe(overlay).panel()->frame().height, 364);
}

TEST(OverlayTransition, ViewsThatAppearSlideInAcrossAnEdge) {
    OverlayHarness harness;
    Overlay& overlay = ready(harness);
    // With false as the third argument, the collapse reaches height 36 at once, so the expansion
    // below starts from the capsule.
    overlay.setCollapsed(true, false, false);
    ASSERT_EQ(probe(overlay).panel()->frame().height, 36);
    // Views that are hidden in the capsule enter from outside: the top group from above the top
    // edge and the bottom group from below the bottom edge.
    overlay.setCollapsed(false, false, true);
    ASSERT_TRUE(probe(overlay).transitionAnimation().has_value());
    const double startHeight = probe(overlay).transitionAnimation()->start.height;
    for (const TransitionViewFrame& f : probe(overlay).transitionAnimation()->frames) {
        if (f.view == probe(overlay).appTitle()) {  // top group
            EXPECT_FALSE(f.startVisible);
            // Top views start 4 beyond the top edge. For an end height of 20, the start y is -24.
            EXPECT_EQ(f.start.y, -4 - f.end.height);
        }
        if (f.view == probe(overlay).mic()) {  // bottom group
            EXPECT_FALSE(f.startVisible);
            // Bottom views start 4 beyond the animation's starting panel height. At a start height
            // of 36, the start y is 40.
            EXPECT_EQ(f.start.y, startHeight + 4);
            EXPECT_TRUE(f.endVisible);
        }
    }
}
