/*
 * Test support for the overlay. It creates the process's application object once and provides a
 * harness that wires an Overlay to in-memory settings, a manual clock, a pointer the test moves
 * and a ManualScheduler. It also has helpers that read pixels back from grabbed widgets.
 * ManualScheduler queues the work handed to the overlay's schedule hook, and nothing runs until
 * the test calls runPending; the canceller each schedule call returns only flips a shared flag.
 * The harness constructor creates the application and resets the dark style against its settings
 * before make is used, and its destructor drops the overlay before clearing that style.
 */
#include "tests/support/overlay/OverlayFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/system/Env.hpp"

namespace corvane::testing {

// argc, argv and the name live in statics so they outlive every call, and argv ends with a null
// pointer; the function-local static means later calls reuse the first application.
void ensureApplication() {
    static int argc = 1;
    static char name[] = "overlay-tests";
    static char* argv[] = {name, nullptr};
    // Kept to the end of the process: Qt's input devices must not be torn down by static destructors.
    static auto* app = new platform::desktop::Application(argc, argv);
    (void)app;
}

// Each job gets its own heap flag, shared by the queue entry and the returned canceller, so
// cancelling after the job ran only sets a flag nobody reads again. The delay in seconds is stored
// but never waited for. The lambda captures this, so the scheduler must outlive whoever calls it.
std::function<std::function<void()>(double, std::function<void()>)> ManualScheduler::scheduler() {
    return [this](double seconds, std::function<void()> work) -> std::function<void()> {
        auto cancelled = std::make_shared<bool>(false);
        entries_.push_back({seconds, std::move(work), cancelled});
        return [cancelled] { *cancelled = true; };
    };
}

// end is read once, so work that a job schedules during this pass lands beyond it and waits for
// the next call. Each Entry is copied because a job that pushes new entries can reallocate
// entries_. next_ also moves past cancelled entries, so they are never revisited.
void ManualScheduler::runPending() {
    const std::size_t end = entries_.size();
    for (; next_ < end; ++next_) {
        Entry entry = entries_[next_];
        if (!*entry.cancelled) entry.work();
    }
}

// Only entries at or after next_ whose flag is still false count; entries already run or skipped
// do not.
std::size_t ManualScheduler::pendingCount() const {
    std::size_t count = 0;
    for (std::size_t i = next_; i < entries_.size(); ++i) count += *entries_[i].cancelled ? 0 : 1;
    return count;
}

// screens_ is built from the single fixed screen constant and lives as long as the harness.
OverlayHarness::OverlayHarness() : screens_({screen}) {
    ensureApplication();
    CorvaneStyle::resetDark(&settings);
}

// The overlay is torn down first, while the style still refers to this harness's settings; then
// the style is reset with no settings.
OverlayHarness::~OverlayHarness() {
    overlay.reset();
    CorvaneStyle::resetDark(nullptr);
}

// The lambdas capture this, so reduceMotion, pointer and bundleVersion are read each time the
// overlay asks, not when make runs; the clock is shared by pointer. Calling make again replaces
// the previous overlay.
Overlay& OverlayHarness::make(LaunchOptions launch) {
    OverlayEnvironment env;
    env.defaults = &settings;
    env.launch = launch;
    env.uptime = clock;
    env.reduceMotion = [this] { return reduceMotion; };
    env.pointerLocation = [this] { return pointer; };
    env.schedule = scheduler.scheduler();
    env.bundleVersion = [this] { return bundleVersion; };
    overlay = std::make_unique<Overlay>(std::move(env));
    return *overlay;
}

// x is shifted by the panel's x, and y counts up from the panel's maxY; e.g. with panel.maxY()
// 400, f.y 20 and f.height 50, the view's y is 400 - 20 - 50 = 330.
platform::desktop::Rect screenFrame(const Overlay& overlay, const QWidget& view) {
    const auto panel = probe(overlay).panel()->frame();
    const auto f = frameOf(view);
    return {panel.x + f.x, panel.maxY() - f.y - f.height, f.width, f.height};
}

// OVERLAY_SNAPSHOT_DIR chooses the folder, otherwise a subfolder of the temp directory. A failed
// grab or save is reported as a non-fatal expectation, and the path is returned anyway.
std::filesystem::path saveSnapshot(QWidget& view, const std::string& name) {
    const char* root = std::getenv("OVERLAY_SNAPSHOT_DIR");
    std::filesystem::path folder = root != nullptr ? root : std::filesystem::temp_directory_path() / "overlay-snapshots";
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + ".png");
    const QPixmap pixmap = view.grab();
    EXPECT_FALSE(pixmap.isNull()) << name;
    EXPECT_TRUE(pixmap.save(QString::fromStdString(path.string()), "PNG")) << path;
    return path;
}

