// Meeting screenshots over a scripted desktop: which window or display is captured and at what size, the review
// panel and its actions, and the controller's request with the "screenshot" event it sends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QDialog>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"
#include "tests/support/screenshots/ScriptedDesktop.hpp"

using namespace corvane;
using corvane::testing::ScriptedDesktop;
using nlohmann::json;

namespace {

// Tests MeetingScreenshots and the controller's screenshot path against a ScriptedDesktop. The
// desktop holds scripted windows, stacking order, screens, displays and pointer, records each
// capture request, and can run a hook during a capture. capture picks a meeting window or a
// display and returns JPEG bytes with a source label. review opens a panel whose Add button passes
// the bytes, note and keep flag to a completion. The controller's takeScreenshot ties both to the
// listening phase and sends a "screenshot" event. failureText is the detail line the overlay shows
// when a capture fails.
constexpr const char* failureText =
    "Screenshot failed. Check that the X display can be read and that the selected meeting window still exists.";

// Builds a scripted window owned by pid with a frame in points. Layer 0 makes it an ordinary
// candidate, and the name "Meet" is what the captured source label then repeats.
ShareableWindow window(std::uint32_t id, std::int32_t pid, QRectF frame, int layer = 0, std::string name = "Meet") {
    ShareableWindow w;
    w.windowID = id;
    w.ownerPid = pid;
    w.ownerName = std::move(name);
    w.ownerBundleIdentifier = "org.example.meet";
    w.layer = layer;
    w.frame = frame;
    return w;
}

// Forces the JPEG reader, so bytes that are not JPEG give a null image instead of being read as
// another format.
QImage decodeJpeg(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

// Runs pending deleteLater calls now, so review panels closed in a test are destroyed before the
// next one starts.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Alerts that show nothing and answer 0, so the controller opens no dialog in these tests.
struct NoAlerts : Alerts {
    int show(const Alert&) override { return 0; }
};

}  // namespace

TEST(MeetingScreenshots, WindowChoiceSizeAndLabel) {
    corvane::testing::ensureApplication();
    struct Case {
        const char* name;
        std::vector<ShareableWindow> windows;
        std::vector<std::uint32_t> order;
        std::optional<std::uint32_t> chosen;  // absent: the capture fails
        QSize pixels;
    };
    // Candidates are windows of pid 42 on layer 0 that are more than 100 points wide and tall and
    // appear in order. Of these, the first one listed is taken as front-most. The pixel sizes fit
    // a scale of at most 2 with a longest side of at most 1920. For example, 1280 × 800 gives 1920
    // × 1200 (× 1.5), 500 × 300 gives 1000 × 600 (× 2), and 101 × 101 gives 202 × 202.
    const std::vector<Case> cases = {
        {"front-most candidate wins", {window(1, 42, {0, 0, 800, 600}), window(2, 42, {0, 0, 1280, 800})},
         {2, 1}, 2, {1920, 1200}},
        {"scale capped at 2", {window(3, 42, {10, 10, 500, 300})}, {3}, 3, {1000, 600}},
        {"other processes are not candidates", {window(4, 7, {0, 0, 800, 600})}, {4}, std::nullopt, {}},
        {"100 points wide is too small", {window(5, 42, {0, 0, 100, 600})}, {5}, std::nullopt, {}},
        {"100 points tall is too small", {window(6, 42, {0, 0, 600, 100})}, {6}, std::nullopt, {}},
        {"not layer 0", {window(7, 42, {0, 0, 800, 600}, 3)}, {7}, std::nullopt, {}},
        {"small and floating windows are passed over",
         {window(8, 42, {0, 0, 90, 90}), window(9, 42, {0, 0, 800, 600}, 8), window(10, 42, {0, 0, 101, 101})},
         {8, 9, 10}, 10, {202, 202}},
        {"a candidate off the on-screen list is not chosen", {window(11, 42, {0, 0, 800, 600})}, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = std::make_shared<ScriptedDesktop>();
        desktop->windows = c.windows;
        desktop->order = c.order;
        MeetingScreenshots shots(desktop);
        // On failure nothing is requested from the desktop, no window is remembered, and the busy
        // flag is back to false.
        if (!c.chosen) {
            EXPECT_THROW(shots.capture(42, false), CorvaneError);
            EXPECT_FALSE(shots.windowID);
            EXPECT_TRUE(desktop->requests.empty());
            EXPECT_FALSE(shots.capturing);
            continue;
        }
        const auto captured = shots.capture(42, false);
        EXPECT_EQ(shots.windowID, c.chosen);
        ASSERT_EQ(desktop->requests.size(), 1u);
        EXPECT_TRUE(desktop->requests[0].window);
        EXPECT_EQ(desktop->requests[0].id, *c.chosen);
        // The desktop is asked for exactly the pixel size the case expects, and the JPEG carries
        // that same size.
        EXPECT_EQ(QSize(desktop->requests[0].width, desktop->requests[0].height), c.pixels);
        EXPECT_EQ(captured.source, "Meet");
        const QImage image = decodeJpeg(captured.data);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.pixels);
        EXPECT_FALSE(shots.capturing);
    }
}

TEST(MeetingScreenshots, RememberedWindowIsNeverReplacedAndLabelsAreBounded) {
    corvane::testing::ensureApplication();
    auto desktop = std::make_shared<ScriptedDesktop>();
    // Window 1 has a 250-character name, which the source label cuts to 200.
    desktop->windows = {window(1, 42, {0, 0, 800, 600}, 0, std::string(250, 'M')), window(2, 42, {0, 0, 800, 600})};
    desktop->order = {1, 2};
    MeetingScreenshots shots(desktop);
    EXPECT_EQ(shots.capture(42, false).source, std::string(200, 'M'));
    // The first capture remembers window 1, and later captures of this meeting reuse it.
    EXPECT_EQ(shots.windowID, 1u);

    desktop->order = {2, 1};  // another window came to the front: the meeting keeps its own
    shots.capture(42, false);
    EXPECT_EQ(desktop->requests.back().id, 1u);

    desktop->windows.erase(desktop->windows.begin());  // the remembered window closes
    for (int i = 0; i < 2; ++i) EXPECT_THROW(shots.capture(42, false), CorvaneError);
    // Neither failure sends a request, so the count is still the two from the successful captures.
    EXPECT_EQ(desktop->requests.size(), 2u);

    auto ownerless = std::make_shared<ScriptedDesktop>();
    ownerless->windows = {window(5, 42, {0, 0, 800, 600})};
    ownerless->order = {5};
    MeetingScreenshots other(ownerless);
    // A remembered id that the desktop no longer lists makes capture fail, even though window 5 is
    // a valid candidate. Only clearing the id lets the search run again.
    other.windowID = 9;  // set by an earlier capture of this meeting
    EXPECT_THROW(other.capture(42, false), CorvaneError);
    other.windowID.reset();
    EXPECT_EQ(other.capture(42, false).source, "Meet");
}

TEST(MeetingScreenshots, DisplayUnderThePointerWithoutOurOwnWindows) {
    corvane::testing::ensureApplication();
    auto desktop = std::make_shared<ScriptedDesktop>();
    // Screen frames with their display numbers. The second screen spans x 1440 to 4440, so the
    // pointer at x = 2000 is on display 2.
    desktop->screenList = {{{0, 0, 1440, 900}, 1u}, {{1440, 0, 3000, 2000}, 2u}};
    desktop->displays = {{1, 1440, 900}, {2, 3000, 2000}};
    desktop->pointer = {2000, 500};
    MeetingScreenshots shots(desktop);
    auto captured = shots.capture(std::nullopt, false);
    EXPECT_EQ(captured.source, "Entire display 2");
    ASSERT_EQ(desktop->requests.size(), 1u);
    EXPECT_FALSE(desktop->requests[0].window);
    // A display capture leaves out windows whose application id starts with this prefix, which
    // keeps the recorder's own windows out of the picture.
    EXPECT_EQ(desktop->requests[0].excludedPrefix, "app.corvane");
    // 3000 × 2000 scaled to a longest side of 1920 is 1920 × 1280.
    EXPECT_EQ(QSize(desktop->requests[0].width, desktop->requests[0].height), QSize(1920, 1280));
    // A display capture leaves windowID unset.
    EXPECT_FALSE(shots.windowID);

    desktop->pointer = {-50, -50};  // on no screen: the main screen
    EXPECT_EQ(shots.capture(std::nullopt, false).source, "Entire display 1");
    desktop->screenList = {{{0, 0, 1440, 900}, 7u}};  // a number no display has: the first display
    EXPECT_EQ(shots.capture(std::nullopt, false).source, "Entire display 1");
    desktop->displays.clear();
    // With no displays at all, there is nothing left to fall back to.
    EXPECT_THROW(shots.capture(std::nullopt, false), CorvaneError);

    MeetingScreenshots withoutDesktop;
    // Without a desktop, a real capture fails.
    EXPECT_THROW(withoutDesktop.capture(std::nullopt, false), CorvaneError);
}

TEST(MeetingScreenshots, SyntheticImageAndRefusalWhileBusy) {
    corvane::testing::ensureApplication();
    MeetingScreenshots shots;
    // With synthetic set, no desktop is needed. The result is a 640 × 360 picture of black text on
    // white.
    const auto captured = shots.capture(std::nullopt, true);
    EXPECT_EQ(captured.source, "Synthetic meeting window");
    const QImage image = decodeJpeg(captured.data);
    ASSERT_EQ(image.size(), QSize(640, 360));
    EXPECT_GT(qGray(image.pixel(5, 5)), 240);  // white ground
    int dark = 0;  // the black text along the base line
    for (int x = 30; x < 600; ++x)
        for (int y = 160; y < 185; ++y) dark += qGray(image.pixel(x, y)) < 80;
    EXPECT_GT(dark, 200);
    // The whole text is in the picture: nothing inked in the right margin, where a cut-off letter would be.
    int margin = 0;
    for (int x = 620; x < 640; ++x)
        for (int y = 0; y < 360; ++y) margin += qGray(image.pixel(x, y)) < 160;
    EXPECT_EQ(margin, 0) << "the synthetic text runs off the image";

    // A capture that is already running (capturing set by hand) makes a second one fail.
    shots.capturing = true;
    EXPECT_THROW(shots.capture(std::nullopt, true), CorvaneError);
    EXPECT_TRUE(shots.capturing);  // the refusal leaves the running capture's flag alone
    shots.capturing = false;
    // An open review panel also blocks new captures until it is dismissed. The completion here
    // does nothing.
    shots.review(captured.data, "x", 1, false, [](auto&&...) {});
    EXPECT_THROW(shots.capture(std::nullopt, true), CorvaneError);
    shots.dismiss();
    flushDeletes();
}

TEST(MeetingScreenshots, ReviewPanelLayoutAndActions) {
    corvane::testing::ensureApplication();
    MeetingScreenshots shots;
    const QByteArray data = shots.capture(std::nullopt, true).data;
    int calls = 0;
    std::string gotNote;
    bool gotRetain = false;
    auto use = [&](const QByteArray& bytes, const std::string& note, bool retain) {
        ++calls;
        EXPECT_EQ(bytes, data);
        gotNote = note;
        gotRetain = retain;
    };

    shots.review(data, "Meet", 73.9, false, use);
    ASSERT_TRUE(shots.preview);
    // The title shows the meeting time in whole seconds, so 73.9 becomes 73s.
    EXPECT_EQ(shots.preview->windowTitle().toStdString(), "Meeting screenshot · 73s");
    EXPECT_EQ(shots.preview->size(), QSize(680, 510));
    const auto labels = shots.preview->findChildren<QLabel*>();
    bool sourceFound = false;
    for (auto* l : labels)
        if (l->text() == "Meet · Included when you stop and create the recap.") {
            sourceFound = true;
            EXPECT_EQ(l->geometry(), QRect(20, 10, 640, 20));  // 480 from the bottom of 510
        }
    EXPECT_TRUE(sourceFound);
    // The note field sits at y 381 and the buttons at y 456. Both keep 20-point side margins in
    // the 680-wide panel (20 + 640 + 20).
    EXPECT_EQ(shots.note->geometry(), QRect(20, 381, 640, 24));
    EXPECT_EQ(shots.retain->text(), "Keep image with the saved recap");
    QPushButton* add = nullptr;
    QPushButton* discard = nullptr;
    for (auto* b : shots.preview->findChildren<QPushButton*>()) {
        if (b->text() == "Add to meeting") add = b;
        if (b->text() == "Discard screenshot") discard = b;
    }
    ASSERT_TRUE(add && discard);
    EXPECT_EQ(add->geometry(), QRect(490, 456, 170, 32));
    EXPECT_EQ(discard->geometry(), QRect(20, 456, 180, 32));
    // Add is the panel's default button.
    EXPECT_TRUE(add->isDefault());

    // Discard and close never call the completion.
    discard->click();
    EXPECT_FALSE(shots.preview);
    // Discarding drops both the panel and the held image bytes.
    EXPECT_FALSE(shots.imageData);
    shots.review(data, "Meet", 1, true, use);
    // Closing with the close box drops the panel and the completion, so a later accepted() finds
    // nothing to call.
    shots.preview->close();  // the close box
    EXPECT_FALSE(shots.preview);
    EXPECT_FALSE(shots.completion);
    shots.accepted();
    EXPECT_EQ(calls, 0);

    // Add: the note cut to 1000 grapheme clusters (accented letters count once), the keep flag.
    shots.review(data, "Meet", 1, true, use);
    std::string longNote;
    // Each cluster is 3 bytes of UTF-8 (e plus the two-byte combining mark). So 1000 clusters are
    // exactly the first 3000 bytes, and no mark is split from its letter.
    for (int i = 0; i < 1500; ++i) longNote += "e\xCC\x81";  // e + combining acute
    shots.note->setText(QString::fromStdString(longNote));
    shots.retain->setChecked(true);
    for (auto* b : shots.preview->findChildren<QPushButton*>())
        if (b->text() == "Add to meeting") b->click();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gotNote, longNote.substr(0, 3000));
    EXPECT_TRUE(gotRetain);
    EXPECT_FALSE(shots.preview);
    // After an add the completion is used up, so a second accepted() calls nothing.
    shots.accepted();  // nothing left to add
    EXPECT_EQ(calls, 1);
    flushDeletes();
}

