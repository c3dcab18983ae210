/*
 * Shows the host's recap rows as a scrolling list and builds widgets only for rows in or near the
 * visible part. update stores the rows and records one id per displayed row in reverse order. It
 * then resets the per-row view slots and calls layoutContents, which sizes the scroll area and the
 * container and calls showRowsInView; scrolling also calls showRowsInView. That method builds rows
 * entering the window with buildRow, tears down rows leaving it, and shifts the rows it keeps.
 * Each control carries its row number as a tag, which idAt turns into an id before the matching
 * callback runs; a removal is confirmed in a window-modal alert first. A shared lifetime token
 * lets signal handlers do nothing once the drawer is gone.
 */
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/common/Widgets.hpp"
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/text/DateFormat.hpp"
#include "Platform/text/Unicode.hpp"

namespace corvane {
namespace {

using platform::desktop::Rect;
using platform::desktop::SymbolWeight;


// A key's text, or none when it is missing or not text.
std::optional<std::string> textOf(const nlohmann::json& row, const char* key) {
    // A row that is an array, null or a scalar has no keys, so it yields no text.
    if (!row.is_object()) return std::nullopt;
    const auto it = row.find(key);
    // A key holding a number, boolean or null counts as missing.
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only a JSON true counts: a missing key, a non-object row or a string such as "true" all give
// false.
bool flagOf(const nlohmann::json& row, const char* key) {
    if (!row.is_object()) return false;
    const auto it = row.find(key);
    return it != row.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> dateText(const nlohmann::json& row) {
    const auto created = textOf(row, "created");
    if (!created) return std::nullopt;
    // Parses with the second argument false first and retries with it true; a value neither parse
    // accepts gives no date, and each caller supplies its own fallback text.
    auto seconds = platform::text::parseInternetDateTime(*created, false);
    if (!seconds) seconds = platform::text::parseInternetDateTime(*created, true);
    if (!seconds) return std::nullopt;
    return platform::text::formatRelativeMediumDateShortTime(*seconds);
}

// Matches on the exact display title, so a client name that matches no title yields none; buildRow
// then shows a generic symbol and offers every destination in the send menu.
std::optional<RecapDestination> destinationNamed(const std::string& client) {
    for (RecapDestination d : RecapDestination::allCases()) {
        if (d.title() == client) return d;
    }
    return std::nullopt;
}

Color statusColor(const std::string& status, bool dark) {
    // Only "Ready" gets the first colour pair, "Failed" and "Interrupted" share the second, and
    // any other status, including an empty one, uses the muted style.
    if (status == "Ready") return dark ? Color{0.43, 0.85, 0.55, 1} : Color{0.12, 0.45, 0.23, 1};
    if (status == "Failed" || status == "Interrupted") return dark ? Color{1.0, 0.72, 0.35, 1} : Color{0.57, 0.35, 0.06, 1};
    return CorvaneStyle::muted();
}

// The open button: its menu opens on a right click only.
class OpenButton : public PushButton {
public:
    using PushButton::PushButton;
    // Stays null unless the row offers a connect or send action; the menu is created as a child of
    // the button and goes away with it.
    QMenu* rightClickMenu = nullptr;

protected:
    // The base handler is not called, so a right click never falls through to a default context
    // menu; with no menu it does nothing, while a left click still emits clicked.
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (rightClickMenu != nullptr) rightClickMenu->popup(event->globalPos());
    }
};

}  // namespace

RecapDrawer::RecapDrawer() {
    view = new platform::desktop::LayerView();
    // The root view starts 300 wide and 0 tall; the overlay sizes it, and layoutContents fits the
    // children to that size.
    view->setGeometry(0, 0, 300, 0);
    view->setAccessibleName(QStringLiteral("Meeting recaps"));
    title = new TextLabel("Recaps", view);
    title->setFont(CorvaneStyle::heading());
    setTextColor(*title, CorvaneStyle::ink());
    setFrame(*title, {18, 21, 264, 25});
    scroll = new QScrollArea(view);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The container is not resized to its children: layoutContents sets its height from the row
    // count, because most rows have no widgets.
    scroll->setWidgetResizable(false);
    rows = new platform::desktop::LayerView();
    // The object name lets the style sheet's QWidget#rows selector reach the container and no
    // other widget.
    rows->setObjectName(QStringLiteral("rows"));
    scroll->setWidget(rows);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#rows { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    // The destructor resets lifetime_, so the weak copy expires and a scroll signal arriving after
    // that runs nothing.
    std::weak_ptr<int> alive = lifetime_;
    QObject::connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, scroll, [this, alive](int) {
        if (!alive.expired()) showRowsInView();
    });
}

RecapDrawer::~RecapDrawer() {
    // This comes first so that every handler holding a weak copy sees it expired before any view
    // is deleted.
    lifetime_.reset();
    // Once embedded, the overlay's view tree owns the view.
    if (view != nullptr && view->parent() == nullptr) delete view;
}

void RecapDrawer::layoutContents() {
    const double w = view->width();
    const double h = view->height();
    // The scroll area is inset 12 on the left and right, 60 at the top and 12 at the bottom; both
    // sizes are clamped at 0 for a very small root view.
    setFrame(*scroll, {12, 60, std::max(w - 24, 0.0), std::max(h - 72, 0.0)});
    // The container's x and y are kept as the scroll area placed them; only its size changes here.
    const Rect current = frameOf(*rows);
    // A widget is at most QWIDGETSIZE_MAX tall: a longer list gets a container of the largest height, and the scroll
    // position maps onto the whole list (see `virtualTop`).
    const double listHeight = std::max(static_cast<double>(scroll->height()), rowHeight * static_cast<double>(ids.size()));
    setFrame(*rows, {current.x, current.y, std::max(w - 39, 240.0), std::min(listHeight, maximumContainerHeight)});
    showRowsInView();
}

double RecapDrawer::virtualTop() const {
    const double value = scroll->verticalScrollBar()->value();
    const double view = static_cast<double>(scroll->viewport()->height());
    const double list = rowHeight * static_cast<double>(ids.size());
    const double container = static_cast<double>(rows->height());
    // When the whole list fits in the container, or the container is no taller than the viewport,
    // the scroll value already is the list position.
    if (list <= container || container <= view) return value;
    // Top of the bar: the first row; bottom: the last screenful. Linear between.
    return value * (list - view) / (container - view);
}

double RecapDrawer::rowTop(std::size_t n) const {
    // Row n is shown where its place in the whole list falls under the visible part of the container.
    return rowHeight * static_cast<double>(n) - virtualTop() + scroll->verticalScrollBar()->value();
}

void RecapDrawer::applyAppearance() {
    const bool dark = CorvaneStyle::dark();
    // The first call always applies, because currentDark starts empty.
    if (currentDark == dark) return;
    currentDark = dark;
    view->setBackgroundColor(dark ? Color::rgb255(16, 26, 43) : Color::white());
    setTextColor(*title, CorvaneStyle::ink());
    // Under the scroll view's style sheet the scroll bar does not follow its window's look.
    CorvaneStyle::scrollBar(*scroll->verticalScrollBar());
    // update rebuilds every row and re-lays out the container, so the position is saved and then
    // restored to keep the same rows in view.
    const int position = scroll->verticalScrollBar()->value();
    update(items);
    scroll->verticalScrollBar()->setValue(position);
}

void RecapDrawer::update(const std::vector<nlohmann::json>& newRows) {
    const std::size_t before = items.size();
    items = newRows;
    // Every direct child is discarded, built rows and the empty label alike, so emptyLabel must
    // not keep pointing at its old widget.
    for (QWidget* child : rows->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) discard(child);
    emptyLabel = nullptr;

    // One entry per displayed row, top (the host's last row) first; a row without a text id keeps an empty entry.
    ids.clear();
    ids.reserve(items.size());
    // The order is reversed. For items [A, B, C], ids is [C, B, A], so tag 0 names C, and a row
    // with no text id gets "".
    for (auto it = items.rbegin(); it != items.rend(); ++it) ids.push_back(textOf(*it, "id").value_or(""));
    // Every slot is empty and the built range is 0..0, so showRowsInView builds from scratch and
    // never touches the widgets just discarded.
    rowViews.assign(items.size(), RowViews{});
    builtBegin_ = builtEnd_ = 0;
    // For example, going from 20,000 rows to 5,000 releases memory; 20,000 to 10,000 does not,
    // because 10,000 is not under half, and a list of 10,000 or fewer rows never releases.
    if (before > releaseAfterRows && items.size() < before / 2) {
        // A long list gave way to a short one: give its memory back, here and to the system.
        items.shrink_to_fit();
        ids.shrink_to_fit();
        rowViews.shrink_to_fit();
        releaseMemory_ = true;
    }
    layoutContents();  // builds the rows in view
    if (releaseMemory_) {
        releaseMemory_ = false;
        ::malloc_trim(0);
    }

    if (items.empty()) {
        // showRowsInView returns early for an empty list, so this label is the only content of the
        // container.
        emptyLabel = new TextLabel("No recaps yet.", rows);
        emptyLabel->setWordWrap(true);
        emptyLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        emptyLabel->setFont(CorvaneStyle::font(12));
        setTextColor(*emptyLabel, CorvaneStyle::muted());
        // The label is at least 220 wide, even in a narrow drawer.
        setFrame(*emptyLabel, {6, 12, std::max(view->width() - 42.0, 220.0), 50});
        emptyLabel->show();
    }
}

void RecapDrawer::showRowsInView() {
    // This skips the call while rowViews and items disagree in size, and when there is nothing to
    // show.
    if (rowViews.size() != items.size() || items.empty()) return;
    // The rows under the scroll view's visible part, and a screenful more on each side, so that scrolling by a
    // page finds its rows ready.
    const double top = virtualTop();
    // A scroll area shorter than one row still counts as one row high.
    const double height = std::max(static_cast<double>(scroll->height()), rowHeight);
    const auto count = static_cast<std::ptrdiff_t>(items.size());
    const auto rowAt = [](double y) { return static_cast<std::ptrdiff_t>(std::floor(y / rowHeight)); };
    // With a top of 8400 and a height of 500, begin is floor(7900/84) = 94, minus the margin of
    // 16, giving 78.
    const std::ptrdiff_t begin = std::clamp<std::ptrdiff_t>(rowAt(top - height) - builtMargin, 0, count);
    // In the same case, end is floor(9400/84) + 1 + 16 = 128, so 50 rows are built; both ends are
    // clamped to the list, and end is never below begin.
    const std::ptrdiff_t end = std::clamp<std::ptrdiff_t>(rowAt(top + 2 * height) + 1 + builtMargin, begin, count);
    // Built rows that fall outside the new range lose their widgets; the menu is not listed
    // because it is a child of the open button.
    for (auto n = static_cast<std::ptrdiff_t>(builtBegin_); n < static_cast<std::ptrdiff_t>(builtEnd_); ++n) {
        if (n >= begin && n < end) continue;
        RowViews& views = rowViews[static_cast<std::size_t>(n)];
        for (QWidget* v : std::initializer_list<QWidget*>{views.first, views.second, views.status, views.remove,
                                                          views.open, views.file, views.retry, views.rule})
            if (v != nullptr) discard(v);
        views = RowViews{};
    }
    // Empty slots in range are built at their current place; rows already built are moved instead
    // of rebuilt.
    for (std::ptrdiff_t n = begin; n < end; ++n) {
        RowViews& views = rowViews[static_cast<std::size_t>(n)];
        if (views.first == nullptr) {
            buildRow(static_cast<std::size_t>(n));
            continue;
        }
        // In a list taller than its container the rows kept move with the mapping.
        const double y = rowTop(static_cast<std::size_t>(n));
        // The shift is rounded to whole pixels, and views.top records it, so repeated moves stay
        // aligned with the rounded position buildRow used.
        const int shift = static_cast<int>(std::lround(y - views.top));
        if (shift == 0) continue;
        for (QWidget* v : std::initializer_list<QWidget*>{views.first, views.second, views.status, views.remove,
                                                          views.open, views.file, views.retry, views.rule})
            if (v != nullptr) v->move(v->x(), v->y() + shift);
        views.top += shift;
    }
    // The range is kept so that the next call knows which slots may hold widgets.
    builtBegin_ = static_cast<std::size_t>(begin);
    builtEnd_ = static_cast<std::size_t>(end);
}

void RecapDrawer::discard(QWidget* child) {
    // Later, not now: the click that led here may still be running in one of these controls.
    child->hide();
    // Unparenting takes the widget out of the container at once, so findChildren in a rebuild
    // during the same event no longer returns it.
    child->setParent(nullptr);
    child->deleteLater();
}

void RecapDrawer::buildRow(std::size_t n) {
    const bool dark = CorvaneStyle::dark();
    const double w = rows->width();
    const std::weak_ptr<int> alive = lifetime_;
    const int tag = static_cast<int>(n);
    // This is the same reversal as ids: displayed row n is items[size − 1 − n].
    const nlohmann::json& row = items[items.size() - 1 - n];
    const double y = std::round(rowTop(n));
    RowViews views;
    views.top = y;
    const std::string client = textOf(row, "client").value_or("Meeting");
    const auto status = textOf(row, "status");
    // A row with no status is shown as "Failed".
    const std::string statusText = status.value_or("Failed");
    // Retry is offered only for a status that is exactly "Failed" together with a true canRetry; a
    // missing status reads "Failed" but offers no retry.
    const bool retryable = status == std::optional<std::string>("Failed") && flagOf(row, "canRetry");
    const bool hasFile = textOf(row, "artifact").has_value();
    // This reserves room on the right for the buttons: 83 for remove and open, plus 36 each for
    // retry and file. With both, the second and status lines are w − 155 wide.
    const double margin = (retryable ? 119.0 : 83.0) + (hasFile ? 36.0 : 0.0);
    const std::string date = dateText(row).value_or("Meeting recap");
    const std::string titleText = platform::text::trimmedWhitespace(textOf(row, "title").value_or(""));
    const auto detail = textOf(row, "failureDetail");

    const auto line = [&](const std::string& text, FontWeight weight, double size, Rect frame) {
        auto* label = new TextLabel(text, rows);
        label->setFont(CorvaneStyle::font(size, weight));
        setFrame(*label, frame);
        label->show();
        return static_cast<QLabel*>(label);
    };
    // A titled row shows title / date / status with client; an untitled one shows date / client /
    // status alone.
    const std::string first = titleText.empty() ? date : titleText;
    views.first = line(first, FontWeight::medium, 12, {6, y + 4, w - 12, 18});
    views.first->setToolTip(qs(first));
    views.first->setAccessibleName(qs(first));
    setTextColor(*views.first, CorvaneStyle::ink());
    views.second = line(titleText.empty() ? client : date, FontWeight::regular, 11, {6, y + 28, w - margin, 17});
    views.second->setToolTip(qs(date + " · " + client));
    setTextColor(*views.second, CorvaneStyle::muted());
    views.status = line(titleText.empty() ? statusText : statusText + " · " + client, FontWeight::medium, 11,
                        {6, y + 47, w - margin, 17});
    views.status->setToolTip(qs(detail.value_or(statusText + " · " + client)));
    setTextColor(*views.status, statusColor(statusText, dark));

    // The connection's context is the button, so the handler goes away with it; the row number,
    // not the row data, is captured and resolved to an id only on click.
    const auto makeButton = [&](PushButton* b, double x, void (RecapDrawer::*action)(int)) {
        b->setParent(rows);
        b->tag = tag;
        b->imagePosition = PushButton::ImagePosition::imageOnly;
        setFrame(*b, {x, y + 23, 28, 28});
        CorvaneStyle::button(*b, false);
        QObject::connect(b, &QPushButton::clicked, b, [this, alive, action, tag] {
            if (!alive.expired()) (this->*action)(tag);
        });
        b->show();
    };
    views.remove = new PushButton("");
    views.remove->setSymbol("xmark", 12, SymbolWeight::medium, "Remove recap from list");
    views.remove->setToolTip(
        QStringLiteral("Remove from this list after confirmation. Saved notes and chats are kept."));
    // The buttons run from right to left at w − 34, w − 78, w − 114 and w − 150.
    makeButton(views.remove, w - 34, &RecapDrawer::removeRecap);

    auto* open = new OpenButton("");
    views.open = open;
    const auto destination = destinationNamed(client);
    // There is an icon only when the client names a known destination whose application is found.
    const auto image = destination ? RecapNavigation::icon(*destination) : nullptr;
    if (image) {
        open->image = *image;
    } else {
        open->setSymbol("app", 13, SymbolWeight::regular);
    }
    open->setAccessibleName(qs("Open chat in " + client));
    std::string openTip = "Open this conversation when supported, otherwise switch to " + client + ".";
    const bool canContinue = flagOf(row, "canContinue");
    const bool canChange = flagOf(row, "canChangeDestination");
    if (canContinue || canChange) {
        // The menu is parented to the button, so discarding the button also removes the menu.
        auto* menu = new QMenu(open);
        if (canContinue) {
            QAction* connect = menu->addAction(QStringLiteral("Connect a new chat…"));
            connect->setObjectName(QStringLiteral("connectChat"));
            QObject::connect(connect, &QAction::triggered, menu, [this, alive, tag] {
                if (!alive.expired()) connectChat(tag);
            });
        }
        if (canContinue && canChange) menu->addSeparator();
        if (canChange) {
            for (RecapDestination d : RecapDestination::allCases()) {
                // The row's current destination is left out of the send list.
                if (d.title() == client) continue;
                QAction* send = menu->addAction(qs("Send to " + std::string(d.title())));
                // The title travels as the action's data and is read back when triggered; data
                // that is not a string gives none, which changeDestination ignores.
                send->setData(qs(std::string(d.title())));
                send->setObjectName(QStringLiteral("changeDestination"));
                QObject::connect(send, &QAction::triggered, menu, [this, alive, tag, send] {
                    if (alive.expired()) return;
                    const QVariant data = send->data();
                    changeDestination(tag, data.typeId() == QMetaType::QString
                                               ? std::optional<std::string>(data.toString().toStdString())
                                               : std::nullopt);
                });
            }
        }
        open->rightClickMenu = menu;
        views.menu = menu;
        openTip += canChange ? " Right-click to send this recap to another app."
                             : " Right-click to connect a new chat if needed.";
    }
    open->setToolTip(qs(openTip));
    makeButton(open, w - 78, &RecapDrawer::openRecap);
    if (image) open->contentTint.reset();  // the application's icon keeps its own colours

    if (hasFile) {
        views.file = new PushButton("");
        views.file->setSymbol("doc.text", 13, SymbolWeight::regular, "Open saved recap file");
        views.file->setToolTip(QStringLiteral("Open the saved Markdown recap."));
        makeButton(views.file, w - 114, &RecapDrawer::openFile);
    }
    if (retryable) {
        views.retry = new PushButton("");
        views.retry->setSymbol("arrow.clockwise", 13, SymbolWeight::regular, "Retry recap");
        views.retry->setToolTip(qs(detail.value_or("Retry this recap using its transcript in memory.")));
        // Retry takes the file button's place when there is no file, and otherwise goes to its
        // left.
        makeButton(views.retry, hasFile ? w - 150 : w - 114, &RecapDrawer::retryRecap);
    }
    // Every row except the bottom one gets a one-pixel rule at y + 76, inside its 84-pixel slot.
    if (n + 1 < items.size()) {
        auto* rule = new platform::desktop::LayerView(rows);
        rule->setBackgroundColor(CorvaneStyle::separator());
        setFrame(*rule, {6, y + 76, w - 12, 1});
        rule->show();
        views.rule = rule;
    }
    rowViews[n] = views;
}

std::optional<std::string> RecapDrawer::idAt(int tag) const {
    // A tag outside ids gives none, for example a click from a row built before an update
    // shortened the list.
    if (tag < 0 || tag >= static_cast<int>(ids.size())) return std::nullopt;
    const std::string& id = ids[static_cast<std::size_t>(tag)];
    if (id.empty()) return std::nullopt;  // a row without an id
    return id;
}

void RecapDrawer::openRecap(int tag) {
    // Each action does nothing for a row without an id, so its callback never receives an empty
    // id.
    if (auto id = idAt(tag)) onOpen(*id);
}
void RecapDrawer::openFile(int tag) {
    if (auto id = idAt(tag)) onFile(*id);
}
void RecapDrawer::connectChat(int tag) {
    if (auto id = idAt(tag)) onConnect(*id);
}
void RecapDrawer::retryRecap(int tag) {
    if (auto id = idAt(tag)) onRetry(*id);
}

void RecapDrawer::changeDestination(int tag, const std::optional<std::string>& destinationName) {
    const auto id = idAt(tag);
    // Both an id and a destination name are required before onDestination runs.
    if (id && destinationName) onDestination(*id, *destinationName);
}

namespace {

// The confirmation in the drawer's own look rather than the toolkit's grey default: the panel's ground, its ink and
// font, and the house buttons with the destructive one in red.
void styleRemovalAlert(QMessageBox& alert, PushButton& cancelButton, PushButton& removeButton) {
    CorvaneStyle::applyControlPalette(alert);
    QPalette palette = alert.palette();
    // This is the same ground colour the drawer's root view uses in each mode.
    const QColor ground = CorvaneStyle::dark() ? QColor(16, 26, 43) : QColor(Qt::white);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Window, ground);
    alert.setPalette(palette);
    alert.setAutoFillBackground(true);
    // Both labels are looked up by Qt's internal object names; if one is not found, it keeps the
    // default look.
    if (auto* title = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        title->setFont(CorvaneStyle::font(13, FontWeight::semibold));
        setTextColor(*title, CorvaneStyle::ink());
    }
    if (auto* detail = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        detail->setFont(CorvaneStyle::font(12));
        setTextColor(*detail, CorvaneStyle::muted());
    }
    for (PushButton* button : {&cancelButton, &removeButton}) {
        CorvaneStyle::button(*button, false);
        button->setMinimumSize(96, 30);
    }
    removeButton.layerBackground = CorvaneStyle::red();
    removeButton.contentTint = Color::white();
    removeButton.update();
}

}  // namespace

