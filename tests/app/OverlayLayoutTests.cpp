// The layout pass: frames of the full view, the mini views and the drawer, the panel kept on screen, and a pass that
// changes nothing when run twice. Also writes PNGs of the views in both looks.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/desktop/Symbols.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;
using platform::desktop::Rect;

namespace {

// Holds one view's frame and hidden flag. The defaulted equality lets two whole snapshots be
// compared in a single EXPECT_EQ.
struct ViewState {
    Rect frame;
    bool hidden;
    friend bool operator==(const ViewState&, const ViewState&) = default;
};

// Records the surface's direct children in findChildren order, then appends the panel frame as a
// last entry that is never hidden. Any frame or visibility that drifts between two layout passes
// therefore makes the vectors differ.
std::vector<ViewState> snapshot(const Overlay& overlay) {
    std::vector<ViewState> result;
    for (QWidget* v : probe(overlay).surface()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        result.push_back({frameOf(*v), v->isHidden()});
    }
    result.push_back({probe(overlay).panel()->frame(), false});
    return result;
}

// The full card's lines that are hidden, by name: a snapshot of the full view must show all of them.
std::vector<std::string> hiddenCardLines(const Overlay& o) {
    // The result keeps this order, so an expected list such as compactHides must name the lines in
    // the same order.
    const std::pair<const char*, QWidget*> lines[] = {{"state", probe(o).state()},
                                                      {"elapsed", probe(o).elapsed()},
                                                      {"micIcon", probe(o).micIcon()},
                                                      {"micLabel", probe(o).micLabel()},
                                                      {"mic", probe(o).mic()},
                                                      {"appIcon", probe(o).appIcon()},
                                                      {"target", probe(o).target()},
                                                      {"remote", probe(o).remote()},
                                                      {"destinationIcon", probe(o).destinationIcon()},
                                                      {"destination", probe(o).destination()}};
    std::vector<std::string> hidden;
    for (const auto& [name, view] : lines)
        if (view->isHidden()) hidden.push_back(name);
    return hidden;
}

// Puts the overlay into a listening meeting with Zoom as the target application. Several tests use
// it to reach the red stop button and the listening glyph.
void listen(Overlay& overlay) {
    overlay.update("Listening · Zoom", std::string("Microphone active • Application audio connected"),
                   std::string("Zoom"), true, false, false);
}

}  // namespace

// The state label's width follows its text, clamped to the range 40 to 183. The one-letter "A" is
// widened to 40 at (30, 62), "Ready" falls strictly inside the range, and the long loading text is
// cut to 183.
TEST(OverlayLayout, StateWidthIsBoundedTo40Through183) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.update("A", std::string(""), std::nullopt, true, false, false);
    EXPECT_EQ(frameOf(*probe(overlay).state()), (Rect{30, 62, 40, 22}));
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    const double ready = frameOf(*probe(overlay).state()).width;
    EXPECT_GT(ready, 40);
    EXPECT_LT(ready, 183);
    overlay.update("Loading the local speech models for a very long time indeed", std::string(""), std::nullopt,
                   true, false, false);
    EXPECT_EQ(frameOf(*probe(overlay).state()).width, 183);
}

TEST(OverlayLayout, FullViewRowsStackBelowTheCard) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    // An empty detail that is shown still takes its 17-point row and 10 points of spacing.
    ASSERT_TRUE(probe(overlay).showDetail());
    // The initial detail row sits at y 310. The panel height is 310 + 17 + 10 spacing + 8 = 345,
    // which matches the full-view height in the construction tests.
    EXPECT_EQ(frameOf(*probe(overlay).detail()), (Rect{18, 310, 304, 17}));
    EXPECT_TRUE(probe(overlay).button()->isHidden()) << "the start button shows only when enabled";
    EXPECT_EQ(probe(overlay).panel()->frame().height, 310 + 17 + 10 + 8);

    // In Ready the detail hides and the 36-point start button takes y 310. The panel becomes 310 +
    // 36 + 10 + 8 = 364, and the badge sits 7 points down and 10 in from the button's right edge
    // at 322.
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    EXPECT_TRUE(probe(overlay).detail()->isHidden());
    EXPECT_EQ(frameOf(*probe(overlay).button()), (Rect{18, 310, 304, 36}));
    EXPECT_EQ(frameOf(*probe(overlay).shortcutHint()), (Rect{240, 317, 72, 22}));
    EXPECT_EQ(probe(overlay).panel()->frame().height, 310 + 46 + 8);
    EXPECT_EQ(probe(overlay).button()->layerBackground, CorvaneStyle::blue());

    // Listening with cancel allowed stacks rows 10 apart: the button at 310, the camera at 356,
    // and cancel at 396. That gives 396 + 30 + 10 = 436, plus 8 for the panel. The badge moves
    // onto the camera row, 4 points below its top.
    overlay.setCancelAllowed(true);
    listen(overlay);
    EXPECT_EQ(frameOf(*probe(overlay).button()), (Rect{18, 310, 304, 36}));
    EXPECT_EQ(frameOf(*probe(overlay).camera()), (Rect{18, 356, 304, 30}));
    EXPECT_EQ(frameOf(*probe(overlay).shortcutHint()), (Rect{240, 360, 72, 22}));
    EXPECT_EQ(frameOf(*probe(overlay).cancel()), (Rect{18, 396, 304, 30}));
    EXPECT_EQ(probe(overlay).panel()->frame().height, 436 + 8);
    EXPECT_EQ(probe(overlay).button()->layerBackground, CorvaneStyle::red());
    EXPECT_EQ(probe(overlay).button()->title(), "Stop meeting");
    EXPECT_EQ(probe(overlay).shortcutHint()->textColor, CorvaneStyle::lightInk());
}

