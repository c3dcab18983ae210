/*
 * Produces one JPEG screenshot for a meeting and lets the user review it before handing it on. In
 * a controlled run the image is a fixed synthetic picture. With a target process it is the
 * frontmost large normal window of that process. Without one it is the display under the pointer,
 * leaving out this app's own windows. review builds a panel and keeps the image, the completion
 * and the widget pointers in the object's fields. Add, Discard and the panel's closing all end in
 * closePanel, which clears the panel fields and schedules deletion. Only Add calls the completion,
 * and it does so after dismiss has cleared the state.
 */
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "Platform/desktop/QtColor.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QColorSpace>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QScreen>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/screenshots/ScreenshotEncoding.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/text/Unicode.hpp"

namespace corvane {

namespace {

// Passed to captureDisplay so that windows whose application id begins with this prefix are left
// out of a display capture.
constexpr const char* ownBundlePrefix = "app.corvane";
constexpr int panelWidth = 680;
constexpr int panelHeight = 510;

using platform::desktop::qcolor;

// Frames are laid out from the bottom-left of the content area; Qt places them from the top-left.
QRect fromBottomLeft(int x, int y, int width, int height) { return QRect(x, panelHeight - y - height, width, height); }

// Clears `flag` on every way out of the scope.
struct FlagGuard {
    bool& flag;
    // Setting the flag here is what makes capture's busy check refuse a nested capture until this
    // guard is destroyed.
    explicit FlagGuard(bool& f) : flag(f) { flag = true; }
    ~FlagGuard() { flag = false; }
};

}  // namespace

// Counts user-perceived characters, so a cut never splits an accented letter or emoji sequence;
// text within the limit is returned as it is.
std::string firstGraphemes(const std::string& text, std::size_t limit) {
    const auto clusters = platform::text::graphemes(text);
    if (clusters.size() <= limit) return text;
    std::string out;
    for (std::size_t i = 0; i < limit; ++i) out += clusters[i];
    return out;
}

// A null service is allowed: capture opens the X11 one on first need and keeps retrying while that
// fails.
MeetingScreenshots::MeetingScreenshots(std::shared_ptr<ScreenCaptureService> service) : service_(std::move(service)) {}

// A panel still open at destruction is deleted here; closePanel nulls preview before its
// deleteLater, so no panel is deleted twice.
MeetingScreenshots::~MeetingScreenshots() {
    delete preview;
}

// Example: 2560 × 1440 gives scale 0.75 and 1920 × 1080, while 800 × 600 gives 2.4, capped to 2,
// so 1600 × 1200.
QSize MeetingScreenshots::outputSize(double width, double height) {
    double scale = 1920.0 / std::max(width, height);
    // A NaN side gives a NaN scale, replaced by the cap; a zero-sized frame gives an infinite
    // scale, which the cap also brings to 2.
    if (std::isnan(scale)) scale = 2;
    scale = std::min(scale, 2.0);
    // Sides are truncated and kept at least 1 pixel.
    return QSize(std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale)));
}

// Fixed white sRGB picture with one black line of text, so controlled runs need no desktop or
// capture service.
QImage MeetingScreenshots::syntheticImage() {
    QImage image(640, 360, QImage::Format_RGBA8888);
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    image.fill(Qt::white);
    QPainter painter(&image);
    // Sizes in points are pixels here, as everywhere in the interface: the image's own 96 dots per inch would make
    // the text a third larger and run it off the right edge.
    painter.setFont(CorvaneStyle::font(24));
    painter.setPen(Qt::black);
    painter.drawText(QPointF(30, 180), "Synthetic test: Account status = Pending");
    return image;
}

