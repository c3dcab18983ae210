// The recap drawer: rows newest first, controls tied to their own row, buttons and menus, the removal confirmation
// and the look switch.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/system/Env.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;
using platform::desktop::Rect;

namespace {

// Parses JSON array text and copies its elements into the vector that RecapDrawer::update takes;
// malformed text makes the nlohmann parser throw, which fails the test.
std::vector<nlohmann::json> rowsFrom(const char* json) {
    const auto parsed = nlohmann::json::parse(json);
    return {parsed.begin(), parsed.end()};
}

// A drawer embedded in a window, sized as the overlay sizes it.
struct DrawerHarness {
    // The QApplication must exist before any widget below is touched. The member environment
    // scopes are already set when this body runs, because members are built before the constructor
    // body, so the icon cache cleared here refills from the empty /nonexistent directories.
    DrawerHarness() {
        ensureApplication();
        CorvaneStyle::resetDark(&settings);
        // No agent applications are installed here, so every open button shows the generic symbol.
        RecapNavigation::clearIconCache();
        // The frame is set before layoutContents, which lays out against it. With 300 by 400 the
        // scroll area comes out at {12, 60, 276, 328}: 12 in from each side (300 - 24 = 276) and
        // 60 from the top with 12 left below (400 - 60 - 12 = 328).
        drawer.view->setParent(&window);
        window.resize(641, 400);
        setFrame(*drawer.view, {0, 0, 300, 400});
        drawer.layoutContents();
    }
    // The style is pointed back at no settings while `settings` is still alive, since the
    // destructor body runs before the members are destroyed.
    ~DrawerHarness() { CorvaneStyle::resetDark(nullptr); }

    MemorySettings settings;
    // Each scope sets the variable for the harness's lifetime and restores it afterwards, so no
    // installed desktop entry can change which open symbol a row shows.
    platform::env::ScopedEnv dataDirs{"XDG_DATA_DIRS", "/nonexistent"};
    platform::env::ScopedEnv dataHome{"XDG_DATA_HOME", "/nonexistent"};
    QWidget window;
    RecapDrawer drawer;
};

// Records every callback as "verb id" so tests can compare both the order of calls and which row's
// id reached the host.
struct Calls {
    std::vector<std::string> log;
    void attach(RecapDrawer& d) {
        d.onOpen = [this](const std::string& id) { log.push_back("open " + id); };
        d.onFile = [this](const std::string& id) { log.push_back("file " + id); };
        d.onConnect = [this](const std::string& id) { log.push_back("connect " + id); };
        d.onRetry = [this](const std::string& id) { log.push_back("retry " + id); };
        d.onRemove = [this](const std::string& id) { log.push_back("remove " + id); };
        d.onDestination = [this](const std::string& id, const std::string& to) {
            log.push_back("send " + id + " to " + to);
        };
    }
};

// The label must not be null; tests assert a control exists before reading it whenever it may be
// absent.
std::string text(const QLabel* l) { return l->text().toStdString(); }

}  // namespace

// An empty list leaves no ids and shows only the hint, while the scroll area keeps the frame
// worked out in the harness.
TEST(RecapDrawer, EmptyListShowsOnlyTheHint) {
    DrawerHarness h;
    h.drawer.update({});
    ASSERT_NE(h.drawer.emptyLabel, nullptr);
    EXPECT_EQ(text(h.drawer.emptyLabel), "No recaps yet.");
    EXPECT_TRUE(h.drawer.ids.empty());
    EXPECT_EQ(frameOf(*h.drawer.scroll), (Rect{12, 60, 276, 328}));
}