TEST(MeetingScreenshots, ReviewPanelSnapshotsLightAndDark) {
    corvane::testing::ensureApplication();
    MeetingScreenshots shots;
    const QByteArray data = shots.capture(std::nullopt, true).data;
    for (bool dark : {false, true}) {
        // The style is switched before review so the panel is built with that palette. It is reset
        // to light after the loop for later tests.
        CorvaneStyle::setDark(dark);
        shots.review(data, "Meet", 125, dark, [](auto&&...) {});
        shots.note->setText(dark ? "" : "production example");
        const auto path = corvane::testing::saveSnapshot(*shots.preview, dark ? "screenshot-review-dark"
                                                                               : "screenshot-review-light");
        const QImage png(QString::fromStdString(path.string()));
        ASSERT_FALSE(png.isNull());
        // A pixel three in from the right edge, at mid-height, lies in the panel's margin and
        // shows its background.
        const QColor corner = png.pixelColor(png.width() - 3, png.height() / 2);
        if (dark)
            EXPECT_EQ(corner, QColor(16, 26, 43));
        else
            EXPECT_EQ(corner, QColor(Qt::white));
        shots.dismiss();
    }
    CorvaneStyle::setDark(false);
    flushDeletes();
}

// A source label as long as a window name may be: the source line stays inside the panel's margins (ending in an
// ellipsis) instead of running into the right edge.
TEST(MeetingScreenshots, ReviewPanelSourceLineStaysInsideItsFrame) {
    corvane::testing::ensureApplication();
    MeetingScreenshots shots;
    const QByteArray data = shots.capture(std::nullopt, true).data;
    // The longest label a source may carry, in a wide letter, so the label fills the line.
    shots.review(data, std::string(screenshotSourceLimit, 'W'), 1, true, [](auto&&...) {});
    const auto path = corvane::testing::saveSnapshot(*shots.preview, "screenshot-review-long-source");
    const QImage png(QString::fromStdString(path.string()));
    ASSERT_FALSE(png.isNull());
    // The source line's band (the top 36 rows): its ink ends before the panel's right margin of 20 points.
    int rightmost = -1;
    // The ground colour comes from the top-right corner. Any pixel in the band whose lightness
    // differs from it by more than 40 counts as ink.
    const QColor ground = png.pixelColor(png.width() - 3, 3);
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < png.width(); ++x)
            if (std::abs(png.pixelColor(x, y).lightness() - ground.lightness()) > 40) rightmost = std::max(rightmost, x);
    EXPECT_GT(rightmost, 400) << "the line shows most of the label";
    // With the 20-point margin, the ink must end before the last 21 columns of the image.
    EXPECT_LT(rightmost, png.width() - 21) << "the source line runs into the panel's margin";
    shots.dismiss();
    flushDeletes();
}

