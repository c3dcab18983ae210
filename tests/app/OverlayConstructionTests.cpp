// Building the overlay: the look of buttons, the update area by environment, the stored destination, the launch
// switches, the start position and the shortcut badge.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/desktop/Symbols.hpp"
#include "Platform/system/Env.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;
using platform::env::ScopedEnv;

namespace {
// Gives the text of a QLabel and an empty string for any other widget or a null pointer, since
// dynamic_cast yields null in both cases; a status view that is not a label therefore compares as
// "".
std::string text(const QWidget* w) {
    if (auto* l = dynamic_cast<const QLabel*>(w)) return l->text().toStdString();
    return {};
}
}  // namespace

// The harness is built first, and the light look is expected because no darkMode value is stored.
// A primary button is styled flat with a 7-point radius, the blue fill, white content and 12-pixel
// DejaVu Sans.
TEST(CorvaneStyleButtons, PrimaryAndSecondaryLooksAndTheDimmedTint) {
    OverlayHarness harness;
    EXPECT_FALSE(CorvaneStyle::dark()) << "no darkMode default: light palette";
    PushButton primary("Go");
    CorvaneStyle::button(primary, true);
    EXPECT_EQ(primary.bezelStyle, 2);
    EXPECT_FALSE(primary.bordered);
    EXPECT_EQ(primary.cornerRadius, 7);
    EXPECT_EQ(primary.layerBackground, CorvaneStyle::blue());
    EXPECT_EQ(primary.contentTint, Color::white());
    EXPECT_EQ(primary.font().pixelSize(), 12);
    EXPECT_EQ(primary.font().family(), QStringLiteral("DejaVu Sans"));

    // Disabling the button before styling keeps the white content tint but at 0.35 alpha.
    PushButton disabledPrimary("Go");
    disabledPrimary.setEnabled(false);
    CorvaneStyle::button(disabledPrimary, true);
    EXPECT_EQ(disabledPrimary.contentTint, Color::white(0.35));

    // A disabled secondary keeps the light well background, and only its ink fades to 0.35 alpha.
    PushButton disabledSecondary("Later");
    disabledSecondary.setEnabled(false);
    CorvaneStyle::button(disabledSecondary, false);
    EXPECT_EQ(disabledSecondary.layerBackground, CorvaneStyle::lightWell());
    EXPECT_EQ(disabledSecondary.contentTint, CorvaneStyle::lightInk().withAlpha(0.35));

    // Enabling later keeps the faded tint until the button is styled again.
    disabledSecondary.setEnabled(true);
    CorvaneStyle::dimIfDisabled(disabledSecondary);
    EXPECT_EQ(disabledSecondary.contentTint, CorvaneStyle::lightInk().withAlpha(0.35));
    // A full restyle reads the enabled state again and restores the ink at full alpha.
    CorvaneStyle::button(disabledSecondary, false);
    EXPECT_EQ(disabledSecondary.contentTint, CorvaneStyle::lightInk());
}

// resetDark accepts darkMode only as a boolean. The string "true" leaves the light look, while a
// stored boolean true switches to dark, where the ink becomes the pale blue colour and the
// separator becomes 12% white.
TEST(CorvaneStyleButtons, DarkModeIsReadFromTheDefaultsAndAWrongTypeReadsLight) {
    OverlayHarness harness;
    harness.settings.setString("darkMode", "true");
    CorvaneStyle::resetDark(&harness.settings);
    EXPECT_FALSE(CorvaneStyle::dark());
    harness.settings.setBoolean("darkMode", true);
    CorvaneStyle::resetDark(&harness.settings);
    EXPECT_TRUE(CorvaneStyle::dark());
    EXPECT_EQ(CorvaneStyle::ink(), (Color{0.92, 0.95, 1.0, 1}));
    EXPECT_EQ(CorvaneStyle::separator(), Color::white(0.12));
}