TEST(RecapDrawer, RowsShowNewestFirstAndControlsNameTheirOwnRow) {
    DrawerHarness h;
    Calls calls;
    calls.attach(h.drawer);
    h.drawer.update(rowsFrom(R"([
        {"id": "first", "title": "  Weekly sync \n", "created": "2026-03-04T09:05:00Z", "client": "Claude Desktop",
         "status": "Ready"},
        {"title": "No id here", "status": "Ready", "client": "ChatGPT"},
        {"id": "third", "created": "2026-03-04T09:05:00.125Z", "status": "Interrupted", "client": 7}
    ])"));
    // The host's order is reversed, so the last host row is on top. A row with no id gets an empty
    // string in its slot, so indexes into ids still line up with rowViews.
    EXPECT_EQ(h.drawer.ids, (std::vector<std::string>{"third", "", "first"}));
    ASSERT_EQ(h.drawer.rowViews.size(), 3U);

    // Top row: no title, so the date first and the client ("Meeting" for a non-text client) second.
    const auto& top = h.drawer.rowViews[0];
    EXPECT_NE(text(top.first).find("Mar 4, 2026"), std::string::npos) << text(top.first);
    EXPECT_EQ(text(top.second), "Meeting");
    EXPECT_EQ(text(top.status), "Interrupted");
    EXPECT_EQ(textColor(*top.status), (Color{0.57, 0.35, 0.06, 1}));
    const auto& bottom = h.drawer.rowViews[2];
    EXPECT_EQ(text(bottom.first), "Weekly sync");
    EXPECT_EQ(text(bottom.status), "Ready · Claude Desktop");
    // Rows are 84 tall and the first line sits 4 below its row's top, so the third row's title is
    // at 84 × 2 + 4 = 172.
    EXPECT_EQ(frameOf(*bottom.first).y, 84 * 2 + 4);

    // Each open button reports its own row's id, top row first, whatever the host order was.
    top.open->click();
    bottom.open->click();
    EXPECT_EQ(calls.log, (std::vector<std::string>{"open third", "open first"}));
}

TEST(RecapDrawer, ButtonsSitAtTheirColumnsAndRetryNeedsAFailure) {
    DrawerHarness h;
    h.drawer.update(rowsFrom(R"([
        {"id": "a", "status": "Failed", "canRetry": true, "artifact": "/tmp/a.md", "failureDetail": "Host timed out"},
        {"id": "b", "status": "Failed", "canRetry": false},
        {"id": "c", "status": "Ready", "canRetry": true},
        {"id": "d", "canRetry": true, "artifact": 5}
    ])"));
    // The columns below are measured from the right edge of this 261-wide container. Retry sits at
    // 261 - 150 = 111, file at 147, open at 183 and remove at 227. The second label ends before
    // the buttons, 261 - 155 = 106 wide.
    const double w = h.drawer.rows->width();
    EXPECT_EQ(w, 261);
    const auto& full = h.drawer.rowViews[3];  // "a", shown last
    ASSERT_NE(full.retry, nullptr);
    ASSERT_NE(full.file, nullptr);
    EXPECT_EQ(frameOf(*full.retry).x, w - 150);
    EXPECT_EQ(frameOf(*full.file).x, w - 114);
    EXPECT_EQ(frameOf(*full.open).x, w - 78);
    EXPECT_EQ(frameOf(*full.remove).x, w - 34);
    EXPECT_EQ(frameOf(*full.second).width, w - 155);
    // The failure detail becomes the tooltip of both the retry button and the status label.
    EXPECT_EQ(full.retry->toolTip().toStdString(), "Host timed out");
    EXPECT_EQ(full.status->toolTip().toStdString(), "Host timed out");
    // Rows 0 to 2 are "d", "c" and "b". "b" failed without canRetry, and "c" has canRetry but is
    // Ready, so neither gets a retry button.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(h.drawer.rowViews[i].retry, nullptr) << i;
    const auto& missing = h.drawer.rowViews[0];  // "d": no status reads as Failed, but no retry without it
    EXPECT_EQ(text(missing.status), "Failed");
    EXPECT_EQ(missing.file, nullptr) << "an artifact that is not text";
    // With no applications installed, the open button falls back to the generic "app" symbol.
    EXPECT_EQ(missing.open->symbol, "app");
}