namespace {

// The colour most pixels of `area` are painted in.
QColor commonest(const QImage& image, const QRect& area) {
    // Every pixel within the inclusive bounds is counted. max_element keeps the first largest
    // count, so a tie goes to the smallest RGB value, since the map is ordered. An empty area
    // gives an invalid QColor.
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return most == counts.end() ? QColor() : QColor::fromRgb(most->first);
}

}  // namespace

// Label geometry is in logical points, so it is scaled by the pixmap's device pixel ratio to
// address image pixels; e.g. at ratio 2 a label at (10, 4) sized 30 × 12 covers image pixels from
// (20, 8), 60 × 24. Converting to RGB32 makes pixel() values comparable.
SnapshotReading readSnapshot(QWidget& view, const std::string& name) {
    saveSnapshot(view, name);
    const QPixmap pixmap = view.grab();
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    const double scale = pixmap.devicePixelRatio();
    SnapshotReading reading;
    reading.background = commonest(image, image.rect());
    for (QLabel* label : view.findChildren<QLabel*>()) {
        const std::string text = label->text().toStdString();
        // Empty texts, and labels hidden relative to the view, go into neither list.
        if (text.empty() || !label->isVisibleTo(&view)) continue;
        // The label's rectangle in the view, clipped by every parent up to it (a scroll area's viewport, say).
        QRect local(label->mapTo(&view, QPoint(0, 0)), label->size());
        for (QWidget* parent = label->parentWidget(); parent != nullptr && parent != &view;
             parent = parent->parentWidget()) {
            local &= QRect(parent->mapTo(&view, QPoint(0, 0)), parent->size());
        }
        // A label clipped away entirely by its parents is dropped from both lists.
        if (local.isEmpty()) continue;
        const QRect area = QRect(QPoint(int(local.left() * scale), int(local.top() * scale)),
                                 QSize(int(local.width() * scale), int(local.height() * scale)))
                               .intersected(image.rect());
        if (area.isEmpty()) continue;
        // Glyphs count when they differ from the label's own background as clearly as muted text does; a few
        // anti-aliased edge pixels of a near-invisible colour do not.
        const int behind = commonest(image, area).lightness();
        // A pixel is ink when its lightness is at least 60 away from the area's commonest colour;
        // 8 or more ink pixels make the text legible.
        int ink = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (std::abs(QColor::fromRgb(image.pixel(x, y)).lightness() - behind) >= 60) ++ink;
            }
        }
        (ink >= 8 ? reading.legible : reading.illegible).push_back(text);
    }
    return reading;
}

// Rebuilds the style option the bar paints with, forced to vertical, so subControlRect returns the
// style's groove and thumb rectangles. Lightness is sampled at the thumb's horizontal centre: once
// at its vertical centre, and once halfway between the thumb's bottom and the groove's bottom. If
// the thumb sits at the groove's bottom, that track sample falls on the thumb's own bottom edge.
ScrollThumb paintedThumb(QWidget& window, QScrollBar& bar) {
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.subControls = QStyle::SC_All;
    option.orientation = Qt::Vertical;
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.sliderPosition = bar.sliderPosition();
    option.sliderValue = bar.value();
    option.singleStep = bar.singleStep();
    option.pageStep = bar.pageStep();
    option.upsideDown = bar.invertedAppearance();
    ScrollThumb result;
    QStyle* style = bar.style();
    result.groove = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, &bar);
    result.thumb = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
    const QImage image = window.grab().toImage();
    const auto lightnessAt = [&](int y) {
        return image.pixelColor(bar.mapTo(&window, QPoint(result.thumb.center().x(), y))).lightness();
    };
    result.onThumb = lightnessAt(result.thumb.center().y());
    result.onTrack = lightnessAt((result.thumb.bottom() + result.groove.bottom()) / 2);
    return result;
}

}  // namespace corvane::testing
