// The recap drawer's own checks: retry, open and removal controls, driven through the real drawer with example rows.
// Every check puts the drawer's rows and callbacks back on every way out, so example rows never reach the host.

#include <memory>
#include <optional>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/Workspace.hpp"

namespace corvane {

using platform::desktop::Rect;
using uicheck::require;
using uicheck::ScopeGuard;

namespace {

// The four row controls a button can be matched to; `actionOf` maps a button back to one of these
// by pointer identity.
enum class Action { open, file, retry, remove };

using Json = nlohmann::json;

// The push buttons among the row surface's direct subviews, in subview order.
std::vector<PushButton*> buttonsOf(const RecapDrawer& drawer) {
    std::vector<PushButton*> buttons;
    // Only direct children are scanned, and `dynamic_cast` keeps just the `PushButton`s, so a
    // button nested inside another child widget is not returned.
    for (QObject* child : drawer.rows->children()) {
        if (auto* b = dynamic_cast<PushButton*>(child)) buttons.push_back(b);
    }
    return buttons;
}

// What a button does: the row control it was made as.
std::optional<Action> actionOf(const RecapDrawer& drawer, const PushButton* button) {
    // Every row's views are scanned; a button that belongs to no row gives `nullopt`, so
    // `buttonFor` never picks it for any action.
    for (const RecapDrawer::RowViews& row : drawer.rowViews) {
        if (button == row.open) return Action::open;
        if (button == row.file) return Action::file;
        if (button == row.retry) return Action::retry;
        if (button == row.remove) return Action::remove;
    }
    return std::nullopt;
}

// The first button whose action is `action`.
PushButton* buttonFor(const RecapDrawer& drawer, Action action) {
    // Order follows `buttonsOf`, so with several rows the button earliest in child order wins;
    // `nullptr` when none matches, which checks use to assert that a control is absent.
    for (PushButton* b : buttonsOf(drawer)) {
        if (actionOf(drawer, b) == action) return b;
    }
    return nullptr;
}

// The open button's menu, for the row that owns `open`.
QMenu* menuOf(const RecapDrawer& drawer, const PushButton* open) {
    // `nullptr` both when no row owns `open` and when the owning row has no menu.
    for (const RecapDrawer::RowViews& row : drawer.rowViews) {
        if (row.open == open) return row.menu;
    }
    return nullptr;
}

// Matches menu items by object name; a null menu yields an empty list, so callers can pass a
// missing menu and let a size check fail.
std::vector<QAction*> itemsWithAction(QMenu* menu, const char* name) {
    std::vector<QAction*> items;
    if (menu == nullptr) return items;
    for (QAction* item : menu->actions()) {
        if (item->objectName() == QLatin1String(name)) items.push_back(item);
    }
    return items;
}

// The common frame of every drawer check: the rows and the replaced callbacks come back on every way out.
class DrawerRestore {
public:
    // Copies the rows and every callback at construction, so the object must be built before the
    // check replaces anything.
    explicit DrawerRestore(RecapDrawer& drawer)
        : drawer_(drawer),
          items_(drawer.items),
          onOpen_(drawer.onOpen),
          onFile_(drawer.onFile),
          onConnect_(drawer.onConnect),
          onRetry_(drawer.onRetry),
          onRemove_(drawer.onRemove),
          onDestination_(drawer.onDestination) {}
    // Callbacks are put back before `update` rebuilds the saved rows, so the rebuilt rows see the
    // host's handlers rather than the check's recorders.
    ~DrawerRestore() {
        drawer_.onOpen = onOpen_;
        drawer_.onFile = onFile_;
        drawer_.onConnect = onConnect_;
        drawer_.onRetry = onRetry_;
        drawer_.onRemove = onRemove_;
        drawer_.onDestination = onDestination_;
        drawer_.update(items_);
    }
    // Copying is disabled because a copy would restore the drawer a second time.
    DrawerRestore(const DrawerRestore&) = delete;
    DrawerRestore& operator=(const DrawerRestore&) = delete;

private:
    RecapDrawer& drawer_;
    std::vector<Json> items_;
    std::function<void(const std::string&)> onOpen_, onFile_, onConnect_, onRetry_, onRemove_;
    std::function<void(const std::string&, const std::string&)> onDestination_;
};

using IdCell = std::shared_ptr<std::optional<std::string>>;

// The lambda captures the shared cell by value, so the cell stays alive as long as the drawer
// keeps the callback; each call overwrites it, keeping only the latest id.
std::function<void(const std::string&)> recorder(const IdCell& cell) {
    return [cell](const std::string& id) { *cell = id; };
}

// Formats with up to 15 significant digits in 'g' style, so a 20×20 size gives "{20, 20}" and a
// width of 19.5 gives "19.5".
std::string sizeText(const QSizeF& size) {
    const auto number = [](double v) {
        QString text = QString::number(v, 'g', 15);
        return text.toStdString();
    };
    return "{" + number(size.width()) + ", " + number(size.height()) + "}";
}

}  // namespace

// A single failed, retryable row must show a retry button that does not overlap remove, carries a
// tooltip and reports the row id when clicked.
void checkRetryControls(RecapDrawer& drawer) {
    DrawerRestore restore(drawer);
    auto retried = std::make_shared<std::optional<std::string>>();
    drawer.onRetry = recorder(retried);
    const Json row = {{"id", "retry-check"},
                      {"client", "T3 Code"},
                      {"status", "Failed"},
                      {"canRetry", true},
                      {"failureDetail", "T3 is unavailable. Retry when it is running."}};
    drawer.update({row});

    PushButton* retry = buttonFor(drawer, Action::retry);
    PushButton* remove = buttonFor(drawer, Action::remove);
    require(retry != nullptr && remove != nullptr);
    require(!uicheck::intersects(frameOf(*retry), frameOf(*remove)));
    require(!retry->toolTip().isEmpty());
    retry->click();
    require(*retried == std::optional<std::string>("retry-check"));

    // Each variation overrides one key of the failed row, for example status "Writing recap" with
    // `canRetry` still true, and either change alone must hide retry.
    for (const Json& variation : {Json{{"status", "Writing recap"}}, Json{{"canRetry", false}}}) {
        Json varied = row;
        for (const auto& [key, value] : variation.items()) varied[key] = value;
        drawer.update({varied});
        require(buttonFor(drawer, Action::retry) == nullptr);
    }
}

// Runs every destination against five statuses, checking spacing, icon, open, continue, file and
// destination-change behaviour for each single-row drawer.
void checkOpenControls(RecapDrawer& drawer) {
    DrawerRestore restore(drawer);
    auto opened = std::make_shared<std::optional<std::string>>();
    auto filed = std::make_shared<std::optional<std::string>>();
    auto connected = std::make_shared<std::optional<std::string>>();
    drawer.onOpen = recorder(opened);
    drawer.onFile = recorder(filed);
    drawer.onConnect = recorder(connected);

    for (RecapDestination destination : RecapDestination::allCases()) {
        const std::string raw(destination.rawValue());
        const std::string name(destination.title());
        for (const char* status : {"Waiting for chat", "Writing recap", "Ready", "Failed", "Interrupted"}) {
            const std::string statusText = status;
            Json row = {{"id", raw},
                        {"client", name},
                        {"status", statusText},
                        {"canRetry", true},
                        {"canContinue", destination != RecapDestination::t3 && statusText == "Waiting for chat"}};
            // Only ready rows get an artifact, and the file button must appear exactly for those
            // rows.
            if (statusText == "Ready") row["artifact"] = "controlled.md";
            drawer.update({row});

            PushButton* open = buttonFor(drawer, Action::open);
            PushButton* remove = buttonFor(drawer, Action::remove);
            require(open != nullptr && remove != nullptr);
            // The remove button must start at least 16 units to the right of the open button's
            // right edge.
            require(frameOf(*remove).minX() - frameOf(*open).maxX() >= 16);

            // The icon assertions run only when the workspace finds an application for the
            // destination's bundle identifier; otherwise they are skipped.
            if (platform::desktop::workspace::applicationLocation(std::string(destination.bundleIdentifier()))) {
                const auto icon = RecapNavigation::icon(destination);
                const bool hasImage = !open->image.isNull();
                // Images are compared by `cacheKey`; when navigation supplies no icon, the open
                // button must carry no image at all.
                const bool sameImage = icon ? hasImage && open->image.cacheKey() == icon->cacheKey() : !hasImage;
                const bool isTemplate = !hasImage;  // an image in its own colours is never a template
                const bool untinted = !open->contentTint.has_value();
                // Converts pixels to device-independent units, e.g. a 40×40 image at ratio 2
                // measures 20×20, which is the only size accepted.
                const QSizeF size = hasImage ? QSizeF(open->image.size()) / open->image.devicePixelRatio() : QSizeF(0, 0);
                // On any mismatch the individual findings are emitted as an event first, so the
                // failure can be read from the log before `require(false)` stops the check.
                if (!(sameImage && hasImage && !isTemplate && untinted && size == QSizeF(20, 20))) {
                    emit({{"event", "check"},
                          {"stage", "recap-icon"},
                          {"client", raw},
                          {"sameImage", sameImage},
                          {"template", isTemplate},
                          {"untinted", untinted},
                          {"size", sizeText(size)}});
                    require(false);
                }
            }

            open->click();
            require(*opened == std::optional<std::string>(raw));

            QMenu* menu = menuOf(drawer, open);
            // A menu must exist exactly when continuing is allowed, and triggering its first item
            // must report the row id to `onConnect`.
            if (row["canContinue"].get<bool>()) {
                require(menu != nullptr && !menu->actions().isEmpty());
                menu->actions().front()->trigger();
                require(*connected == std::optional<std::string>(raw));
            } else {
                require(menu == nullptr);
            }

            PushButton* file = buttonFor(drawer, Action::file);
            require((file != nullptr) == (statusText == "Ready"));
            if (file != nullptr) {
                file->click();
                require(*filed == std::optional<std::string>(raw));
            }

            // Compares every pair of row buttons once, n(n−1)/2 comparisons in all, and no two
            // frames may intersect.
            const std::vector<PushButton*> buttons = buttonsOf(drawer);
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                for (std::size_t j = i + 1; j < buttons.size(); ++j) {
                    require(!uicheck::intersects(frameOf(*buttons[i]), frameOf(*buttons[j])));
                }
            }

            // Changing destination is exercised only for rows waiting for a chat or failed.
            if (statusText != "Waiting for chat" && statusText != "Failed") continue;
            const auto formerDestination = drawer.onDestination;
            // Restores the previous `onDestination` when this loop iteration ends, so the next
            // destination and status start with the handler `DrawerRestore` saved.
            ScopeGuard restoreDestination([&drawer, formerDestination] { drawer.onDestination = formerDestination; });
            auto sent = std::make_shared<std::optional<std::pair<std::string, std::string>>>();
            drawer.onDestination = [sent](const std::string& id, const std::string& to) { *sent = std::make_pair(id, to); };
            Json changeable = row;
            changeable["canChangeDestination"] = true;
            drawer.update({changeable});
            PushButton* newOpen = buttonFor(drawer, Action::open);
            const auto items = itemsWithAction(newOpen != nullptr ? menuOf(drawer, newOpen) : nullptr,
                                               "changeDestination");
            // Exactly two change-destination items are expected, and none whose data is a string
            // may equal the row's own destination title.
            require(items.size() == 2);
            for (QAction* item : items) {
                const QVariant object = item->data();
                if (object.typeId() == QMetaType::QString) require(object.toString().toStdString() != name);
            }
            items.front()->trigger();
            require(sent->has_value() && (*sent)->first == raw);
            // The target sent to `onDestination` must be the triggered item's data, and the id
            // must be the row's id.
            require(QString::fromStdString((*sent)->second) == items.front()->data().toString());
        }
    }
}

