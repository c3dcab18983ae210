// The overlay's meeting control checks: the destination picker with the shortcut states, the recaps button and its
// drawer, the speaker-naming panel's window behaviour and a meeting linked to a chat.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"

namespace corvane {

using platform::desktop::Rect;
using uicheck::require;
using uicheck::shown;

namespace {


// Maps the picker index onto RecapDestination::allCases(). An index of -1 (no selection) counts as
// 0, and any index above 2 prints a message and aborts, so only the first three cases can be
// returned.
RecapDestination selectedDestination(const Overlay& overlay) {
    const int index = std::max(0, probe(overlay).destinationPicker()->currentIndex());
    if (index > 2) {
        std::fprintf(stderr, "The destination picker's selection lies beyond the destinations\n");
        std::abort();
    }
    return RecapDestination::allCases()[static_cast<std::size_t>(index)];
}

// Counts the application's top-level widgets other than the desktop widget, so that opening the
// drawer can be shown to add no window.
int applicationWindowCount() {
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) count += w->windowType() != Qt::Desktop ? 1 : 0;
    return count;
}

// The naming panel's content: its background view when it has one.
QWidget* contentView(QDialog& panel) {
    // Only a child named "background" sitting directly under the panel counts; a deeper match is
    // ignored, and without one the panel itself is returned.
    if (auto* background = panel.findChild<QWidget*>(QStringLiteral("background"), Qt::FindDirectChildrenOnly)) {
        return background;
    }
    return &panel;
}

}  // namespace

// Walks the destination picker through the shortcut access states. The settings button shows only
// when permission is required, the notice shows only when the listener is unavailable, and the
// detail text never changes. Locking disables the picker, and linking the meeting to a chat hides
// it.
void checkDestinationControls(Overlay& o) {
    uicheck::closeSettings(o);
    o.setCollapsed(false, false, std::nullopt);
    o.setDestination(std::nullopt, std::nullopt);

    // Index 1 must read back through selectedDestination as the destination at allCases()[1].
    probe(o).destinationPicker()->setCurrentIndex(1);  // claude
    o.lockProject(false);
    o.setShortcutAccess(ShortcutAccess::permissionRequired);
    require(shown(probe(o).destinationPicker()) && probe(o).destinationPicker()->isEnabled());
    require(selectedDestination(o) == RecapDestination::claude);
    require(shown(probe(o).permissionSettings()));

    // The flag is held by a shared pointer, so the callback copy stored on the overlay and this
    // function see the same value.
    auto pressed = std::make_shared<bool>(false);
    o.onPermissionSettings = [pressed] { *pressed = true; };
    probe(o).permissionSettings()->click();
    require(*pressed);

    const QString d = probe(o).detail()->text();
    // The detail text captured above must survive each access-state change.
    o.setShortcutAccess(ShortcutAccess::listenerUnavailable);
    require(!shown(probe(o).permissionSettings()) && shown(probe(o).shortcutNotice()) &&
            probe(o).detail()->text() == d);
    o.setShortcutAccess(ShortcutAccess::listening);
    require(!shown(probe(o).permissionSettings()) && !shown(probe(o).shortcutNotice()) &&
            probe(o).detail()->text() == d);

    o.setShortcutAccess(ShortcutAccess::permissionRequired);
    o.lockProject(true);
    // Locking the project keeps the picker on screen but disabled.
    require(!probe(o).destinationPicker()->isEnabled());
    // A meeting linked to a chat keeps its destination.
    o.setDestination(std::string("Preparation chat"), std::string("Claude Desktop"));
    require(!shown(probe(o).destinationPicker()));

    // Restores an unlinked, unlocked state and a no-op callback, so later presses no longer touch
    // the captured flag.
    o.setDestination(std::nullopt, std::nullopt);
    o.lockProject(false);
    o.onPermissionSettings = [] {};
}