void RecapDrawer::removeRecap(int tag) {
    // Only one alert at a time, and none while the root view is its own window, since the alert is
    // modal to the view's window.
    if (removalAlert != nullptr || view->window() == view) return;
    const auto id = idAt(tag);
    if (!id) return;
    // The row is looked up by id rather than by position, and the first item with that id is used.
    const auto row = std::find_if(items.begin(), items.end(),
                                  [&](const nlohmann::json& r) { return textOf(r, "id") == id; });
    if (row == items.end()) return;
    std::string description = textOf(*row, "client").value_or("Meeting");
    if (const auto date = dateText(*row)) description += ", " + *date;
    const std::string consequence =
        flagOf(*row, "canDiscard")
            ? "This recap has not been saved. Its meeting transcript is discarded from memory and cannot be recovered."
            : "The saved note and chat will be kept. Any recap still being created will continue.";

    auto* alert = new QMessageBox(view->window());
    // The alert deletes itself when closed; both handlers below clear removalAlert so a new one
    // can open.
    alert->setAttribute(Qt::WA_DeleteOnClose, true);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setText(QStringLiteral("Remove recap from list?"));
    alert->setInformativeText(qs(description + "\n\n" + consequence));
    auto* cancelButton = new PushButton("Cancel");
    auto* removeButton = new PushButton("Remove");
    alert->addButton(cancelButton, QMessageBox::RejectRole);
    alert->addButton(removeButton, QMessageBox::DestructiveRole);
    // Return and Escape both go to Cancel, so neither key removes.
    alert->setDefaultButton(cancelButton);
    alert->setEscapeButton(cancelButton);
    // Without this, focusing Remove would make Return press it.
    removeButton->setAutoDefault(false);
    styleRemovalAlert(*alert, *cancelButton, *removeButton);
    removalAlert = alert;
    std::weak_ptr<int> alive = lifetime_;
    // The id is copied now, so an update while the alert is open cannot change which recap is
    // removed.
    const std::string removed = *id;
    QObject::connect(alert, &QMessageBox::buttonClicked, alert, [this, alive, alert, removeButton, removed](
                                                                     QAbstractButton* clicked) {
        if (alive.expired()) return;
        // The pointer is cleared before onRemove runs, so a removal started from within the
        // callback is not blocked.
        if (removalAlert == alert) removalAlert = nullptr;
        if (clicked == removeButton) onRemove(removed);
    });
    // Closing the alert without a button still clears the pointer.
    QObject::connect(alert, &QDialog::finished, alert, [this, alive, alert](int) {
        if (!alive.expired() && removalAlert == alert) removalAlert = nullptr;
    });
    view->window()->raise();
    // open returns at once; the result arrives through the signals connected above.
    alert->open();
}

}  // namespace corvane