TEST(RecapDrawer, MenusOfferWhatTheRowAllows) {
    DrawerHarness h;
    Calls calls;
    calls.attach(h.drawer);
    h.drawer.update(rowsFrom(R"([
        {"id": "both", "client": "Claude Desktop", "canContinue": true, "canChangeDestination": true},
        {"id": "other", "client": "Other Agent", "canChangeDestination": true},
        {"id": "connect", "client": "T3 Code", "canContinue": true},
        {"id": "none", "client": "T3 Code"}
    ])"));
    // Separators become "-" so a menu's layout can be compared as one list of strings.
    const auto titles = [](QMenu* menu) {
        std::vector<std::string> t;
        for (QAction* a : menu->actions()) t.push_back(a->isSeparator() ? "-" : a->text().toStdString());
        return t;
    };
    // After reversal the rows run none, connect, other, both. A row that allows neither continuing
    // nor a change of destination gets no menu at all.
    const auto& none = h.drawer.rowViews[0];
    EXPECT_EQ(none.menu, nullptr);
    EXPECT_EQ(none.open->toolTip().toStdString(),
              "Open this conversation when supported, otherwise switch to T3 Code.");
    const auto& connect = h.drawer.rowViews[1];
    EXPECT_EQ(titles(connect.menu), std::vector<std::string>{"Connect a new chat…"});
    EXPECT_NE(connect.open->toolTip().toStdString().find(" Right-click to connect a new chat if needed."),
              std::string::npos);
    const auto& other = h.drawer.rowViews[2];
    // The send list names every destination except the row's own client. "Other Agent" matches
    // none of them, so it gets all three.
    EXPECT_EQ(titles(other.menu), (std::vector<std::string>{"Send to T3 Code", "Send to Claude Desktop", "Send to ChatGPT"}));
    const auto& both = h.drawer.rowViews[3];
    EXPECT_EQ(titles(both.menu), (std::vector<std::string>{"Connect a new chat…", "-", "Send to T3 Code", "Send to ChatGPT"}));
    EXPECT_EQ(both.open->accessibleName().toStdString(), "Open chat in Claude Desktop");
    EXPECT_NE(both.open->toolTip().toStdString().find(" Right-click to send this recap to another app."),
              std::string::npos);
    // Index 0 is "Connect a new chat…", 1 the separator, 2 T3 Code and 3 ChatGPT, so these two
    // triggers log connect and send to ChatGPT.
    both.menu->actions()[0]->trigger();
    both.menu->actions()[3]->trigger();
    EXPECT_EQ(calls.log, (std::vector<std::string>{"connect both", "send both to ChatGPT"}));
}

TEST(RecapDrawer, RemovalIsConfirmedReturnCancelsAndASecondClickIsIgnored) {
    DrawerHarness h;
    h.window.show();
    Calls calls;
    calls.attach(h.drawer);
    h.drawer.update(rowsFrom(R"([
        {"id": "kept", "client": "ChatGPT", "created": "2026-03-04T09:05:00Z"},
        {"id": "unsaved", "client": "T3 Code", "canDiscard": true}
    ])"));
    // Row 1 is "kept" because of the reversal. The window is shown before the click.
    h.drawer.rowViews[1].remove->click();  // "kept"
    ASSERT_NE(h.drawer.removalAlert, nullptr);
    QMessageBox* alert = h.drawer.removalAlert;
    EXPECT_EQ(alert->text().toStdString(), "Remove recap from list?");
    const std::string info = alert->informativeText().toStdString();
    // Calling rfind at position 0 and comparing with 0 checks that the text starts with the client
    // and date.
    EXPECT_EQ(info.rfind("ChatGPT, Mar 4, 2026", 0), 0U) << info;
    EXPECT_NE(info.find("\n\nThe saved note and chat will be kept."), std::string::npos);
    // Cancel is the default button, so Return below cancels rather than removes.
    EXPECT_EQ(alert->defaultButton()->text().toStdString(), "Cancel");
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);

    // While one alert is open, another row's remove click leaves the same alert in place.
    h.drawer.rowViews[0].remove->click();
    EXPECT_EQ(h.drawer.removalAlert, alert) << "a second click while the alert shows is ignored";
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(alert, &press);
    EXPECT_EQ(h.drawer.removalAlert, nullptr);
    EXPECT_TRUE(calls.log.empty());

    h.drawer.rowViews[0].remove->click();  // "unsaved"
    ASSERT_NE(h.drawer.removalAlert, nullptr);
    EXPECT_NE(h.drawer.removalAlert->informativeText().toStdString().find("This recap has not been saved."),
              std::string::npos);
    // The Remove button is found by its text instead of relying on the order buttons() returns.
    for (QAbstractButton* b : h.drawer.removalAlert->buttons()) {
        if (b->text() == QStringLiteral("Remove")) {
            b->click();
            break;
        }
    }
    EXPECT_EQ(calls.log, std::vector<std::string>{"remove unsaved"});
    EXPECT_EQ(h.drawer.removalAlert, nullptr);
    // Confirming only calls onRemove. The drawer keeps both rows until the host sends a new list
    // through update.
    EXPECT_EQ(h.drawer.ids.size(), 2U) << "the host sends the new list";
}

