#include "Platform/desktop/QuitShortcut.hpp"

#include <QApplication>
#include <QKeyEvent>

#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/MainThread.hpp"

namespace platform::desktop {

namespace {

// Sees key presses of every window of the application before the window does.
class QuitFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The first receiver of a press is the window; stopping it there keeps one press to one request.
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
            if (key->key() == Qt::Key_Q && modifiers == Qt::ControlModifier && !key->isAutoRepeat()) {
                // The quit confirmation may open a modal alert: not from inside the key event's delivery.
                post([] {
                    if (auto* app = Application::shared()) app->terminate();
                });
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

std::shared_ptr<void> installQuitShortcut() {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    auto filter = std::shared_ptr<QuitFilter>(new QuitFilter(), [](QuitFilter* f) {
        if (auto* current = QCoreApplication::instance()) current->removeEventFilter(f);
        delete f;
    });
    app->installEventFilter(filter.get());
    return filter;
}

}  // namespace platform::desktop
