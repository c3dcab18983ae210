// The overlay's settings switch and navigation checks: window-setting switches, the dark-mode switch and the way
// back from the settings.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/OverlayPanel.hpp"

namespace corvane {

using platform::desktop::OverlayPanel;
using uicheck::require;
using uicheck::shown;
using uicheck::ScopeGuard;

namespace {
}  // namespace

// Switches every window-setting toggle off and then on. The panel level must be 0 or 3, the
// behaviour's lowest bit and the third setting must follow the switch, and the state text must not
// change. The guard puts back the stored values and reapplies them to the panel.
void checkWindowPreferences(Overlay& o) {
    // Under --ui-test `defaults()` is the check run's scratch store, so the user's own settings are never written.
    std::vector<std::optional<SettingValue>> remembered;
    // Stores one value per key, in key order, so the guard can pair remembered[i] with key i.
    for (const std::string& key : probe(o).windowSettingKeys()) remembered.push_back(o.defaults().value(key));
    ScopeGuard always([&o, remembered] {
        // The guard writes the remembered values back, then reapplies the level and behaviour from
        // settings 0 and 1, because writing the store alone leaves the panel as the toggles set
        // it.
        for (std::size_t i = 0; i < probe(o).windowSettingKeys().size(); ++i)
            o.defaults().setValue(probe(o).windowSettingKeys()[i], remembered[i]);
        probe(o).panel()->setLevel(o.windowSettingValue(0) ? OverlayPanel::floatingLevel : OverlayPanel::normalLevel);
        probe(o).panel()->setCollectionBehavior(o.windowSettingValue(1) ? 0x101U : 0x100U);
        o.layout(true);
    });
    const QString s = probe(o).state()->text();

    // Off comes first, so the on pass proves the switches can turn the settings back on.
    for (bool on : {false, true}) {
        for (QCheckBox* toggle : probe(o).windowSettingToggles()) uicheck::sendSwitchAction(*toggle, on);
        require(probe(o).panel()->level() == (on ? 3 : 0));
        require(((probe(o).panel()->collectionBehavior() & 1U) != 0) == on);
        require(o.windowSettingValue(2) == on);
        require(probe(o).state()->text() == s);
    }
}

// Flips the dark-mode switch on and then off. Each time, the style, the stored "darkMode" default
// and the panel's appearance property must follow, while the state text and the selected project
// stay unchanged. The guard restores both the stored value and the style, then closes the
// settings.
void checkAppearanceControls(Overlay& o) {
    const std::optional<SettingValue> rememberedDefault = o.defaults().value("darkMode");
    const bool rememberedDark = CorvaneStyle::dark();
    ScopeGuard always([&o, rememberedDefault, rememberedDark] {
        o.defaults().setValue("darkMode", rememberedDefault);
        CorvaneStyle::setDark(rememberedDark);
        o.layout(true);
        uicheck::closeSettings(o);
    });
    const QString s = probe(o).state()->text();
    const std::string p = uicheck::selectedProjectId(o);

    uicheck::openSettings(o);
    for (bool on : {true, false}) {
        uicheck::sendSwitchAction(*probe(o).darkModeToggle(), on);
        require(CorvaneStyle::dark() == on);
        require(o.defaults().boolean("darkMode") == on);
        const QVariant appearance = probe(o).panel()->property("appearance");
        // The appearance property must exist, and its name must match the switch: the dark name
        // when on, the light one when off.
        require(appearance.isValid());
        require(appearance.toString() == (on ? QStringLiteral("DarkAqua") : QStringLiteral("Aqua")));
        require(probe(o).state()->text() == s);
        require(uicheck::selectedProjectId(o) == p);
    }
}

// Opening the settings shows the back button and the title and hides options. While listening, the
// meeting controls stay visible and the project and shortcut pickers are disabled; otherwise the
// elapsed time and the record button are hidden. Back returns to the card with the state and
// project unchanged.
void checkSettingsBackNavigation(Overlay& o) {
    const QString s = probe(o).state()->text();
    const std::string p = uicheck::selectedProjectId(o);
    uicheck::openSettings(o);

    require(shown(probe(o).back()) && !shown(probe(o).options()) && shown(probe(o).settingsTitle()));
    if (probe(o).listening()) {
        require(shown(probe(o).button()) && shown(probe(o).elapsed()) && shown(probe(o).target()) &&
                shown(probe(o).mic()));
        require(!probe(o).projects()->isEnabled() && !probe(o).shortcutPicker()->isEnabled());
    } else {
        require(!shown(probe(o).elapsed()) && !shown(probe(o).button()));
    }

    probe(o).back()->click();
    require(!probe(o).optionsVisible());
    require(!shown(probe(o).back()) && !shown(probe(o).projects()));
    require(probe(o).state()->text() == s);
    require(uicheck::selectedProjectId(o) == p);
    // The open and retry buttons must be visible exactly when the probe's showsOpen and showsRetry
    // flags say so.
    require(shown(probe(o).open()) == probe(o).showsOpen() && shown(probe(o).retry()) == probe(o).showsRetry());
}

}  // namespace corvane