// The removal confirmation looks like the drawer it belongs to, in both looks: the panel's own ground and ink, the
// interface font and the house buttons, the destructive one in red.
TEST(OverlaySnapshots, RemovalConfirmationInBothLooks) {
    ensureApplication();
    // Converts a Color to #AARRGGBB, so colours are compared at 8 bits per channel rather than as
    // doubles.
    const auto name = [](const Color& c) {
        return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha).name(QColor::HexArgb).toStdString();
    };
    for (bool dark : {false, true}) {
        DrawerHarness h;
        // The look is set after the harness is built, because the harness constructor calls
        // resetDark and would otherwise override this choice.
        CorvaneStyle::setDark(dark);
        h.window.show();
        h.drawer.update(rowsFrom(R"([{"id": "kept", "client": "ChatGPT", "created": "2026-03-04T09:05:00Z"}])"));
        h.drawer.rowViews[0].remove->click();
        QMessageBox* alert = h.drawer.removalAlert;
        ASSERT_NE(alert, nullptr);
        alert->adjustSize();
        const auto path = saveSnapshot(*alert, std::string("recap-removal-") + (dark ? "dark" : "light"));
        const QImage png(QString::fromStdString(path.string()));
        ASSERT_FALSE(png.isNull());
        // The dark ground 16, 26, 43 matches the drawer view's background checked in the
        // look-switch test. Pixels are sampled at the left edge halfway down and near the top
        // right corner.
        const QColor ground = dark ? QColor(16, 26, 43) : QColor(Qt::white);
        EXPECT_EQ(png.pixelColor(2, png.height() / 2), ground) << "the panel's ground";
        EXPECT_EQ(png.pixelColor(png.width() - 3, 2), ground);

        // These are the object names QMessageBox gives its main and informative labels.
        const auto* title = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        const auto* detail = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(title, nullptr);
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(name(textColor(*title)), name(CorvaneStyle::ink()));
        EXPECT_EQ(name(textColor(*detail)), name(CorvaneStyle::muted()));
        EXPECT_EQ(title->font().family().toStdString(), CorvaneStyle::font(13).family().toStdString());
        EXPECT_EQ(detail->font().family().toStdString(), CorvaneStyle::font(13).family().toStdString());

        ASSERT_EQ(alert->buttons().size(), 2);
        for (QAbstractButton* b : alert->buttons()) {
            // Only the house PushButton carries layerBackground, so a plain QPushButton fails here
            // with its text.
            auto* button = dynamic_cast<PushButton*>(b);
            ASSERT_NE(button, nullptr) << b->text().toStdString() << " is a plain button";
            ASSERT_TRUE(button->layerBackground.has_value());
            const Color expected = b->text() == QStringLiteral("Remove") ? CorvaneStyle::red() : CorvaneStyle::well();
            EXPECT_EQ(name(*button->layerBackground), name(expected)) << b->text().toStdString();
        }
        // The alert is closed before the harness and its window go away at the end of the
        // iteration.
        alert->reject();
    }
    // The look is process-wide, so it is put back to light for the tests that follow.
    CorvaneStyle::setDark(false);
}

TEST(RecapDrawer, ARemoveClickOutsideAWindowDoesNothing) {
    ensureApplication();
    // This drawer has no parent window, so removeRecap(0) opens no confirmation.
    RecapDrawer drawer;
    drawer.update(rowsFrom(R"([{"id": "x"}])"));
    drawer.removeRecap(0);
    EXPECT_EQ(drawer.removalAlert, nullptr);
}

