// The overlay's one layout pass: visibility, colours, titles and frames of every control for the four layouts
// (settings view, full view, hover-expanded mini view, capsule), the recap drawer beside the card, and the panel's
// own frame. Running it twice on the same state gives the same result.

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QTabBar>

#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/common/Widgets.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/ScreenFrames.hpp"
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/desktop/Symbols.hpp"

namespace corvane {

using platform::desktop::Rect;
using platform::desktop::SymbolWeight;

namespace {


// One set of colours for the whole card; `palette` picks the dark or light set.
struct Palette {
    Color ink, muted, accent, positive, caution, background, border, rule, well;
};

Palette palette(bool dark) {
    if (dark) {
        return {{0.92, 0.95, 1.0, 1}, {0.68, 0.75, 0.86, 1}, {0.45, 0.65, 1.0, 1}, {0.43, 0.85, 0.55, 1},
                {1.0, 0.72, 0.35, 1}, Color::rgb255(16, 26, 43), {0.2, 0.26, 0.36, 1}, Color::white(0.12),
                {0.15, 0.2, 0.29, 1}};
    }
    return {CorvaneStyle::lightInk(), CorvaneStyle::lightMuted(), CorvaneStyle::blue(), {0.12, 0.45, 0.23, 1},
            {0.57, 0.35, 0.06, 1}, Color::white(), {0.86, 0.89, 0.94, 1}, CorvaneStyle::lightSeparator(),
            CorvaneStyle::lightWell()};
}

// The width of one line of `text` in the label's font, to the next whole point.
double textWidth(const QLabel& label) {
    // Measures a single unwrapped line, so a wrapping label's width is not found here.
    return std::ceil(QFontMetricsF(label.font()).horizontalAdvance(label.text()));
}

// The height of the wrapped text at `width`, at most `maxHeight`, to the next whole point.
double textHeight(const QLabel& label, double width, double maxHeight) {
    if (label.text().isEmpty()) return 0;  // no text has no lines
    const QRectF bounds = QFontMetricsF(label.font()).boundingRect(QRectF(0, 0, width, maxHeight),
                                                                    Qt::TextWordWrap | Qt::AlignLeft, label.text());
    // The bounding box can be taller than the rectangle it was given, so it is capped again here.
    return std::ceil(std::min(bounds.height(), maxHeight));
}


// Shifts a view sideways by `dx`, keeping its y, width and height.
void move(QWidget& view, double dx) {
    Rect f = frameOf(view);
    f.x += dx;
    setFrame(view, f);
}

}  // namespace

void Overlay::layout(bool display) {
    // A running transition ends first, so every view stands at its end frame.
    finishTransition();
    // Must run before the frames are set again: `placeDrawer` adds the offset to every card view,
    // and a view this pass does not re-frame would otherwise be moved right once more on each
    // pass.
    undoDrawerShift();
    assignVisibility();
    applyPalette();
    applyTitles();
    double height = layoutFrames();
    // The capsule is only the compact state at rest; hovering or an open settings view shows the
    // fuller layout instead.
    const bool capsule = compact && !hovering && !optionsVisible;
    finishCapsule(capsule);
    // `placeDrawer` sets `cardOffset`, which `placePanel` reads for the width, so this order must
    // hold.
    height = placeDrawer(height);
    placePanel(height, capsule, display);
}

// While listening, a status that starts with "System default ·" means the preferred microphone is
// missing and the system default is in use.
bool Overlay::microphoneFallback() const { return listening && microphoneStatus.starts_with("System default ·"); }

// Moves the card back to the panel's left edge, where the open drawer pushed it.
void Overlay::undoDrawerShift() {
    QWidget* drawerView = recapDrawer->view;
    if (cardOffset != 0) {
        for (QWidget* v : subviews(surface)) {
            if (v != drawerView && v != recapDivider) move(*v, -cardOffset);
        }
    }
    // Reset even when it was already 0, so `placeDrawer` starts from a card with no shift.
    cardOffset = 0;
}

// Shows and hides the views for the current state; the later steps decide the rest.
void Overlay::assignVisibility() {
    QWidget* drawerView = recapDrawer->view;
    // A linked session shows its destination as text, so the picker stays hidden then, as it does
    // in the mini view and in settings.
    destinationPicker->setHidden(compact || optionsVisible || linked);
    shortcutNotice->hide();
    permissionSettings->hide();
    recapsButton->setHidden(optionsVisible);
    // The drawer shows only when the user expanded it and settings are closed; in compact mode it
    // shows only while the pointer hovers.
    const bool drawerHidden = optionsVisible || !recapsExpanded || (compact && !hovering);
    drawerView->setHidden(drawerHidden);
    recapDivider->setHidden(drawerHidden);
    retry->setHidden(!showsRetry);
    open->setHidden(!showsOpen);
    cancel->setHidden(!allowsCancel || linked);
    camera->setHidden(!listening || optionsVisible);
    // The core card views are shown again on every pass, so that the capsule branch of
    // `layoutMiniView`, which hides most of them, can undo itself once the pointer hovers.
    for (QWidget* v : std::initializer_list<QWidget*>{state, target, elapsed, destination, mic, micIcon, appIcon,
                                                      indicator, separator, collapse, button}) {
        v->show();
    }
    std::vector<QWidget*> settingsOnly{back, settingsTitle, settingsDescription, darkModeLabel, darkModeToggle,
                                       settingsTabs};
    // Three window settings, matching the three entries of `windowSettingKeys`.
    for (int i = 0; i < 3; ++i) {
        settingsOnly.push_back(windowSettingLabels[i]);
        settingsOnly.push_back(windowSettingToggles[i]);
    }
    for (QWidget* v : settingsOnly) v->setHidden(!optionsVisible);
    std::vector<QWidget*> pageRows{setupAgain,          microphonePreferenceLabel, microphonePicker,
                                   microphoneHint,      transcriptionLabel,        transcriptionPicker,
                                   transcriptionHint,   transcriptionApply,        updateStatus,
                                   updateCheck,         logs,                      updateChannelPicker};
    for (int i = 0; i < 3; ++i) {
        pageRows.push_back(permissionLabels[i]);
        pageRows.push_back(permissionStatuses[i]);
        pageRows.push_back(permissionButtons[i]);
    }
    // Every settings page row starts hidden on every pass; only the later steps can show any of
    // them.
    for (QWidget* v : pageRows) v->hide();
    // The toggles are read from the store on each pass, so they follow changes made anywhere else.
    for (int i = 0; i < 3; ++i) windowSettingToggles[i]->setChecked(windowSettingValue(i));
    darkModeToggle->setChecked(CorvaneStyle::dark());
    // Only the symbol changes here; the button keeps its existing description.
    recapsButton->setSymbol("sidebar.left", 13, SymbolWeight::regular, recapsButton->symbolDescription);
    recapsButton->imagePosition = PushButton::ImagePosition::imageOnly;
    recapsButton->setAccessibleDescription(recapsExpanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
}

// The light or dark palette on every view, the state's colour and the buttons' look.
void Overlay::applyPalette() {
    const bool dark = CorvaneStyle::dark();
    const Palette p = palette(dark);
    panel->setProperty("appearance", dark ? QStringLiteral("DarkAqua") : QStringLiteral("Aqua"));
    CorvaneStyle::applyControlPalette(*panel);
    for (QLabel* l : {appTitle, darkModeLabel}) setTextColor(*l, p.ink);
    for (QLabel* l : windowSettingLabels) setTextColor(*l, p.ink);
    recapDrawer->applyAppearance();
    applyNameAppearance();
    recapDivider->setBackgroundColor(p.rule);
    separator->setBackgroundColor(p.rule);
    surface->setBackgroundColor(p.background);
    surface->setBorderColor(p.border);
    for (QLabel* l : {state, target, elapsed, destination, mic, remote, micLabel, targetLabel, shortcutLabel,
                      keypadHint, projectLabel}) {
        setTextColor(*l, p.ink);
    }
    // Overrides the ink colour just set, leaving the state, target, elapsed and destination text
    // in ink and the secondary lines muted.
    for (QLabel* l : {mic, remote, targetLabel, shortcutLabel, keypadHint, projectLabel}) setTextColor(*l, p.muted);
    const std::string stateText = state->text().toStdString();
    // Priority: listening gives the accent, then a warning gives caution, then the exact text
    // "Ready" gives positive; anything else stays muted.
    Color stateColor = p.muted;
    if (listening) {
        stateColor = p.accent;
    } else if (warning) {
        stateColor = p.caution;
    } else if (stateText == "Ready") {
        stateColor = p.positive;
    }
    setTextColor(*state, stateColor);
    // A muted state would give a grey dot, so the indicator uses `blue` instead.
    indicator->setBackgroundColor(stateColor == p.muted ? blue : stateColor);
    const bool fallback = microphoneFallback();
    // The timer is muted while idle; in compact mode it turns to caution when the default
    // microphone stands in.
    setTextColor(*elapsed, !listening ? p.muted : (compact && fallback ? p.caution : p.ink));
    setTextColor(*detail, warning ? p.caution : p.muted);
    setTextColor(*shortcutNotice, p.caution);
    for (auto* icon : {micIcon, appIcon, destinationIcon}) icon->setTint(p.muted);
    if (fallback) {
        setTextColor(*mic, p.caution);
        micIcon->setTint(p.caution);
        mic->setToolTip(QStringLiteral("Using the system default. Your preferred microphone reconnects automatically."));
    } else {
        mic->setToolTip(qs(microphoneStatus));
    }
    const std::vector<PushButton*> buttons{button, retry,  open,   collapse,     options,           glossary,
                                           quit,   back,   camera, cancel,       recapsButton,      permissionSettings};
    // Every button first gets the neutral well and ink; the main button is recoloured only while
    // enabled, and open and retry are always blue.
    for (PushButton* b : buttons) {
        b->layerBackground = p.well;
        b->contentTint = p.ink;
    }
    if (button->isEnabled()) {
        button->layerBackground = listening ? CorvaneStyle::red() : blue;
        button->contentTint = Color::white();
    }
    for (PushButton* b : {open, retry}) {
        b->layerBackground = blue;
        b->contentTint = Color::white();
    }
    // Collapsing is allowed only with an enabled main button, no retry or open action showing and
    // no warning.
    collapse->setEnabled(button->isEnabled() && retry->isHidden() && open->isHidden() && !warning);
    // Dimming runs after `collapse` gets its enabled state, so its look follows this pass's
    // decision.
    for (PushButton* b : buttons) {
        CorvaneStyle::dimIfDisabled(*b);
        b->update();
    }
}

// Titles, symbols and tooltips for the full view or the capsule.
void Overlay::applyTitles() {
    const bool fallback = microphoneFallback();
    const std::string shortcutTitle(currentShortcut.title());
    if (compact) {
        button->setTitle("");
        button->imagePosition = PushButton::ImagePosition::imageOnly;
        camera->setTitle("");
        camera->imagePosition = PushButton::ImagePosition::imageOnly;
        cancel->setTitle("");
        cancel->setSymbol("xmark", 13, SymbolWeight::regular, "Cancel meeting");
        cancel->imagePosition = PushButton::ImagePosition::imageOnly;
        collapse->setSymbol("chevron.up", 13, SymbolWeight::regular, "Expand meeting controls");
        collapse->setToolTip(QStringLiteral("Expand meeting controls"));
        collapse->setAccessibleName(QStringLiteral("Expand meeting controls"));
        // The capsule has room for only a short word. For example, "System default · …" while
        // listening gives "Default mic", a status starting with "Active" gives "Mic on", and
        // otherwise it is "Waiting" while listening and "Mic off" when idle.
        std::string micText;
        if (fallback) {
            micText = "Default mic";
        } else if (microphoneStatus.starts_with("Active")) {
            micText = "Mic on";
        } else {
            micText = listening ? "Waiting" : "Mic off";
        }
        mic->setText(qs(micText));
    } else {
        button->setTitle(listening ? "Stop meeting" : "Start meeting");
        button->imagePosition = PushButton::ImagePosition::imageLeft;
        camera->setTitle("Screenshot");
        camera->imagePosition = PushButton::ImagePosition::imageLeft;
        cancel->setTitle("Cancel meeting");
        cancel->symbol.clear();
        cancel->imagePosition = PushButton::ImagePosition::noImage;
        collapse->setSymbol("chevron.down", 13, SymbolWeight::regular, "Switch to mini view");
        collapse->setToolTip(QStringLiteral("Switch to mini view"));
        collapse->setAccessibleName(QStringLiteral("Switch to mini view"));
        mic->setText(qs(microphoneStatus));
    }
    // Set on every pass in both branches, keeping the camera's existing description.
    camera->setSymbol("camera", 13, SymbolWeight::regular, camera->symbolDescription);
    if (listening) {
        button->setSymbol("stop.fill", 11, SymbolWeight::medium);
        button->setAccessibleName(QStringLiteral("Stop meeting"));
        button->setToolTip(QStringLiteral("Stop meeting"));
    } else {
        button->setSymbol("waveform", 14, SymbolWeight::medium);
        button->setAccessibleName(QStringLiteral("Start meeting"));
        button->setToolTip(qs("Start meeting · " + shortcutTitle + " or keypad +"));
    }
    camera->setToolTip(qs("Screenshot · " + shortcutTitle + ", keypad + or Ctrl + Alt + S"));
    shortcutHint->setToolTip(qs(std::string(listening ? "Screenshot" : "Start meeting") + " · " + shortcutTitle +
                                " or keypad +"));
    collapse->imagePosition = PushButton::ImagePosition::imageOnly;
    options->imagePosition = PushButton::ImagePosition::imageOnly;
    elapsed->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Hidden exactly while compact: the full view decides `detail`, `targetLabel` and `shortcutHint` again below,
    // and the others must come back after a collapse or the settings view (which hides every surface view).
    for (QWidget* v : std::initializer_list<QWidget*>{detail, micLabel, targetLabel, remote, destination,
                                                      destinationIcon, shortcutHint}) {
        v->setHidden(compact);
    }
    // The title and options are shown in every mode here; only the capsule branch of
    // `layoutMiniView` hides them again.
    appTitle->show();
    options->show();
    for (QWidget* v : std::initializer_list<QWidget*>{shortcutLabel, shortcutPicker, keypadHint, projectLabel,
                                                      projects, glossary, quit}) {
        v->setHidden(compact || !optionsVisible);
    }
}

// The frames of the settings view, the full view or the mini view; returns the content height.
double Overlay::layoutFrames() {
    // The header row's frames are fixed; an open drawer later shifts them right along with the
    // rest of the card.
    setFrame(*appTitle, {174, 14, 148, 30});
    setFrame(*recapsButton, {18, 16, 28, 28});
    setFrame(*collapse, {54, 16, 28, 28});
    setFrame(*options, {90, 16, 28, 28});
    double height = 0;
    // Settings win over compact, so an open settings view always uses the settings layout.
    if (optionsVisible) {
        height = layoutSettings();
    } else if (!compact) {
        layoutFullView(height);
    } else {
        layoutMiniView(height);
    }
    return height;
}

// The capsule's listening glyph and corner radii.
void Overlay::finishCapsule(bool capsule) {
    // The mini view always shows the main button, even though the full view hides it while it is
    // disabled.
    if (compact) button->show();
    // Decided again here after `layoutMiniView`: the glyph shows only in the resting capsule while
    // listening.
    listeningGlyph->setHidden(!(capsule && listening));
    if (listeningGlyph->isHidden()) {
        // The effect is switched only when its state changes, so a pass that changes nothing
        // leaves the running effect alone.
        if (listeningGlyphAnimated) {
            listeningGlyphAnimated = false;
            listeningGlyph->setVariableColorEffect(false);
        }
    } else {
        const bool animate = !environment_.reduceMotion();
        if (animate != listeningGlyphAnimated) {
            listeningGlyphAnimated = animate;
            listeningGlyph->setVariableColorEffect(animate);
        }
    }
    surface->setCornerRadius(capsule ? 10 : 15);
    indicator->setCornerRadius(capsule ? 4 : 3);
}

// Shifts the card right of the open drawer; returns the height, at least the drawer's.
double Overlay::placeDrawer(double height) {
    QWidget* drawerView = recapDrawer->view;
    if (drawerView->isHidden()) return height;
    // 300 for the drawer plus 1 for the divider line beside it.
    cardOffset = 301;
    for (QWidget* v : subviews(surface)) {
        if (v != drawerView && v != recapDivider) move(*v, cardOffset);
    }
    // The drawer needs at least 280 points, so a short card is stretched to that height.
    height = std::max(height, 280.0);
    setFrame(*drawerView, {0, 0, 300, height});
    setFrame(*recapDivider, {300, 0, 1, height});
    recapDrawer->layoutContents();
    return height;
}

// The panel's frame: anchored to the hovered control or to its top-right corner, and kept on its screen.
void Overlay::placePanel(double height, bool capsule, bool display) {
    const Rect buttonFrame = frameOf(*button);
    // The capsule is as wide as the main button's right edge plus 4. With x0 31 and a 50-point
    // timer, the button spans 87 to 115, giving a width of 119. The full width is 340, or 641 with
    // the drawer open.
    const double width = capsule ? buttonFrame.maxX() + 4 : 340 + cardOffset;
    const Rect current = panel->frame();
    // Without a stored hover point, the current maxY stays the top edge, so a height change grows
    // or shrinks the panel from there. With one, the main button's centre lands on the stored
    // screen point.
    const double top = hoverControlScreenY ? *hoverControlScreenY + buttonFrame.midY() : current.maxY();
    double x = hoverControlScreenX ? *hoverControlScreenX - buttonFrame.midX() : current.maxX() - width;
    double y = top - height;
    auto screen = platform::desktop::screens::containing(current);
    if (!screen) screen = platform::desktop::screens::main();
    if (screen) {
        const Rect v = screen->visibleFrame;
        // The right edge is applied last, so on a screen narrower than the panel, the panel's
        // right edge sits at the screen's right edge.
        x = std::min(std::max(x, v.minX()), v.maxX() - width);
        // The lower bound is applied last, so a panel taller than the visible area keeps its
        // bottom on screen.
        y = std::max(std::min(y, v.maxY() - height), v.minY());
    }
    panel->setFrame({x, y, width, height}, display);
    setFrame(*surface, {0, 0, width, height});
    // The window shadow is recomputed for the new shape after each resize.
    panel->invalidateShadow();
}

void Overlay::layoutFullView(double& height) {
    state->setFont(CorvaneStyle::font(12, FontWeight::medium));
    // The state width is its text plus 5, kept between 40 and 183. A 20-point text gets 40, and a
    // 200-point text is cut to 183.
    setFrame(*state, {30, 62, std::min(std::max(textWidth(*state) + 5, 40.0), 183.0), 22});
    setFrame(*indicator, {18, 68, 6, 6});
    elapsed->setFont(CorvaneStyle::monospacedDigitFont(32, FontWeight::medium));
    setFrame(*elapsed, {17, 86, 300, 43});
    setFrame(*micIcon, {20, 150, 16, 18});
    micLabel->setFont(CorvaneStyle::font(12, FontWeight::medium));
    setFrame(*micLabel, {46, 141, 276, 19});
    mic->setFont(CorvaneStyle::font(11));
    setFrame(*mic, {46, 160, 276, 17});
    setFrame(*appIcon, {20, 196, 16, 18});
    target->setFont(CorvaneStyle::font(12, FontWeight::medium));
    setFrame(*target, {46, 187, 276, 19});
    remote->setFont(CorvaneStyle::font(11));
    setFrame(*remote, {46, 206, 276, 17});
    targetLabel->hide();
    setFrame(*separator, {18, 236, 304, 1});
    setFrame(*destinationIcon, {20, 258, 16, 18});
    destination->setFont(CorvaneStyle::font(12, FontWeight::medium));
    if (linked) {
        setFrame(*destination, {46, 256, 276, 19});
        destination->setText(qs(destinationTitle));
    } else {
        setFrame(*destination, {46, 249, 276, 19});
        destination->setText(QStringLiteral("Send recap to"));
        setFrame(*destinationPicker, {46, 270, 276, 26});
    }

    // A linked session has no destination picker, so the rows below start 20 points higher.
    double y = linked ? 290 : 310;
    detail->setHidden(!showDetail);
    if (showDetail) {
        // The detail is at least 17 high, even when empty, and at most 85. `textHeight` caps at
        // 100, so the largest value before the clamp is 105.
        const double h = std::min(std::max(textHeight(*detail, 304, 100) + 5, 17.0), 85.0);
        setFrame(*detail, {18, y, 304, h});
        y += h + 10;
    }
    if (!shortcutNotice->text().isEmpty()) {
        shortcutNotice->show();
        const double h = textHeight(*shortcutNotice, 304, 160) + 6;
        setFrame(*shortcutNotice, {18, y, 304, h});
        y += h + 6;
    }
    if (needsInputPermission) {
        permissionSettings->show();
        setFrame(*permissionSettings, {18, y, 304, 30});
        y += 40;
    }
    // Open takes precedence: when both could show, only `open` gets a frame in this row.
    if (!open->isHidden() || !retry->isHidden()) {
        setFrame(open->isHidden() ? *retry : *open, {18, y, 304, 36});
        y += 46;
    }
    const bool enabled = button->isEnabled();
    button->setHidden(!enabled);
    shortcutHint->setHidden(!enabled);
    if (enabled) {
        setFrame(*button, {18, y, 304, 36});
        // While idle the shortcut hint sits inside the main button; while listening it moves onto
        // the screenshot row below.
        if (!listening) setFrame(*shortcutHint, {240, y + 7, 72, 22});
        y += 46;
    }
    if (listening) {
        setFrame(*camera, {18, y, 304, 30});
        if (enabled) setFrame(*shortcutHint, {240, y + 4, 72, 22});
        y += 40;
    }
    if (allowsCancel && !linked) {
        setFrame(*cancel, {18, y, 304, 30});
        y += 40;
    }
    // White reads on the blue start button; ink reads on the screenshot button's neutral well.
    shortcutHint->textColor = listening ? CorvaneStyle::ink() : Color::white();
    shortcutHint->updateContents();
    // For example, not linked, empty detail, an enabled idle button and no other rows: y goes 310,
    // then 327, then 373, so the height is 381.
    height = y + 8;
}

void Overlay::layoutMiniView(double& height) {
    elapsed->setFont(CorvaneStyle::monospacedDigitFont(18, FontWeight::medium));
    // The timer's width follows its text. A 60-point text gives `we` = 66, which puts the
    // indicator at 92 and the state at 104 with width 102, ending at 206, short of the camera at
    // 216.
    const double we = textWidth(*elapsed) + 6;
    setFrame(*elapsed, {18, 58, we, 25});
    setFrame(*indicator, {we + 26, 67, 6, 6});
    state->setFont(CorvaneStyle::font(11, FontWeight::medium));
    setFrame(*state, {we + 38, 61, 168 - we, 18});
    // The camera moves left to make room only when the cancel button can show.
    setFrame(*camera, allowsCancel && !linked ? Rect{216, 55, 30, 30} : Rect{254, 55, 30, 30});
    setFrame(*cancel, {254, 55, 30, 30});
    setFrame(*button, {292, 55, 30, 30});
    setFrame(*separator, {18, 93, 304, 1});
    setFrame(*appIcon, {20, 105, 14, 14});
    target->setFont(CorvaneStyle::font(11));
    setFrame(*target, {40, 102, 150, 18});
    setFrame(*micIcon, {200, 105, 14, 14});
    mic->setFont(CorvaneStyle::font(11));
    setFrame(*mic, {220, 102, 102, 18});
    height = 128;
    // A hovered mini view keeps the 128-point layout; only the resting capsule continues below.
    if (hovering) return;

    // The resting capsule keeps only the indicator or listening glyph, the timer and the main
    // button.
    for (QWidget* v : std::initializer_list<QWidget*>{appTitle, recapsButton, collapse, options, state, separator,
                                                      appIcon, target, micIcon, mic, camera, cancel}) {
        v->hide();
    }
    elapsed->setFont(CorvaneStyle::monospacedDigitFont(14, FontWeight::medium));
    const double wc = textWidth(*elapsed) + 4;
    indicator->setHidden(listening);
    listeningGlyph->setHidden(!listening);
    listeningGlyph->setTint(palette(CorvaneStyle::dark()).accent);
    setFrame(*indicator, {13, 14, 8, 8});
    setFrame(*listeningGlyph, {10, 10, 17, 16});
    // The timer starts further right while listening, to clear the glyph, which is wider than the
    // dot.
    const double x0 = listening ? 31 : 27;
    setFrame(*elapsed, {x0, 9, wc, 19});
    // The main button follows 6 points after the timer, so the capsule's width follows the timer's
    // text through `placePanel`.
    setFrame(*button, {x0 + wc + 6, 4, 28, 28});
    height = 36;
}

}  // namespace corvane
