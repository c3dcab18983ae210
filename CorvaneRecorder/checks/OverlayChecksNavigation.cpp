// The overlay's settings switch and navigation checks: window-setting switches, the dark-mode switch and the way
// back from the settings.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/Settings.hpp"
#include "CorvaneRecorder/Style.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "Platform/desktop/OverlayPanel.hpp"

namespace corvane {

using platform::desktop::OverlayPanel;
using uicheck::require;
using uicheck::ScopeGuard;

namespace {
bool shown(const QWidget* view) { return !view->isHidden(); }
}  // namespace

void Overlay::checkWindowPreferences() {
    // Under --ui-test `defaults()` is the check run's scratch store, so the user's own settings are never written.
    std::vector<std::optional<SettingValue>> remembered;
    for (const std::string& key : windowSettingKeys) remembered.push_back(defaults().value(key));
    ScopeGuard always([this, remembered] {
        for (std::size_t i = 0; i < windowSettingKeys.size(); ++i) defaults().setValue(windowSettingKeys[i], remembered[i]);
        panel->setLevel(windowSettingValue(0) ? OverlayPanel::floatingLevel : OverlayPanel::normalLevel);
        panel->setCollectionBehavior(windowSettingValue(1) ? 0x101U : 0x100U);
        layout(true);
    });
    const QString s = state->text();

    for (bool on : {false, true}) {
        for (QCheckBox* toggle : windowSettingToggles) uicheck::sendSwitchAction(*toggle, on);
        require(panel->level() == (on ? 3 : 0));
        require(((panel->collectionBehavior() & 1U) != 0) == on);
        require(windowSettingValue(2) == on);
        require(state->text() == s);
    }
}

void Overlay::checkAppearanceControls() {
    const std::optional<SettingValue> rememberedDefault = defaults().value("darkMode");
    const bool rememberedDark = CorvaneStyle::dark();
    ScopeGuard always([this, rememberedDefault, rememberedDark] {
        defaults().setValue("darkMode", rememberedDefault);
        CorvaneStyle::setDark(rememberedDark);
        layout(true);
        uicheck::closeSettings(*this);
    });
    const QString s = state->text();
    const std::string p = uicheck::selectedProjectId(*this);

    uicheck::openSettings(*this);
    for (bool on : {true, false}) {
        uicheck::sendSwitchAction(*darkModeToggle, on);
        require(CorvaneStyle::dark() == on);
        require(defaults().boolean("darkMode") == on);
        const QVariant appearance = panel->property("appearance");
        require(appearance.isValid());
        require(appearance.toString() == (on ? QStringLiteral("DarkAqua") : QStringLiteral("Aqua")));
        require(state->text() == s);
        require(uicheck::selectedProjectId(*this) == p);
    }
}

void Overlay::checkSettingsBackNavigation() {
    const QString s = state->text();
    const std::string p = uicheck::selectedProjectId(*this);
    uicheck::openSettings(*this);

    require(shown(back) && !shown(options) && shown(settingsTitle));
    if (listening) {
        require(shown(button) && shown(elapsed) && shown(target) && shown(mic));
        require(!projects->isEnabled() && !shortcutPicker->isEnabled());
    } else {
        require(!shown(elapsed) && !shown(button));
    }

    back->click();
    require(!optionsVisible);
    require(!shown(back) && !shown(projects));
    require(state->text() == s);
    require(uicheck::selectedProjectId(*this) == p);
    require(shown(open) == showsOpen && shown(retry) == showsRetry);
}

}  // namespace corvane