TEST(RecapDrawer, DarkSwitchRebuildsRowsAndKeepsTheScrollPosition) {
    DrawerHarness h;
    std::string many = "[";
    // Builds a JSON array of twenty rows; the comma is left out before the first one.
    for (int i = 0; i < 20; ++i) many += std::string(i ? "," : "") + R"({"id": "r)" + std::to_string(i) + R"(", "status": "Ready"})";
    many += "]";
    h.window.show();
    h.drawer.update(rowsFrom(many.c_str()));
    h.drawer.applyAppearance();
    QCoreApplication::processEvents();
    // Twenty rows of 84 give a container 1680 tall. processEvents lets the layout settle before
    // the scroll bar is read.
    EXPECT_EQ(frameOf(*h.drawer.rows).height, 84 * 20);
    QScrollBar* bar = h.drawer.scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 300);
    bar->setValue(300);
    const QLabel* before = h.drawer.rowViews[0].status;
    EXPECT_EQ(textColor(*before), (Color{0.12, 0.45, 0.23, 1}));
    // Switching the look rebuilds the rows, so the top status label is a new object with the dark
    // green. The scroll value stays at 300.
    CorvaneStyle::setDark(true);
    h.drawer.applyAppearance();
    EXPECT_EQ(bar->value(), 300);
    EXPECT_NE(h.drawer.rowViews[0].status, before);
    EXPECT_EQ(textColor(*h.drawer.rowViews[0].status), (Color{0.43, 0.85, 0.55, 1}));
    EXPECT_EQ(h.drawer.view->backgroundColor(), Color::rgb255(16, 26, 43));
    const QLabel* same = h.drawer.rowViews[0].status;
    // A second applyAppearance with the look unchanged keeps the same labels.
    h.drawer.applyAppearance();
    EXPECT_EQ(h.drawer.rowViews[0].status, same) << "no change, no rebuild";
}

// The drawer's scroll bar in both looks: its thumb stands out from the track (darker in the light look, lighter in
// the dark), so the bar shows where the rows in view are.
TEST(OverlaySnapshots, DrawerScrollThumbStandsOutInBothLooks) {
    ensureApplication();
    for (bool dark : {false, true}) {
        DrawerHarness h;
        CorvaneStyle::setDark(dark);
        std::string many = "[";
        for (int i = 0; i < 20; ++i) many += std::string(i ? "," : "") + R"({"id": "r)" + std::to_string(i) + R"("})";
        many += "]";
        h.window.show();
        h.drawer.update(rowsFrom(many.c_str()));
        h.drawer.applyAppearance();
        QCoreApplication::processEvents();
        QScrollBar* bar = h.drawer.scroll->verticalScrollBar();
        ASSERT_GT(bar->maximum(), bar->minimum());
        saveSnapshot(h.window, std::string("drawer-scroll-") + (dark ? "dark" : "light"));
        const ScrollThumb painted = paintedThumb(h.window, *bar);
        // The thumb must end at least 8 pixels above the groove's bottom, so there is track left
        // to sample next to it.
        ASSERT_LT(painted.thumb.bottom() + 8, painted.groove.bottom());
        if (dark) {
            // The lightness on the thumb must differ from the track by more than 30, lighter in
            // the dark look and darker in the light look.
            EXPECT_GT(painted.onThumb, painted.onTrack + 30) << painted.onThumb << " on " << painted.onTrack;
        } else {
            EXPECT_LT(painted.onThumb + 30, painted.onTrack) << painted.onThumb << " on " << painted.onTrack;
        }
    }
    CorvaneStyle::setDark(false);
}

// Rows "r0" ("Recap 0") to "r<count - 1>", all "Ready", in the host's order (the drawer shows the last on top).
static std::vector<nlohmann::json> numberedRows(int count) {
    std::vector<nlohmann::json> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // Row i has id "r<i>" and title "Recap <i>", so after the drawer reverses the list, index n
    // shows "Recap <count - 1 - n>".
    for (int i = 0; i < count; ++i)
        rows.push_back({{"id", "r" + std::to_string(i)}, {"title", "Recap " + std::to_string(i)}, {"status", "Ready"}});
    return rows;
}

