// The overlay's snapshot saver: the layout invariants every overlay snapshot asserts, then the PNG.

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QTabBar>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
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


// Compares through QLatin1String, so the prefix must be Latin-1 text.
bool startsWith(const QString& text, const char* prefix) { return text.startsWith(QLatin1String(prefix)); }

// Refreshes the geometry, activates the layout when one is set and repaints synchronously, so the
// PNG shows the current state rather than a stale paint.
void render(QWidget* window, const std::filesystem::path& to) {
    require(window != nullptr);
    QWidget* content = window;
    content->updateGeometry();
    if (auto* layout = content->layout()) layout->activate();
    content->repaint();
    uicheck::writeViewPng(*content, to);
}

}  // namespace

// With naming set, only the naming panel is rendered and no overlay checks run. Otherwise the
// title, the elapsed text and the show-without-activating attribute are asserted, every shown
// control must fit inside the surface, and the compact, settings or full-card layout rules apply
// before the panel is rendered.
void saveTestSnapshot(Overlay& o, const std::filesystem::path& to, bool naming, const std::string& expectedElapsed) {
    if (naming) {
        require(probe(o).namePanel() != nullptr);
        render(probe(o).namePanel(), to);
        return;
    }

    require(probe(o).appTitle()->text() == QStringLiteral("Corvane"));
    require(probe(o).elapsed()->text().toStdString() == expectedElapsed);
    // A panel that never takes activation; the window system here hides no window when the application deactivates.
    require(probe(o).panel()->testAttribute(Qt::WA_ShowWithoutActivating));

    const std::vector<QWidget*> required{probe(o).camera(),
                                         probe(o).button(),
                                         probe(o).collapse(),
                                         probe(o).options(),
                                         probe(o).projects(),
                                         probe(o).shortcutPicker(),
                                         probe(o).glossary(),
                                         probe(o).retry(),
                                         probe(o).open(),
                                         probe(o).quit(),
                                         probe(o).back(),
                                         probe(o).cancel(),
                                         probe(o).recapsButton(),
                                         probe(o).destinationPicker(),
                                         probe(o).permissionSettings(),
                                         probe(o).darkModeToggle()};
    // Hidden controls are skipped, so they may sit anywhere.
    for (QWidget* control : required) {
        if (shown(control)) require(uicheck::insideSurface(o, *control));
    }

    // In the compact capsule, the side is 30 when hovered and 28 otherwise. Each shown cancel or
    // record button must be that square, share the record button's vertical centre and show only
    // its image.
    if (probe(o).compact()) {
        const double side = probe(o).hovering() ? 30 : 28;
        const auto b = frameOf(*probe(o).button());
        for (PushButton* control : {probe(o).cancel(), probe(o).button()}) {
            if (!shown(control)) continue;
            const auto f = frameOf(*control);
            require(f.width == side && f.height == side);
            require(f.midY() == b.midY());
            require(control->imagePosition == PushButton::ImagePosition::imageOnly);
        }
        // When cancel shows, its gap to the record button must satisfy cancelGapFits.
        if (shown(probe(o).cancel())) require(uicheck::cancelGapFits(frameOf(*probe(o).cancel()), b));
    }

    // On the settings page, shown toggles must fit inside the surface, and the back button must
    // carry both an image (on the left) and a title.
    if (probe(o).optionsVisible()) {
        for (QCheckBox* toggle : probe(o).windowSettingToggles()) {
            if (shown(toggle)) require(uicheck::insideSurface(o, *toggle));
        }
        require(probe(o).back()->imagePosition == PushButton::ImagePosition::imageLeft &&
                !probe(o).back()->title().empty());
        require(shown(probe(o).back()));
        require(!shown(probe(o).options()));
        require(shown(probe(o).settingsTitle()));
    } else if (!probe(o).compact()) {
        // The full card shows neither back nor projects.
        require(!shown(probe(o).back()) && !shown(probe(o).projects()));
        // The full card's lines: a snapshot that lacks one shows a broken card, whatever its frames say.
        for (QWidget* line : std::initializer_list<QWidget*>{
                 probe(o).state(), probe(o).indicator(), probe(o).elapsed(), probe(o).micIcon(), probe(o).micLabel(),
                 probe(o).mic(), probe(o).appIcon(), probe(o).target(), probe(o).remote(), probe(o).separator(),
                 probe(o).destinationIcon(), probe(o).destination()})
            require(shown(line));
        // The shortcut hint must sit inside the camera's frame while listening and inside the
        // record button's frame otherwise, with a tooltip prefix to match. While listening, the
        // record button's tooltip must read "Stop meeting".
        if (shown(probe(o).shortcutHint())) {
            require(uicheck::contains(frameOf(probe(o).listening() ? *probe(o).camera() : *probe(o).button()),
                                      frameOf(*probe(o).shortcutHint())));
            require(
                startsWith(probe(o).shortcutHint()->toolTip(), probe(o).listening() ? "Screenshot" : "Start meeting"));
            if (probe(o).listening()) require(probe(o).button()->toolTip() == QStringLiteral("Stop meeting"));
        }
    }
    // Every non-naming snapshot renders the whole overlay panel, after all of the checks above
    // have passed.
    render(probe(o).panel(), to);
}

}  // namespace corvane