namespace {

// A controller in a listening meeting with a scripted desktop and an overlay to read the detail line from.
struct ListeningController {
    // Sets up a listening meeting: session "S-1" with target pid 42, which owns one 500 × 300
    // window and is therefore captured at 1000 × 600.
    ListeningController() {
        corvane::testing::ensureApplication();
        overlay = &harness.make();
        controller = std::make_shared<AppController>(std::make_shared<NoAlerts>(), harness.settings);
        // The controller makes its screenshot store with itself; the tests swap in one over the scripted desktop.
        EXPECT_TRUE(controller->screenshots);
        // The harness owns the overlay, so this shared_ptr gets a deleter that does nothing.
        controller->overlay = std::shared_ptr<Overlay>(overlay, [](Overlay*) {});
        controller->screenshots = std::make_shared<MeetingScreenshots>(desktop);
        controller->listeningActivity.reset();  // the activity has its own tests
        controller->setPhase(Phase::listening);
        controller->sessionId = "S-1";
        controller->screenshotTarget = 42;
        desktop->windows = {window(1, 42, {0, 0, 500, 300})};
        desktop->order = {1};
    }
    // The controller goes first and its deferred deletions are run, while the harness and the
    // overlay it owns are still alive. Members are destroyed only after this body.
    ~ListeningController() {
        controller.reset();
        flushDeletes();
    }
    // Reads the overlay's detail line, where the controller shows refusals and failures.
    std::string detail() const { return probe(*overlay).detail()->text().toStdString(); }

