#pragma once
// The overlay under test: a fixed 1440 × 900 main screen whose visible frame leaves 25 points at the top, settings in
// memory, a manual uptime clock, a pointer the test moves, a reduce-motion switch and delayed work that runs only
// when the test says so. Requires QT_QPA_PLATFORM=offscreen.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QRect>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/ScreenFrames.hpp"

class QWidget;

class QScrollBar;

namespace corvane::testing {

/// Makes the process's application object once.
void ensureApplication();

/// Delayed work that waits for the test.
class ManualScheduler {
public:
    struct Entry {
        double seconds = 0;
        std::function<void()> work;
        std::shared_ptr<bool> cancelled;
    };

    std::function<std::function<void()>(double, std::function<void()>)> scheduler();
    /// Runs every entry that was not cancelled (entries scheduled meanwhile wait for the next call).
    void runPending();
    std::size_t pendingCount() const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

class OverlayHarness {
public:
    static constexpr platform::desktop::Screen screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}};

    OverlayHarness();
    ~OverlayHarness();

    /// Builds the overlay with the harness's surroundings (settings and environment as they stand now).
    Overlay& make(LaunchOptions launch = LaunchOptions{true, false, false});

    MemorySettings settings;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::desktop::Point pointer{5, 5};
    bool reduceMotion = false;
    std::optional<std::string> bundleVersion = std::string("1.4.2");
    ManualScheduler scheduler;
    std::unique_ptr<Overlay> overlay;

private:
    platform::desktop::screens::Override screens_;
};

/// The view's frame in bottom-left screen coordinates, for a view of the overlay's surface.
platform::desktop::Rect screenFrame(const Overlay& overlay, const QWidget& view);

/// Writes a PNG of `view` into the tests' snapshot folder and returns its path.
std::filesystem::path saveSnapshot(QWidget& view, const std::string& name);

/// What a user reads off a snapshot of a view: the colour most of it is painted in, and the texts of its visible
/// labels, parted into those whose glyphs stand out from the colour behind them and those that do not (text painted
/// in or near the colour of its own background, or not painted at all).
struct SnapshotReading {
    QColor background;
    std::vector<std::string> legible;
    std::vector<std::string> illegible;
};

/// Saves a snapshot of `view` as saveSnapshot does and reads it.
SnapshotReading readSnapshot(QWidget& view, const std::string& name);

/// A vertical scroll bar as painted in `window`: its groove and thumb (the style's own geometry, in the bar's
/// coordinates) and the lightness of the painted thumb and of the free track below it.
struct ScrollThumb {
    QRect groove;
    QRect thumb;
    int onThumb = 0;
    int onTrack = 0;
};
ScrollThumb paintedThumb(QWidget& window, QScrollBar& bar);

}  // namespace corvane::testing