MeetingScreenshots::Captured MeetingScreenshots::capture(std::optional<std::int32_t> targetPID, bool controlled) {
    // A panel still under review also blocks a new capture, not only a capture already running.
    if (preview || capturing) throw CorvaneError::unavailable("a screenshot is already under way");
    FlagGuard busy(capturing);

    // Controlled runs return before the service is touched.
    if (controlled) return {ScreenshotEncoding::encode(syntheticImage()), "Synthetic meeting window"};
    // A desktop that could not be opened with the controller (no display yet) is tried again here.
    if (!service_) service_ = makeX11ScreenCapture();
    if (!service_) throw CorvaneError::unavailable("no screen capture service");

    QImage image;
    std::string label;
    // Screen containing the pointer, else the first (main) screen; its number then picks the
    // display, else the first display.
    if (!targetPID) {
        const auto screens = service_->screens();
        const QPointF pointer = service_->pointerLocation();
        std::optional<DesktopScreen> screen;
        for (const auto& s : screens)
            if (s.frame.contains(pointer)) { screen = s; break; }
        if (!screen && !screens.empty()) screen = screens.front();
        const std::optional<std::uint32_t> number = screen ? screen->number : std::nullopt;

        const auto displays = service_->shareableDisplays();
        std::optional<ShareableDisplay> display;
        if (number)
            for (const auto& d : displays)
                if (d.displayID == *number) { display = d; break; }
        // Reached when the screen had no number or no display matched it.
        if (!display && !displays.empty()) display = displays.front();
        if (!display) throw CorvaneError::unavailable("no display to capture");

        const QSize size = outputSize(display->width, display->height);
        label = "Entire display " + std::to_string(display->displayID);
        // Own windows are excluded by prefix so the recorder's panels never appear in the picture.
        image = service_->captureDisplay(display->displayID, ownBundlePrefix, size.width(), size.height());
    } else {
        // Only normal or dialog windows of the target process, larger than 100 points on both
        // sides, can be chosen.
        std::vector<ShareableWindow> candidates;
        for (const auto& w : service_->shareableWindows())
            if (w.ownerPid == targetPID && w.layer == 0 && w.frame.width() > 100 && w.frame.height() > 100)
                candidates.push_back(w);
        const auto order = service_->onScreenOrder();

        std::optional<ShareableWindow> chosen;
        // After a first choice, every later capture must find that same window id among the
        // candidates.
        if (windowID) {
            for (const auto& w : candidates)
                if (w.windowID == *windowID) chosen = w;
            // The meeting keeps its window: no other one is substituted once it is gone.
            if (!chosen) throw CorvaneError::unavailable("the meeting window is gone");
        } else {
            // onScreenOrder runs front to back, so the first id that belongs to a candidate is the
            // frontmost candidate.
            for (std::uint32_t id : order) {
                for (const auto& w : candidates)
                    if (w.windowID == id) { chosen = w; break; }
                if (chosen) break;
            }
            if (!chosen) throw CorvaneError::unavailable("no meeting window to capture");
        }
        // Remembered so the next capture stays on this window.
        windowID = chosen->windowID;

        const QSize size = outputSize(chosen->frame.width(), chosen->frame.height());
        // The owner name is cut to 200 grapheme clusters.
        label = chosen->ownerPid ? firstGraphemes(chosen->ownerName, screenshotSourceLimit) : "Meeting app";
        image = service_->captureWindow(chosen->windowID, size.width(), size.height());
    }
    // A null image stops here instead of reaching the encoder.
    if (image.isNull()) throw CorvaneError::unavailable("the capture returned no image");
    // Encoding can still throw when even the smallest image does not fit the byte budget.
    return {ScreenshotEncoding::encode(image), label};
}

namespace {

// The review panel; every closing (close box, Escape) reaches the owner.
class ReviewPanel : public QDialog {
public:
    std::function<void()> onClose;

protected:
    // Runs after the base class has hidden the dialog; closePanel clears onClose first, so a panel
    // the owner closes does not call back.
    void done(int result) override {
        QDialog::done(result);
        if (onClose) onClose();
    }
};

}  // namespace

