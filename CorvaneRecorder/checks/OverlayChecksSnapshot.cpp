// The overlay's snapshot saver: the layout invariants every overlay snapshot asserts, then the PNG.

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QTabBar>

#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/Style.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/desktop/Symbols.hpp"

namespace corvane {

using uicheck::require;

namespace {

bool shown(const QWidget* view) { return view != nullptr && !view->isHidden(); }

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

void Overlay::saveTestSnapshot(const std::filesystem::path& to, bool naming, const std::string& expectedElapsed) {
    if (naming) {
        require(namePanel != nullptr);
        render(namePanel, to);
        return;
    }

    require(appTitle->text() == QStringLiteral("Corvane"));
    require(elapsed->text().toStdString() == expectedElapsed);
    // A panel that never takes activation; the window system here hides no window when the application deactivates.
    require(panel->testAttribute(Qt::WA_ShowWithoutActivating));

    const std::vector<QWidget*> required{camera,  button, collapse, options,      projects,          shortcutPicker,
                                         glossary, retry,  open,     quit,         back,              cancel,
                                         recapsButton,      destinationPicker, permissionSettings, darkModeToggle};
    for (QWidget* control : required) {
        if (shown(control)) require(uicheck::insideSurface(*this, *control));
    }

    if (compact) {
        const double side = hovering ? 30 : 28;
        const auto b = frameOf(*button);
        for (PushButton* control : {cancel, button}) {
            if (!shown(control)) continue;
            const auto f = frameOf(*control);
            require(f.width == side && f.height == side);
            require(f.midY() == b.midY());
            require(control->imagePosition == PushButton::ImagePosition::imageOnly);
        }
        if (shown(cancel)) require(uicheck::cancelGapFits(frameOf(*cancel), b));
    }

    if (optionsVisible) {
        for (QCheckBox* toggle : windowSettingToggles) {
            if (shown(toggle)) require(uicheck::insideSurface(*this, *toggle));
        }
        require(back->imagePosition == PushButton::ImagePosition::imageLeft && !back->title().empty());
        require(shown(back));
        require(!shown(options));
        require(shown(settingsTitle));
    } else if (!compact) {
        require(!shown(back) && !shown(projects));
        // The full card's lines: a snapshot that lacks one shows a broken card, whatever its frames say.
        for (QWidget* line : std::initializer_list<QWidget*>{state, indicator, elapsed, micIcon, micLabel, mic, appIcon,
                                                             target, remote, separator, destinationIcon, destination})
            require(shown(line));
        if (shown(shortcutHint)) {
            require(uicheck::contains(frameOf(listening ? *camera : *button), frameOf(*shortcutHint)));
            require(startsWith(shortcutHint->toolTip(), listening ? "Screenshot" : "Start meeting"));
            if (listening) require(button->toolTip() == QStringLiteral("Stop meeting"));
        }
    }
    render(panel.get(), to);
}

}  // namespace corvane
