/*
 * Holds the recap drawer's root view and its rows. The view starts 300 wide with zero height.
 */
#include "CorvaneRecorder/RecapDrawer.hpp"

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/Style.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"

namespace corvane {

RecapDrawer::RecapDrawer() {
    view = new platform::desktop::LayerView();
    view->setGeometry(0, 0, 300, 0);
    view->setAccessibleName(QStringLiteral("Meeting recaps"));
}

// Deleted only while no parent has taken the view.
RecapDrawer::~RecapDrawer() {
    // Once embedded, the overlay's view tree owns the view.
    if (view != nullptr && view->parent() == nullptr) delete view;
}

void RecapDrawer::update(const std::vector<nlohmann::json>& rows) { items = rows; }

void RecapDrawer::applyAppearance() {
    const bool dark = CorvaneStyle::dark();
    // currentDark starts empty, so the first call always recolours.
    if (currentDark == dark) return;
    currentDark = dark;
    view->setBackgroundColor(dark ? Color::rgb255(16, 26, 43) : Color::white());
}

void RecapDrawer::layoutContents() {}

}  // namespace corvane
