/*
 * Shows a warning-icon message box titled with the application name, adds one button per requested
 * title (a single "OK" when none are given) and maps the button the user pressed back to its index
 * in the request.
 */
#include "Platform/desktop/Alert.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace platform::desktop {

int runModalAlert(const AlertRequest& request, const std::function<void(QWidget&)>& style) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Corvane"));
    box.setText(QString::fromStdString(request.message));
    box.setInformativeText(QString::fromStdString(request.informativeText));
    std::vector<QPushButton*> buttons;
    // An empty button list still yields one button, so the `buttons.front()` calls below always
    // have an element.
    const std::vector<std::string> titles = request.buttons.empty() ? std::vector<std::string>{"OK"} : request.buttons;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // The first button is the default and the safe choice: it takes Return and also Escape.
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::DestructiveRole;
        buttons.push_back(box.addButton(QString::fromStdString(titles[i]), role));
    }
    box.setDefaultButton(buttons.front());
    box.setEscapeButton(buttons.front());
    // Keeps the alert above other windows.
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (style) style(box);
    box.exec();
    // Closing the box by Escape or the window frame reports the escape button, the first; any
    // button not found in `buttons` also falls back to index 0.
    const auto* clicked = box.clickedButton();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i] == clicked) return static_cast<int>(i);
    return 0;
}

}  // namespace platform::desktop