TEST(OverlayLayout, LinkedMeetingStartsItsRowsAt290WithoutPickerOrCancel) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.setCancelAllowed(true);
    // A linked destination hides the picker, shows a "Return to" line at (46, 256), and moves the
    // rows up 20 to start at 290. Cancel is hidden even though it was allowed.
    overlay.setDestination(std::string("Weekly sync"), std::string("Claude Desktop"));
    listen(overlay);
    EXPECT_TRUE(probe(overlay).destinationPicker()->isHidden());
    EXPECT_EQ(frameOf(*probe(overlay).destination()), (Rect{46, 256, 276, 19}));
    EXPECT_EQ(probe(overlay).destination()->text().toStdString(), "Return to · Weekly sync");
    EXPECT_EQ(frameOf(*probe(overlay).button()).y, 290);
    EXPECT_TRUE(probe(overlay).cancel()->isHidden());
}

TEST(OverlayLayout, LongDetailIsCappedAndWrapsInsideItsFrame) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    std::string longText;
    // Sixty repetitions give far more text than fits, so the detail height is capped at 85, five
    // times the 17-point single row, and the text wraps inside it.
    for (int i = 0; i < 60; ++i) longText += "The application audio was unavailable for a while. ";
    overlay.update("Capture stopped", longText, std::nullopt, true, false, false);
    EXPECT_EQ(frameOf(*probe(overlay).detail()).height, 85);
    EXPECT_TRUE(probe(overlay).detail()->wordWrap());
}

TEST(OverlayLayout, MiniViewsAreTheCard128AndTheCapsule36) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    // In the capsule without hover, everything is laid out from the timer width wc. The dot is at
    // x 13, the timer at x 27, and the 28-point button at 27 + wc + 6, with y 4 centring it in the
    // 36-point height. For example, a timer 40 wide puts the button at 73 and makes the panel 105
    // wide.
    overlay.setCollapsed(true, false, false);
    ASSERT_TRUE(probe(overlay).compact());
    ASSERT_FALSE(probe(overlay).hovering()) << "the pointer is away from the panel";
    EXPECT_EQ(probe(overlay).panel()->frame().height, 36);
    const double wc = frameOf(*probe(overlay).elapsed()).width;
    EXPECT_EQ(frameOf(*probe(overlay).elapsed()).x, 27);
    EXPECT_EQ(frameOf(*probe(overlay).indicator()), (Rect{13, 14, 8, 8}));
    EXPECT_EQ(frameOf(*probe(overlay).button()), (Rect{27 + wc + 6, 4, 28, 28}));
    EXPECT_EQ(probe(overlay).panel()->frame().width, 27 + wc + 6 + 28 + 4);
    EXPECT_EQ(probe(overlay).surface()->cornerRadius(), 10);
    EXPECT_TRUE(probe(overlay).state()->isHidden());

    // Hover turns the capsule into the 340 by 128 card. Its 30-point button ends at 322, the same
    // right inset as the full view, and the corner radius becomes 15.
    overlay.applyHover(true, false);
    EXPECT_EQ(probe(overlay).panel()->frame().height, 128);
    EXPECT_EQ(probe(overlay).panel()->frame().width, 340);
    EXPECT_EQ(frameOf(*probe(overlay).button()), (Rect{292, 55, 30, 30}));
    EXPECT_EQ(probe(overlay).surface()->cornerRadius(), 15);
    EXPECT_FALSE(probe(overlay).state()->isHidden());

    // Listening in the capsule: the waveform replaces the dot and the timer moves to x 31.
    overlay.applyHover(false, false);
    listen(overlay);
    EXPECT_TRUE(probe(overlay).compact());
    EXPECT_FALSE(probe(overlay).listeningGlyph()->isHidden());
    EXPECT_TRUE(probe(overlay).indicator()->isHidden());
    EXPECT_EQ(frameOf(*probe(overlay).elapsed()).x, 31);
    EXPECT_TRUE(probe(overlay).listeningGlyphAnimated());
    EXPECT_EQ(probe(overlay).mic()->text().toStdString(), "Waiting");
}