TEST(OverlayConstruction, UpdateAreaFollowsPortableModeChannelAndDisplayVersion) {
    struct Case {
        std::optional<std::string> portable, channel, displayVersion, bundleVersion;
        std::string check, status;
        int channelItems, channelSelected;
    };
    // Each row sets the three environment variables and the bundle version, then gives the
    // expected update button title, status text, channel picker item count and selected index.
    // Only "1" counts as portable: the status is then "v" plus the bundle version (or "Unknown")
    // with " · Beta", and the picker is empty at -1. "true" is not portable, so it gives the
    // normal two-item picker. Lowercase "beta" selects index 1, while "Beta" or no channel selects
    // 0. A set display version replaces the status text as given.
    const std::vector<Case> cases{
        {"1", "beta", "9.9", "1.4.2", "View releases", "v1.4.2 · Beta", 0, -1},
        {"1", std::nullopt, std::nullopt, std::nullopt, "View releases", "vUnknown · Beta", 0, -1},
        {"true", "beta", std::nullopt, "1.4.2", "Check for updates", "Check for a new version", 2, 1},
        {std::nullopt, "Beta", std::nullopt, "1.4.2", "Check for updates", "Check for a new version", 2, 0},
        {std::nullopt, std::nullopt, "", "1.4.2", "Check for updates", "", 2, 0},
        {std::nullopt, "beta", "2.0 (42)", "1.4.2", "Check for updates", "2.0 (42)", 2, 1},
    };
    for (const Case& c : cases) {
        // Each ScopedEnv lives for one pass of the loop, so a case's variables do not carry into
        // the next case.
        ScopedEnv portable("CORVANE_PORTABLE", c.portable);
        ScopedEnv channel("CORVANE_UPDATE_CHANNEL", c.channel);
        ScopedEnv display("CORVANE_DISPLAY_VERSION", c.displayVersion);
        // The harness and overlay are made only after the variables and the bundle version are
        // set, so the overlay sees them while it is built.
        OverlayHarness harness;
        harness.bundleVersion = c.bundleVersion;
        Overlay& overlay = harness.make();
        // Failures are labelled with the portable and channel values, with "-" for an unset one.
        SCOPED_TRACE(c.portable.value_or("-") + " " + c.channel.value_or("-"));
        EXPECT_EQ(probe(overlay).updateCheck()->title(), c.check);
        EXPECT_EQ(text(probe(overlay).updateStatus()), c.status);
        EXPECT_EQ(probe(overlay).updateChannelPicker()->count(), c.channelItems);
        EXPECT_EQ(probe(overlay).updateChannelPicker()->currentIndex(), c.channelSelected);
        // The release-page tooltip is checked only in the portable cases.
        if (c.portable == std::optional<std::string>("1")) {
            EXPECT_EQ(probe(overlay).updateStatus()->toolTip().toStdString(),
                      "Opens the public release page in your browser.");
        }
    }
}

TEST(OverlayConstruction, StoredRecapDestinationSelectsItsPickerEntry) {
    // Only "claude" (index 1) and "chatgpt" (index 2) move the picker. Other strings, an empty
    // string, a non-string value and no value all leave it on index 0. Entry 1 is always titled
    // "Claude Desktop".
    const std::vector<std::pair<std::optional<SettingValue>, int>> cases{
        {SettingValue(std::string("claude")), 1}, {SettingValue(std::string("chatgpt")), 2},
        {SettingValue(std::string("codex")), 0},  {SettingValue(std::string("")), 0},
        {SettingValue(true), 0},                  {std::nullopt, 0}};
    for (const auto& [stored, expected] : cases) {
        OverlayHarness harness;
        harness.settings.setValue("recapDestination", stored);
        Overlay& overlay = harness.make();
        EXPECT_EQ(probe(overlay).destinationPicker()->currentIndex(), expected);
        EXPECT_EQ(probe(overlay).destinationPicker()->itemText(1).toStdString(), "Claude Desktop");
    }
}

TEST(OverlayConstruction, UiTestStartsHoveringAndIgnoresThePointer) {
    OverlayHarness harness;
    // With the first two launch flags set, the overlay starts hovering. A hover-out from the
    // surface then changes nothing and queues no scheduler work.
    Overlay& overlay = harness.make(LaunchOptions{true, true, false});
    EXPECT_TRUE(probe(overlay).hovering());
    probe(overlay).surface()->onHover(false);
    EXPECT_TRUE(probe(overlay).hovering());
    EXPECT_EQ(harness.scheduler.pendingCount(), 0U);

    // By contrast, a default launch starts without hover and follows onHover.
    OverlayHarness plain;
    Overlay& normal = plain.make();
    EXPECT_FALSE(probe(normal).hovering());
    probe(normal).surface()->onHover(true);
    EXPECT_TRUE(probe(normal).hovering());
}

TEST(OverlayConstruction, ControlTestNeverOrdersThePanelToTheFront) {
    OverlayHarness quiet;
    // With only the first flag set, an update never orders the panel to the front, so the panel
    // stays hidden.
    Overlay& controlled = quiet.make(LaunchOptions{true, false, false});
    controlled.update("Ready", std::string(""), std::nullopt, true, false, false);
    EXPECT_EQ(probe(controlled).panel()->orderFrontCount(), 0);
    EXPECT_FALSE(probe(controlled).panel()->isVisible());

    OverlayHarness live;
    // With no flags set, construction orders the panel to the front once and each update does it
    // again, which gives a count of 2.
    Overlay& shown = live.make(LaunchOptions{false, false, false});
    EXPECT_EQ(probe(shown).panel()->orderFrontCount(), 1);
    shown.update("Ready", std::string(""), std::nullopt, true, false, false);
    EXPECT_EQ(probe(shown).panel()->orderFrontCount(), 2);
    EXPECT_TRUE(probe(shown).panel()->isVisible());
}