    corvane::testing::OverlayHarness harness;
    Overlay* overlay = nullptr;
    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
    std::shared_ptr<AppController> controller;
};

struct ControlTest {
    // Switches the process-wide controlTest option for one test and restores the saved options
    // when destroyed. Each test declares it before ListeningController, so it outlives the
    // controller.
    explicit ControlTest(bool on) : saved(LaunchOptions::current()) {
        LaunchOptions options = saved;
        options.controlTest = on;
        LaunchOptions::setCurrent(options);
    }
    ~ControlTest() { LaunchOptions::setCurrent(saved); }
    LaunchOptions saved;
};

}  // namespace

TEST(TakeScreenshot, ControlTestSendsTheSyntheticImageAtOnce) {
    ControlTest control(true);
    ListeningController m;
    testsupport::EventCapture events;
    // In control-test mode the synthetic image is sent straight away with a fixed note. There is
    // no review panel and no desktop request.
    m.controller->takeScreenshot();
    const auto sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    const json& e = sent[0];
    EXPECT_EQ(e["event"], "screenshot");
    EXPECT_EQ(e["sessionId"], "S-1");
    EXPECT_EQ(e["note"], "Synthetic field check");
    EXPECT_EQ(e["retain"], false);
    EXPECT_EQ(e["mimeType"], "image/jpeg");
    EXPECT_EQ(e["source"], "Synthetic meeting window");
    EXPECT_GE(e["seconds"].get<double>(), 0.0);
    EXPECT_EQ(e["id"].get<std::string>().size(), 36u);
    // With this flag, bad base64 decodes to an empty array, which then fails the size check.
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(e["data"].get<std::string>()),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    EXPECT_EQ(decodeJpeg(bytes).size(), QSize(640, 360));
    EXPECT_EQ(m.controller->screenshotCount, 1);
    EXPECT_TRUE(m.desktop->requests.empty());
}