// Removal must ask first: the alert opens as a window-modal sheet, defaults to Cancel, ignores a
// second click and removes by recap rather than row position once the answer comes.
void checkRemovalConfirmation(RecapDrawer& drawer, const std::filesystem::path& to) {
    DrawerRestore restore(drawer);
    // Before the common restore: an alert still open is ended with the first button's response, which removes
    // nothing.
    ScopeGuard closeAlert([&drawer] {
        // The alert is ended here only when the drawer's view sits inside a separate window;
        // otherwise the pointer is just cleared.
        if (drawer.removalAlert != nullptr && drawer.view->window() != drawer.view) {
            QMessageBox* alert = drawer.removalAlert;
            // The pointer is cleared before `done` is called, so anything that runs from the
            // response already finds no open alert.
            drawer.removalAlert = nullptr;
            alert->done(QMessageBox::Cancel);
        }
        drawer.removalAlert = nullptr;
        // The alerts close themselves and are deleted later; with no event loop running yet (the check mode runs
        // before it) that would leave them behind as hidden child windows of the drawer's window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    // Every removed id is appended, so a duplicate or wrong removal shows up in the final
    // comparison.
    auto removed = std::make_shared<std::vector<std::string>>();
    drawer.onRemove = [removed](const std::string& id) { removed->push_back(id); };
    const Json original = {{"id", "original"},
                           {"client", "T3 Code"},
                           {"status", "Ready"},
                           {"created", "2026-09-23T08:40:00Z"},
                           {"artifact", "controlled.md"}};
    // Spins the main loop for 0.3 seconds so the alert is shown and later torn down before the
    // next assertion.
    const auto settle = [] { uicheck::spinMainLoop(0.3); };
    drawer.update({original});

    PushButton* remove = buttonFor(drawer, Action::remove);
    require(remove != nullptr);
    remove->click();
    settle();
    // The first click only opens the alert; nothing may be removed yet.
    require(removed->empty() && drawer.removalAlert != nullptr);

    // Shown as a sheet of the drawer's window: window-modal on that window.
    QWidget* window = drawer.view->window();
    require(window != nullptr && window != drawer.view);
    require(drawer.removalAlert->parentWidget() == window && drawer.removalAlert->windowModality() == Qt::WindowModal &&
            drawer.removalAlert->isVisible());

    const QList<QAbstractButton*> buttons = drawer.removalAlert->buttons();
    require(buttons.size() >= 2);
    auto* first = qobject_cast<QPushButton*>(buttons[0]);
    auto* second = qobject_cast<QPushButton*>(buttons[1]);
    require(first != nullptr && second != nullptr);
    // Return answers the default button.
    require(first->text() == QStringLiteral("Cancel") && first->isDefault() && drawer.removalAlert->defaultButton() == first);
    require(drawer.removalAlert->buttonRole(second) == QMessageBox::DestructiveRole && !second->isDefault() &&
            !second->autoDefault() && second->shortcut().isEmpty());

    // Captures the alert's own window by its id into `recap-remove-confirmation.png` in the given
    // folder.
    uicheck::runAndWait(uicheck::screenCaptureTool(),
                        {"-x", "-l", std::to_string(drawer.removalAlert->winId()),
                         (to / "recap-remove-confirmation.png").string()});

    // Answering Cancel must remove nothing and close the alert.
    first->click();
    settle();
    require(removed->empty() && drawer.removalAlert == nullptr);

    remove = buttonFor(drawer, Action::remove);
    require(remove != nullptr);
    // A second click while the alert is open must keep the same alert rather than open another.
    remove->click();
    QMessageBox* alert = drawer.removalAlert;
    require(alert != nullptr);
    remove->click();
    require(drawer.removalAlert == alert);

    // The drawer shows the last row first, so the recap of the open alert moves to another row position.
    drawer.update({original, Json{{"id", "newer"}, {"client", "Claude Desktop"}, {"status", "Waiting for chat"}}});
    settle();
    const QList<QAbstractButton*> alertButtons = alert->buttons();
    require(alertButtons.size() >= 2);
    // The destructive button is clicked after the rows have moved, and only "original" may be
    // removed, exactly once.
    alertButtons[1]->click();
    settle();
    require(*removed == std::vector<std::string>{"original"} && drawer.removalAlert == nullptr);
}

}  // namespace corvane