// With reduceMotion on, the listening glyph shows with no animation and no variable-colour effect.
TEST(OverlayLayout, ReduceMotionShowsTheGlyphWithoutAnEffectUntilItIsTurnedOff) {
    OverlayHarness harness;
    harness.reduceMotion = true;
    Overlay& overlay = harness.make();
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    overlay.setCollapsed(true, false);
    listen(overlay);
    EXPECT_FALSE(probe(overlay).listeningGlyph()->isHidden());
    EXPECT_FALSE(probe(overlay).listeningGlyphAnimated());
    EXPECT_FALSE(probe(overlay).listeningGlyph()->variableColorEffect());
    // Clearing the flag and running one layout pass adds the effect, so each pass reads the
    // harness's current reduceMotion value.
    harness.reduceMotion = false;
    overlay.layout(true);
    EXPECT_TRUE(probe(overlay).listeningGlyph()->variableColorEffect());
}

TEST(OverlayLayout, DrawerWidensThePanelAndShiftsTheCard) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    const Rect before = probe(overlay).panel()->frame();
    const Rect buttonBefore = frameOf(*probe(overlay).button());
    // Opening the drawer widens the panel to 641, which is 340 plus the 300-point drawer and the
    // 1-point divider. The right edge stays put, so the panel grows to the left, and the card
    // moves right by 301.
    overlay.showRecaps();
    EXPECT_EQ(probe(overlay).panel()->frame().width, 641);
    EXPECT_EQ(probe(overlay).panel()->frame().height, before.height) << "already taller than 280";
    EXPECT_EQ(probe(overlay).panel()->frame().maxX(), before.maxX()) << "the right edge stays";
    EXPECT_EQ(frameOf(*probe(overlay).button()).x, buttonBefore.x + 301);
    EXPECT_EQ(frameOf(*probe(overlay).recapDrawer()->view), (Rect{0, 0, 300, before.height}));
    EXPECT_EQ(frameOf(*probe(overlay).recapDivider()), (Rect{300, 0, 1, before.height}));
    // The card offset is set, not added, so a repeated pass leaves the button at the same x.
    overlay.layout(true);
    EXPECT_EQ(frameOf(*probe(overlay).button()).x, buttonBefore.x + 301) << "a second pass does not shift twice";
    // A second showRecaps closes the drawer and restores the 340 width, the button frame and a
    // zero card offset.
    overlay.showRecaps();
    EXPECT_EQ(probe(overlay).panel()->frame().width, 340);
    EXPECT_EQ(frameOf(*probe(overlay).button()), buttonBefore);
    EXPECT_EQ(probe(overlay).cardOffset(), 0);

    // The 128-point card grows to 280 beside the drawer; the capsule hides the drawer.
    overlay.setCollapsed(true, false, false);
    overlay.applyHover(true, false);
    overlay.showRecaps();
    EXPECT_EQ(probe(overlay).panel()->frame().width, 641);
    EXPECT_EQ(probe(overlay).panel()->frame().height, 280);
    overlay.applyHover(false, false);
    EXPECT_TRUE(probe(overlay).recapDrawer()->view->isHidden());
    EXPECT_EQ(probe(overlay).panel()->frame().height, 36);
}

TEST(OverlayLayout, PanelIsPulledBackIntoTheVisibleFrame) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    // The panel is moved back inside the visible frame. For example, x 1300 plus width 340 is
    // pulled to 1100 so the right edge ends at 1440, and y 800 plus height 345 is pulled to 530 so
    // the top ends at 875. Negative origins go to 0, and a frame already inside is left unchanged.
    const std::vector<std::pair<Rect, Rect>> cases{
        {{1300, 800, 340, 345}, {1100, 530, 340, 345}},   // past the right and top edges
        {{-100, -200, 340, 345}, {0, 0, 340, 345}},       // past the left and bottom edges
        {{500, 300, 340, 345}, {500, 300, 340, 345}},     // inside: unchanged
    };
    for (const auto& [moved, expected] : cases) {
        probe(overlay).panel()->setFrame(moved, false);
        overlay.layout(true);
        EXPECT_EQ(probe(overlay).panel()->frame(), expected);
    }
}