// The recaps drawer must open inside the overlay panel, not in a window of its own. The panel
// keeps its height and grows exactly 301 wider, and the recaps button is 28 by 28. A second click
// hides the drawer and restores the width.
void checkRecapDrawer(Overlay& o) {
    const int windows = applicationWindowCount();
    const double h = probe(o).panel()->frame().height;
    const double w = probe(o).panel()->frame().width;
    // Clicks only if the drawer is closed, so the drawer is open whatever state earlier checks
    // left.
    if (!probe(o).recapsExpanded()) probe(o).recapsButton()->click();

    QWidget* drawer = probe(o).recapDrawer()->view;
    require(drawer->window() == probe(o).panel() && shown(drawer));
    // No child widget of the panel may be a window of its own; non-widget children are skipped.
    for (QObject* child : probe(o).panel()->children()) {
        const auto* widget = qobject_cast<QWidget*>(child);
        require(widget == nullptr || !widget->isWindow());
    }
    require(applicationWindowCount() == windows);
    require(uicheck::insideSurface(o, *drawer));
    require(probe(o).panel()->frame().height == h && probe(o).panel()->frame().width == w + 301);
    const Rect recaps = frameOf(*probe(o).recapsButton());
    require(recaps.width == 28 && recaps.height == 28);

    probe(o).recapsButton()->click();
    require(!shown(drawer));
    require(probe(o).panel()->frame().height == h && probe(o).panel()->frame().width == w);

    // The final click reopens the drawer, so the check ends with recaps expanded.
    probe(o).recapsButton()->click();
}

// The speaker-naming panel must be visible, sit above the overlay panel's level, have both flag
// bits set in its collection behaviour, keep focus in a line or text edit, and still be visible
// after the application loses its active window.
void checkSpeakerWindowVisibility(Overlay& o) {
    require(probe(o).namePanel() != nullptr && probe(o).namePanel()->isVisible());
    // The window system here hides no window when the application deactivates; step 2 watches for it all the same.
    require(probe(o).namePanel()->property("level").toInt() > probe(o).panel()->level());
    const unsigned behavior = probe(o).namePanel()->property("collectionBehavior").toUInt();
    require((behavior & 0x1U) != 0 && (behavior & 0x100U) != 0);
    QWidget* responder = probe(o).namePanel()->focusWidget();
    require(qobject_cast<QLineEdit*>(responder) != nullptr || qobject_cast<QTextEdit*>(responder) != nullptr);

    // Clearing the active window and spinning the loop for 0.1 s gives any deactivation handling
    // time to run before visibility is checked again.
    QApplication::setActiveWindow(nullptr);
    uicheck::spinMainLoop(0.1);
    require(probe(o).namePanel() != nullptr && probe(o).namePanel()->isVisible());
}

// In a meeting linked to a chat, the cancel button stays hidden in both the expanded and the
// collapsed layouts, while the camera button shows to the left of the record button.
void checkLinkedCaptureControls(Overlay& o) {
    o.setDestination(std::string("Synthetic preparation thread"), std::nullopt);
    o.update("Listening", std::nullopt, std::nullopt, true, false, false);
    o.setCancelAllowed(true);
    o.layout(true);

    // A meeting linked to a chat cannot be cancelled from the overlay.
    o.setCollapsed(false, false, false);
    require(!shown(probe(o).cancel()) && shown(probe(o).camera()));
    o.setCollapsed(true, false, false);
    require(!shown(probe(o).cancel()) && shown(probe(o).camera()));
    // The camera's right edge must lie strictly left of the button's left edge.
    require(frameOf(*probe(o).camera()).maxX() < frameOf(*probe(o).button()).minX());

    // A single remote word with a speaker label gives the naming panel one speaker to name.
    TranscriptWord word;
    word.start = 0;
    word.end = 1;
    word.text = "Synthetic remote speaker";
    word.speaker = "Speaker 1";
    word.uncertain = false;
    word.stream = "remote";
    o.nameSpeakers({word});
    require(probe(o).namePanel() != nullptr);
    // Scans the content view's direct children for a push button titled "Cancel meeting", which
    // must be hidden. If no such button exists, nothing is required.
    for (QObject* child : contentView(*probe(o).namePanel())->children()) {
        const auto* b = dynamic_cast<PushButton*>(child);
        if (b != nullptr && b->title() == "Cancel meeting") require(b->isHidden());
    }
    o.dismissSpeakerNames();
}

}  // namespace corvane