// Twenty thousand rows (a 2 MB "recaps" line) take as long as a screenful: only the rows in and near view are built,
// scrolling builds the rows that come into view with the controls of their own row, and a following small update
// replaces them all.
TEST(RecapDrawer, ALargeListBuildsOnlyTheRowsInView) {
    DrawerHarness h;
    Calls calls;
    calls.attach(h.drawer);
    h.window.show();
    constexpr int count = 20000;
    const std::vector<nlohmann::json> many = numberedRows(count);
    h.drawer.update(many);
    QCoreApplication::processEvents();
    ASSERT_EQ(h.drawer.ids.size(), static_cast<std::size_t>(count));
    // rowViews has one slot per row, but only rows that have been built have a non-null first
    // label; the built lambda collects those indexes.
    ASSERT_EQ(h.drawer.rowViews.size(), static_cast<std::size_t>(count));
    // The container is 84 × 20000 = 1,680,000 tall even though fewer than 100 rows are built.
    EXPECT_EQ(frameOf(*h.drawer.rows).height, 84.0 * count);
    const auto built = [&] {
        std::vector<int> rows;
        for (std::size_t n = 0; n < h.drawer.rowViews.size(); ++n)
            if (h.drawer.rowViews[n].first != nullptr) rows.push_back(static_cast<int>(n));
        return rows;
    };
    const auto atTop = built();
    ASSERT_FALSE(atTop.empty());
    EXPECT_EQ(atTop.front(), 0);
    EXPECT_LT(atTop.size(), 100u);
    EXPECT_EQ(h.drawer.rowViews[0].first->text().toStdString(), "Recap 19999");
    EXPECT_LT(h.drawer.rows->children().size(), 1000);

    // Scrolled to the bottom: the host's first rows are built where they belong, the top ones are gone.
    QScrollBar* bar = h.drawer.scroll->verticalScrollBar();
    // Scrolling to the bottom builds the rows there and clears the ones at the top, so slot 0 is
    // empty again.
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    const auto atBottom = built();
    ASSERT_FALSE(atBottom.empty());
    EXPECT_EQ(atBottom.back(), count - 1);
    EXPECT_LT(atBottom.size(), 100u);
    EXPECT_EQ(h.drawer.rowViews[0].first, nullptr);
    const auto& last = h.drawer.rowViews[count - 1];
    EXPECT_EQ(last.first->text().toStdString(), "Recap 0");
    // The bottom slot, 19999, holds host row 0 at 84 × 19999 + 4 = 1,679,920. It has no rule below
    // it.
    EXPECT_EQ(frameOf(*last.first).y, 84.0 * (count - 1) + 4);
    EXPECT_EQ(last.rule, nullptr);
    last.open->click();
    h.drawer.rowViews[count - 2].open->click();
    EXPECT_EQ(calls.log, (std::vector<std::string>{"open r0", "open r1"}));
    EXPECT_LT(h.drawer.rows->children().size(), 1000);

    // A small update replaces the long list, and exactly slots 0 to 2 are built.
    h.drawer.update(rowsFrom(R"([{"id": "a"}, {"id": "b"}, {"id": "c"}])"));
    QCoreApplication::processEvents();
    EXPECT_EQ(built(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(h.drawer.ids, (std::vector<std::string>{"c", "b", "a"}));
}

// More rows than a widget can be tall: every row stays reachable (the bar's end shows the host's first row, its
// middle the middle of the list, each where the view shows it), and a following small update gives the long list's
// memory back.
TEST(RecapDrawer, EveryRowOfAListTallerThanAWidgetIsReachable) {
    DrawerHarness h;
    Calls calls;
    calls.attach(h.drawer);
    h.window.show();
    // 84 × 250000 = 21,000,000, which is taller than Qt's widget height limit of 16,777,215.
    constexpr int count = 250000;
    h.drawer.update(numberedRows(count));
    QCoreApplication::processEvents();
    QScrollBar* bar = h.drawer.scroll->verticalScrollBar();
    // Each row is judged by its first label's y in container coordinates against the bar value.
    // Rows count as shown only if they fall where the scroll position says they should.
    const auto shownAt = [&](int value) {
        bar->setValue(value);
        QCoreApplication::processEvents();
        // The rows whose first line lies in the visible part of the container, top first.
        std::vector<std::string> shown;
        for (const auto& views : h.drawer.rowViews) {
            if (views.first == nullptr) continue;
            const double y = frameOf(*views.first).y;
            if (y >= bar->value() && y < bar->value() + h.drawer.scroll->viewport()->height())
                shown.push_back(views.first->text().toStdString());
        }
        return shown;
    };
    auto top = shownAt(0);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), "Recap 249999");
    auto bottom = shownAt(bar->maximum());
    ASSERT_FALSE(bottom.empty());
    EXPECT_EQ(bottom.back(), "Recap 0");
    auto middle = shownAt(bar->maximum() / 2);
    ASSERT_FALSE(middle.empty());
    // substr(6) strips "Recap " to get the row number. Halfway down the bar, that number must be
    // within 10 of 125000.
    const int first = std::stoi(middle.front().substr(6));
    EXPECT_NEAR(first, count / 2, 10);
    // Rows stay one below the other, 84 points apart.
    std::vector<double> tops;
    for (const auto& views : h.drawer.rowViews)
        if (views.first != nullptr) tops.push_back(frameOf(*views.first).y);
    // Built rows stay exactly 84 apart even though the range is too tall for one widget.
    for (std::size_t i = 1; i < tops.size(); ++i) EXPECT_EQ(tops[i] - tops[i - 1], 84.0);
    EXPECT_LT(h.drawer.rows->children().size(), 1000);
    (void)shownAt(bar->maximum());
    h.drawer.rowViews[count - 1].open->click();
    EXPECT_EQ(calls.log, (std::vector<std::string>{"open r0"}));

    h.drawer.update(rowsFrom(R"([{"id": "a"}, {"id": "b"}, {"id": "c"}])"));
    QCoreApplication::processEvents();
    EXPECT_EQ(h.drawer.ids, (std::vector<std::string>{"c", "b", "a"}));
    // After the three-row update, the capacities of all three vectors must drop below 100, so the
    // long list's memory is given back.
    EXPECT_LT(h.drawer.items.capacity(), 100u);
    EXPECT_LT(h.drawer.ids.capacity(), 100u);
    EXPECT_LT(h.drawer.rowViews.capacity(), 100u);
}