TEST(OverlayLayout, TwoPassesInARowGiveIdenticalFrames) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.setCancelAllowed(true);
    listen(overlay);
    // OverlayStage changes state without laying out, so each variant runs layout explicitly. The
    // variants accumulate: the drawer is open throughout, compact is added in variant 1, and hover
    // is added in variant 2.
    OverlayStage(overlay).setRecapsExpanded(true);
    for (int variant = 0; variant < 3; ++variant) {
        if (variant == 1) OverlayStage(overlay).setCompact(true);
        if (variant == 2) OverlayStage(overlay).setHovering(true);
        overlay.layout(true);
        const auto first = snapshot(overlay);
        overlay.layout(true);
        EXPECT_EQ(snapshot(overlay), first) << "variant " << variant;
    }
}

TEST(OverlaySnapshots, FullViewCardAndCapsuleInBothLooks) {
    // For each look, the style is set before the overlay is made so construction uses it.
    // tick(754) gives the timer text, and the microphone status fills the last card line.
    for (bool dark : {false, true}) {
        OverlayHarness harness;
        CorvaneStyle::setDark(dark);
        Overlay& overlay = harness.make();
        overlay.setCancelAllowed(true);
        overlay.tick(754);
        listen(overlay);
        overlay.setMicrophoneStatus("Active · Built-in Microphone");
        const std::string look = dark ? "dark" : "light";
        const std::vector<std::string> none;
        const std::vector<std::string> compactHides{"micLabel", "remote", "destinationIcon", "destination"};
        EXPECT_EQ(hiddenCardLines(overlay), none) << look;
        // The standard controls take the look too: no white drop-down or scroll bar in the dark panel.
        for (const QWidget* control : std::initializer_list<const QWidget*>{
                 probe(overlay).destinationPicker(), probe(overlay).recapDrawer()->scroll->verticalScrollBar()}) {
            // Lightness is QColor's HSL lightness from 0 to 255. Dark controls must stay below 96,
            // and light ones must stay above 160.
            const QColor button = control->palette().color(QPalette::Button);
            // A transparent background shows the panel behind it, which has the look already.
            if (button.alpha() == 0) continue;
            const int lightness = button.lightness();
            if (dark) {
                EXPECT_LT(lightness, 96) << control->metaObject()->className();
            } else {
                EXPECT_GT(lightness, 160) << control->metaObject()->className();
            }
        }
        // Each view is written as a PNG named after the view and the look: the full view, the
        // hovered card, and the capsule.
        saveSnapshot(*probe(overlay).panel(), "overlay-full-" + look);
        overlay.setCollapsed(true, false, false);
        overlay.applyHover(true, false);
        // The hovered compact card hides exactly these four lines, in the order hiddenCardLines
        // reports them.
        EXPECT_EQ(hiddenCardLines(overlay), compactHides) << look;
        saveSnapshot(*probe(overlay).panel(), "overlay-card-" + look);
        overlay.applyHover(false, false);
        saveSnapshot(*probe(overlay).panel(), "overlay-capsule-" + look);
        // Expanded again, the card has every line back, also after a visit to the settings view.
        overlay.setCollapsed(false, false, false);
        EXPECT_EQ(hiddenCardLines(overlay), none) << look;
        EXPECT_EQ(probe(overlay).micLabel()->text().toStdString(), "Your microphone");
        // A round trip through the settings view followed by layout passes must not leave any card
        // line hidden.
        OverlayStage(overlay).setOptionsVisible(true);
        overlay.layout(true);
        OverlayStage(overlay).setOptionsVisible(false);
        overlay.layout(true);
        EXPECT_EQ(hiddenCardLines(overlay), none) << look;
        // An idle overlay with a meeting app name and the drawer open still shows every line.
        overlay.update("Ready", std::string(""), std::string("Meeting app"), true, false, false);
        overlay.showRecaps();
        EXPECT_EQ(hiddenCardLines(overlay), none) << look;
        saveSnapshot(*probe(overlay).panel(), "overlay-idle-drawer-" + look);
    }
}