TEST(TakeScreenshot, RefusalsLimitAndFailureTexts) {
    ControlTest control(false);
    ListeningController m;
    testsupport::EventCapture events;

    // Outside the listening phase, nothing is captured.
    m.controller->setPhase(Phase::finishing);
    m.controller->takeScreenshot();
    EXPECT_TRUE(m.desktop->requests.empty());

    m.controller->setPhase(Phase::listening);
    // At 100 screenshots the request is refused with the limit text.
    m.controller->screenshotCount = 100;
    m.controller->takeScreenshot();
    EXPECT_EQ(m.detail(), "100 screenshots have been added. The current meeting has reached its image limit.");
    EXPECT_TRUE(m.desktop->requests.empty());

    // A request arriving while the capture runs adds nothing.
    m.controller->screenshotCount = 0;
    int nested = 0;
    // The hook runs inside the desktop capture and calls takeScreenshot again. That nested call
    // must capture nothing while the first one runs.
    m.desktop->duringCapture = [&] {
        ++nested;
        m.controller->takeScreenshot();
    };
    m.controller->takeScreenshot();
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(m.desktop->requests.size(), 1u);
    ASSERT_TRUE(m.controller->screenshots->preview);
    // While a review panel is open, a new request captures nothing.
    m.controller->takeScreenshot();  // a review is open
    EXPECT_EQ(m.desktop->requests.size(), 1u);
    // Discarding leaves the count unchanged.
    m.controller->screenshots->discarded();
    EXPECT_EQ(m.controller->screenshotCount, 0);

    m.desktop->duringCapture = nullptr;
    // With no window of pid 42 the capture fails. The overlay shows failureText, the busy flag is
    // cleared, and no event is sent.
    m.desktop->windows.clear();  // the meeting window closed
    m.controller->takeScreenshot();
    EXPECT_EQ(m.detail(), failureText);
    EXPECT_FALSE(m.controller->screenshots->capturing);
    EXPECT_TRUE(events.take().empty());
}