// The drawer as a user sees it: the look's own colours and the recaps' titles readable.
TEST(PanelSnapshots, DrawerInBothLooks) {
    for (bool dark : {false, true}) {
        OverlayHarness harness;
        CorvaneStyle::setDark(dark);
        platform::env::ScopedEnv dataDirs("XDG_DATA_DIRS", "/nonexistent");
        Overlay& overlay = harness.make();
        // The title is dark on a dark background and light on a light one. No recap text may read
        // as illegible, and both titles must be found legible.
        overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
        overlay.setRecaps(rowsFrom(R"([
            {"id": "a", "title": "Design review", "created": "2026-03-04T09:05:00Z", "client": "Claude Desktop",
             "status": "Failed", "canRetry": true, "artifact": "/tmp/a.md", "canContinue": true},
            {"id": "b", "created": "2026-03-05T15:30:00Z", "client": "T3 Code", "status": "Ready",
             "artifact": "/tmp/b.md"},
            {"id": "c", "title": "Standup", "client": "ChatGPT", "status": "Generating recap"}
        ])"));
        overlay.showRecaps();
        const std::string name = std::string("drawer-") + (dark ? "dark" : "light");
        const SnapshotReading seen = readSnapshot(*probe(overlay).panel(), name);
        EXPECT_EQ(seen.background.lightness() < 128, dark) << name;
        EXPECT_EQ(seen.illegible, std::vector<std::string>{}) << name;
        for (const char* title : {"Design review", "Standup"}) {
            EXPECT_NE(std::find(seen.legible.begin(), seen.legible.end(), title), seen.legible.end()) << name;
        }
    }
}
