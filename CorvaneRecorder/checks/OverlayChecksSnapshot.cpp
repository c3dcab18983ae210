// The overlay's snapshot saver: the layout invariants every overlay snapshot asserts, then the PNG.

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QTabBar>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/desktop/Symbols.hpp"

namespace corvane {

using uicheck::require;
using uicheck::shown;

namespace {


bool startsWith(const QString& text, const char* prefix) { return text.startsWith(QLatin1String(prefix)); }

void render(QWidget* window, const std::filesystem::path& to) {
    require(window != nullptr);
    QWidget* content = window;
    content->updateGeometry();
    if (auto* layout = content->layout()) layout->activate();
    content->repaint();
    uicheck::writeViewPng(*content, to);
}

}  // namespace

void saveTestSnapshot(Overlay& o, const std::filesystem::path& to, bool naming, const std::string& expectedElapsed) {
    if (naming) {
        require(o.namePanel != nullptr);
        render(o.namePanel, to);
        return;
    }

    require(o.appTitle->text() == QStringLiteral("Corvane"));
    require(o.elapsed->text().toStdString() == expectedElapsed);
    // A panel that never takes activation; the window system here hides no window when the application deactivates.
    require(o.panel->testAttribute(Qt::WA_ShowWithoutActivating));

    const std::vector<QWidget*> required{o.camera,  o.button, o.collapse, o.options,      o.projects,          o.shortcutPicker,
                                         o.glossary, o.retry,  o.open,     o.quit,         o.back,              o.cancel,
                                         o.recapsButton,      o.destinationPicker, o.permissionSettings, o.darkModeToggle};
    for (QWidget* control : required) {
        if (shown(control)) require(uicheck::insideSurface(o, *control));
    }

    if (o.compact) {
        const double side = o.hovering ? 30 : 28;
        const auto b = frameOf(*o.button);
        for (PushButton* control : {o.cancel, o.button}) {
            if (!shown(control)) continue;
            const auto f = frameOf(*control);
            require(f.width == side && f.height == side);
            require(f.midY() == b.midY());
            require(control->imagePosition == PushButton::ImagePosition::imageOnly);
        }
        if (shown(o.cancel)) require(uicheck::cancelGapFits(frameOf(*o.cancel), b));
    }

    if (o.optionsVisible) {
        for (QCheckBox* toggle : o.windowSettingToggles) {
            if (shown(toggle)) require(uicheck::insideSurface(o, *toggle));
        }
        require(o.back->imagePosition == PushButton::ImagePosition::imageLeft && !o.back->title().empty());
        require(shown(o.back));
        require(!shown(o.options));
        require(shown(o.settingsTitle));
    } else if (!o.compact) {
        require(!shown(o.back) && !shown(o.projects));
        // The full card's lines: a snapshot that lacks one shows a broken card, whatever its frames say.
        for (QWidget* line : std::initializer_list<QWidget*>{o.state, o.indicator, o.elapsed, o.micIcon, o.micLabel, o.mic, o.appIcon,
                                                             o.target, o.remote, o.separator, o.destinationIcon, o.destination})
            require(shown(line));
        if (shown(o.shortcutHint)) {
            require(uicheck::contains(frameOf(o.listening ? *o.camera : *o.button), frameOf(*o.shortcutHint)));
            require(startsWith(o.shortcutHint->toolTip(), o.listening ? "Screenshot" : "Start meeting"));
            if (o.listening) require(o.button->toolTip() == QStringLiteral("Stop meeting"));
        }
    }
    render(o.panel.get(), to);
}

}  // namespace corvane