TEST(TakeScreenshot, AddSendsTheNoteAndStaleReviewsSendNothing) {
    ControlTest control(false);
    ListeningController m;
    testsupport::EventCapture events;

    m.controller->takeScreenshot();
    auto& shots = *m.controller->screenshots;
    ASSERT_TRUE(shots.preview);
    // 1500 plain letters are cut to 1000.
    shots.note->setText(QString(1500, 'n'));
    shots.accepted();
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["note"], std::string(1000, 'n'));
    EXPECT_EQ(sent[0]["retain"], false);
    EXPECT_EQ(sent[0]["source"], "Meet");
    // The 500 × 300 meeting window is sent at scale 2.
    EXPECT_EQ(decodeJpeg(QByteArray::fromBase64(QByteArray::fromStdString(sent[0]["data"].get<std::string>())))
                  .size(),
              QSize(1000, 600));
    EXPECT_EQ(m.controller->screenshotCount, 1);

    // The phase left "listening" while the panel was open (a capture failure): "Add to meeting" sends nothing.
    m.controller->takeScreenshot();
    ASSERT_TRUE(shots.preview);
    // The phase and the session are checked again when Add is pressed, not only when the capture
    // starts.
    m.controller->setPhase(Phase::finishing);
    shots.accepted();
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(m.controller->screenshotCount, 1);

    // A new meeting session under review: dropped as well.
    m.controller->setPhase(Phase::listening);
    m.controller->takeScreenshot();
    ASSERT_TRUE(shots.preview);
    m.controller->sessionId = "S-2";
    shots.accepted();
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(m.controller->screenshotCount, 1);
}
