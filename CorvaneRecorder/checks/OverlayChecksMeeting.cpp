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

#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/RecapDrawer.hpp"
#include "CorvaneRecorder/Style.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"

namespace corvane {

using platform::desktop::Rect;
using uicheck::require;

namespace {

bool shown(const QWidget* view) { return !view->isHidden(); }

RecapDestination selectedDestination(const Overlay& overlay) {
    const int index = std::max(0, overlay.destinationPicker->currentIndex());
    if (index > 2) {
        std::fprintf(stderr, "The destination picker's selection lies beyond the destinations\n");
        std::abort();
    }
    return RecapDestination::allCases()[static_cast<std::size_t>(index)];
}

int applicationWindowCount() {
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) count += w->windowType() != Qt::Desktop ? 1 : 0;
    return count;
}

// The naming panel's content: its background view when it has one.
QWidget* contentView(QDialog& panel) {
    if (auto* background = panel.findChild<QWidget*>(QStringLiteral("background"), Qt::FindDirectChildrenOnly)) {
        return background;
    }
    return &panel;
}

}  // namespace

void Overlay::checkDestinationControls() {
    uicheck::closeSettings(*this);
    setCollapsed(false, false, std::nullopt);
    setDestination(std::nullopt, std::nullopt);

    destinationPicker->setCurrentIndex(1);  // claude
    lockProject(false);
    setShortcutAccess(ShortcutAccess::permissionRequired);
    require(shown(destinationPicker) && destinationPicker->isEnabled());
    require(selectedDestination(*this) == RecapDestination::claude);
    require(shown(permissionSettings));

    auto pressed = std::make_shared<bool>(false);
    onPermissionSettings = [pressed] { *pressed = true; };
    permissionSettings->click();
    require(*pressed);

    const QString d = detail->text();
    setShortcutAccess(ShortcutAccess::listenerUnavailable);
    require(!shown(permissionSettings) && shown(shortcutNotice) && detail->text() == d);
    setShortcutAccess(ShortcutAccess::listening);
    require(!shown(permissionSettings) && !shown(shortcutNotice) && detail->text() == d);

    setShortcutAccess(ShortcutAccess::permissionRequired);
    lockProject(true);
    require(!destinationPicker->isEnabled());
    // A meeting linked to a chat keeps its destination.
    setDestination(std::string("Preparation chat"), std::string("Claude Desktop"));
    require(!shown(destinationPicker));

    setDestination(std::nullopt, std::nullopt);
    lockProject(false);
    onPermissionSettings = [] {};
}

void Overlay::checkRecapDrawer() {
    const int windows = applicationWindowCount();
    const double h = panel->frame().height;
    const double w = panel->frame().width;
    if (!recapsExpanded) recapsButton->click();

    QWidget* drawer = recapDrawer->view;
    require(drawer->window() == panel.get() && shown(drawer));
    for (QObject* child : panel->children()) {
        const auto* widget = qobject_cast<QWidget*>(child);
        require(widget == nullptr || !widget->isWindow());
    }
    require(applicationWindowCount() == windows);
    require(uicheck::insideSurface(*this, *drawer));
    require(panel->frame().height == h && panel->frame().width == w + 301);
    const Rect recaps = frameOf(*recapsButton);
    require(recaps.width == 28 && recaps.height == 28);

    recapsButton->click();
    require(!shown(drawer));
    require(panel->frame().height == h && panel->frame().width == w);

    recapsButton->click();
}

void Overlay::checkSpeakerWindowVisibility() {
    require(namePanel != nullptr && namePanel->isVisible());
    // The window system here hides no window when the application deactivates; step 2 watches for it all the same.
    require(namePanel->property("level").toInt() > panel->level());
    const unsigned behavior = namePanel->property("collectionBehavior").toUInt();
    require((behavior & 0x1U) != 0 && (behavior & 0x100U) != 0);
    QWidget* responder = namePanel->focusWidget();
    require(qobject_cast<QLineEdit*>(responder) != nullptr || qobject_cast<QTextEdit*>(responder) != nullptr);

    QApplication::setActiveWindow(nullptr);
    uicheck::spinMainLoop(0.1);
    require(namePanel != nullptr && namePanel->isVisible());
}

void Overlay::checkLinkedCaptureControls() {
    setDestination(std::string("Synthetic preparation thread"), std::nullopt);
    update("Listening", std::nullopt, std::nullopt, true, false, false);
    allowsCancel = true;
    layout(true);

    // A meeting linked to a chat cannot be cancelled from the overlay.
    setCollapsed(false, false, false);
    require(!shown(cancel) && shown(camera));
    setCollapsed(true, false, false);
    require(!shown(cancel) && shown(camera));
    require(frameOf(*camera).maxX() < frameOf(*button).minX());

    TranscriptWord word;
    word.start = 0;
    word.end = 1;
    word.text = "Synthetic remote speaker";
    word.speaker = "Speaker 1";
    word.uncertain = false;
    word.stream = "remote";
    nameSpeakers({word});
    require(namePanel != nullptr);
    for (QObject* child : contentView(*namePanel)->children()) {
        const auto* b = dynamic_cast<PushButton*>(child);
        if (b != nullptr && b->title() == "Cancel meeting") require(b->isHidden());
    }
    dismissSpeakerNames();
}

}  // namespace corvane