TEST(OverlayConstruction, StartsAtTheTopRightAndTheCapsuleStarts52PointsLower) {
    struct Case {
        std::optional<SettingValue> openInMiniView, overlayCollapsed;
        bool compact;
    };
    // openInMiniView decides when it holds a boolean. When it is absent or holds a non-boolean,
    // overlayCollapsed decides instead. For example, row three (false, true) is not compact, and
    // row four ("yes", true) is compact.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, false},
        {std::nullopt, SettingValue(true), true},
        {SettingValue(false), SettingValue(true), false},
        {SettingValue(std::string("yes")), SettingValue(true), true},  // a wrong type reads as absent
        {SettingValue(true), std::nullopt, true},
    };
    for (const Case& c : cases) {
        OverlayHarness harness;
        harness.settings.setValue("openInMiniView", c.openInMiniView);
        harness.settings.setValue("overlayCollapsed", c.overlayCollapsed);
        Overlay& overlay = harness.make();
        EXPECT_EQ(probe(overlay).compact(), c.compact);
        const auto frame = probe(overlay).panel()->frame();
        // The right edge stays at 1416 in every case. The top is 847 for the full view and 52
        // lower, at 795, for the 36-point capsule, compared with 345 points for the full view.
        EXPECT_EQ(frame.maxX(), 1440 - 24);
        EXPECT_EQ(frame.maxY(), 875 - 28 - (c.compact ? 52 : 0));
        EXPECT_EQ(frame.height, c.compact ? 36 : 345);
    }
}

TEST(OverlayConstruction, WindowSettingsSetLevelAndCollectionBehaviour) {
    OverlayHarness harness;
    Overlay& defaults = harness.make();
    // With no stored switches the panel gets level 3 and behaviour 257. Storing false for both
    // switches gives level 0 and behaviour 256.
    EXPECT_EQ(probe(defaults).panel()->level(), 3);
    EXPECT_EQ(probe(defaults).panel()->collectionBehavior(), 257U);

    OverlayHarness off;
    off.settings.setBoolean("keepAboveApps", false);
    off.settings.setBoolean("showOnAllDesktops", false);
    Overlay& overlay = off.make();
    EXPECT_EQ(probe(overlay).panel()->level(), 0);
    EXPECT_EQ(probe(overlay).panel()->collectionBehavior(), 256U);
}

TEST(OverlayConstruction, ButtonsDoNothingBeforeTheControllerInstallsCallbacks) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    // Every control is shown, then forced on and clicked. With no callbacks installed, none of
    // them may act or crash.
    overlay.update("Ready", std::string(""), std::nullopt, true, true, true);
    for (PushButton* b : {probe(overlay).button(), probe(overlay).retry(), probe(overlay).open(),
                          probe(overlay).camera(), probe(overlay).cancel()}) {
        b->setEnabled(true);
        b->click();
    }
    int toggles = 0;
    // Once toggle is installed, the main button calls it exactly once per click.
    overlay.toggle = [&] { ++toggles; };
    probe(overlay).button()->click();
    EXPECT_EQ(toggles, 1);
}

// The badge names the keys as a Linux keyboard prints them (the listener hears Ctrl and Alt), in full within the
// badge, and lets clicks through to the button under it.
TEST(ShortcutBadge, ShowsTheKeysAsPrintedOnTheKeyboardAndLetsClicksThrough) {
    struct Case {
        MeetingShortcut shortcut;
        std::string label;
    };
    // The badge labels use a short "+" form, while the picker titles checked at the end use spaced
    // or longer text.
    const std::vector<Case> cases{{MeetingShortcut::fnSpace, "Fn+Space"},
                                  {MeetingShortcut::controlOptionM, "Ctrl+Alt+M"},
                                  {MeetingShortcut::controlOptionR, "Ctrl+Alt+R"},
                                  {MeetingShortcut::keypadOnly, "Keypad +"}};
    // A single overlay is reused, so each setShortcut must fully replace the previous badge text,
    // tooltip and picker selection.
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    for (const Case& c : cases) {
        overlay.setShortcut(c.shortcut);
        auto* badge = probe(overlay).shortcutHint();
        // For every shortcut the globe stays hidden and only the text label shows.
        EXPECT_TRUE(badge->globe->isHidden());
        EXPECT_FALSE(badge->label->isHidden());
        EXPECT_EQ(badge->label->text().toStdString(), c.label);
        // The label spans the badge's 72 points less 3 on each side.
        EXPECT_LE(QFontMetrics(badge->label->font()).horizontalAdvance(badge->label->text()), 66) << c.label;
        // The accessible name and the tooltip use the shortcut's title rather than the badge
        // label.
        EXPECT_EQ(badge->accessibleName().toStdString(), std::string(c.shortcut.title()));
        EXPECT_EQ(badge->toolTip().toStdString(), "Start meeting · " + std::string(c.shortcut.title()) + " or keypad +");
        // The picker index matches the shortcut's underlying value.
        EXPECT_EQ(probe(overlay).shortcutPicker()->currentIndex(), static_cast<int>(c.shortcut.value));
        EXPECT_TRUE(badge->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    // These are the picker's item titles by index, which differ from the badge labels above.
    const std::vector<std::string> titles = {"Fn + Space", "Ctrl + Alt + M", "Ctrl + Alt + R", "Keypad + only"};
    for (std::size_t i = 0; i < titles.size(); ++i)
        EXPECT_EQ(probe(overlay).shortcutPicker()->itemText(static_cast<int>(i)).toStdString(), titles[i]);
}