void MeetingScreenshots::review(const QByteArray& data, const std::string& source, double seconds, bool linked,
                                Completion use) {
    // Drops any earlier panel; its image and completion are overwritten below without being
    // called.
    closePanel();
    const bool dark = CorvaneStyle::dark();
    auto* panel = new ReviewPanel;
    panel->setFixedSize(panelWidth, panelHeight);
    // Whole seconds, negatives shown as 0: 83.7 becomes "83s".
    panel->setWindowTitle(QString::fromStdString("Meeting screenshot · " +
                                                 std::to_string(static_cast<long long>(std::max(0.0, seconds))) + "s"));
    panel->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    panel->setAttribute(Qt::WA_ShowWithoutActivating, false);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, dark ? QColor(16, 26, 43) : QColor(Qt::white));
    panel->setAutoFillBackground(true);
    panel->setPalette(palette);

    const QColor muted = dark ? QColor::fromRgbF(0.68, 0.75, 0.86) : qcolor(CorvaneStyle::lightMuted());
    const QColor ink = dark ? QColor::fromRgbF(0.92, 0.95, 1.0) : qcolor(CorvaneStyle::lightInk());

    auto* imageView = new QLabel(panel);
    // Converted to top-left origin: y = 510 − 140 − 340 = 30, so the image occupies QRect(20, 30,
    // 640, 340).
    imageView->setGeometry(fromBottomLeft(20, 140, 640, 340));
    imageView->setAlignment(Qt::AlignCenter);
    // Decoding failure leaves the view empty, but the panel opens and the bytes are still kept for
    // Add.
    QImage image = QImage::fromData(data);
    if (!image.isNull())
        imageView->setPixmap(QPixmap::fromImage(image.scaled(640, 340, Qt::KeepAspectRatio, Qt::SmoothTransformation)));

    // A long window name ends in an ellipsis inside the frame instead of being cut at the panel's edge.
    auto* sourceLine = new TextLabel({}, panel);
    // Top strip: y = 510 − 480 − 20 = 10.
    sourceLine->setGeometry(fromBottomLeft(20, 480, 640, 20));
    sourceLine->setText(QString::fromStdString(
        source + (linked ? " · Sent to your chat when added. Chat history retains its copy."
                         : " · Included when you stop and create the recap.")));
    sourceLine->setFont(CorvaneStyle::font(11));
    QPalette sourcePalette = sourceLine->palette();
    sourcePalette.setColor(QPalette::WindowText, muted);
    sourceLine->setPalette(sourcePalette);

    auto* noteField = new QLineEdit(panel);
    noteField->setGeometry(fromBottomLeft(20, 105, 640, 24));
    noteField->setPlaceholderText("Optional context, for example: production example, not the failing test");
    QPalette notePalette = noteField->palette();
    notePalette.setColor(QPalette::Text, ink);
    // Light ink needs a dark field to stay readable.
    if (dark) notePalette.setColor(QPalette::Base, qcolor(CorvaneStyle::well()));
    noteField->setPalette(notePalette);

    auto* keep = new QCheckBox("Keep image with the saved recap", panel);
    keep->setGeometry(fromBottomLeft(20, 72, 400, 24));
    QPalette keepPalette = keep->palette();
    keepPalette.setColor(QPalette::WindowText, ink);
    keep->setPalette(keepPalette);

    auto* discard = new PushButton("Discard screenshot", panel);
    discard->setGeometry(fromBottomLeft(20, 22, 180, 32));
    CorvaneStyle::button(*discard, false);
    discard->setAutoDefault(false);
    // Discard goes through dismiss, so the completion is dropped uncalled.
    QObject::connect(discard, &QPushButton::clicked, [this] { discarded(); });

    auto* add = new PushButton("Add to meeting", panel);
    add->setGeometry(fromBottomLeft(490, 22, 170, 32));
    CorvaneStyle::button(*add, true);
    add->setDefault(true);  // Return
    QObject::connect(add, &QPushButton::clicked, [this] { accepted(); });

    // These fields live only while this panel is current; closePanel resets the widget pointers.
    note = noteField;
    retain = keep;
    imageData = data;
    completion = std::move(use);
    preview = panel;
    // The check stops a stale panel from tearing down the state of a newer one.
    panel->onClose = [this, panel] {
        if (preview == panel) windowWillClose();
    };

    if (QScreen* screen = QGuiApplication::primaryScreen())
        panel->move(screen->availableGeometry().center() - QPoint(panelWidth / 2, panelHeight / 2));
    // In control tests the panel is built but never shown; the state is still set, so the actions
    // can be driven directly.
    if (!LaunchOptions::current().controlTest) {
        panel->show();
        panel->raise();
        panel->activateWindow();
    }
}

void MeetingScreenshots::closePanel() {
    QDialog* panel = preview;
    // Fields are cleared before the early return so that they never point into a panel being
    // deleted.
    preview = nullptr;
    note = nullptr;
    retain = nullptr;
    if (!panel) return;
    // Detached before hiding so no later done on this dying panel reaches the owner.
    static_cast<ReviewPanel*>(panel)->onClose = nullptr;
    panel->hide();
    // Actions run from the panel's own buttons: the panel goes once they return.
    panel->deleteLater();
}

void MeetingScreenshots::accepted() {
    // Nothing to hand over, for example after the panel was already dismissed.
    if (!imageData || !completion) return;
    // Note and checkbox are read before dismiss, which nulls both pointers; the note is cut to
    // 1000 grapheme clusters.
    const std::string text = firstGraphemes(note ? note->text().toStdString() : std::string(), screenshotNoteLimit);
    const bool keep = retain && retain->isChecked();
    const QByteArray data = *imageData;
    // Taken out before dismiss resets them; calling last lets the completion open a new review.
    Completion use = std::move(completion);
    dismiss();
    use(data, text, keep);
}

void MeetingScreenshots::discarded() { dismiss(); }

// Closing the window acts like Discard: the image and completion are dropped uncalled.
void MeetingScreenshots::windowWillClose() {
    closePanel();
    imageData.reset();
    completion = nullptr;
}

void MeetingScreenshots::dismiss() {
    closePanel();
    imageData.reset();
    completion = nullptr;
}

}  // namespace corvane
