#pragma once
// Meeting screenshots: one image of the meeting application's window (or of the display under the pointer without
// our own windows), a review panel where the user adds a note, and the hand-over of each added image.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QRectF>

class QCheckBox;
class QDialog;
class QLineEdit;

namespace corvane {

/// A top-level window the desktop can capture. Frames are in points, top-left origin.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    std::optional<std::int32_t> ownerPid;     // absent: the window has no owning application
    std::string ownerName;
    std::string ownerBundleIdentifier;
    int layer = 0;                            // 0: a normal or dialog window
    QRectF frame;
};

struct ShareableDisplay {
    std::uint32_t displayID = 0;
    double width = 0, height = 0;
};

/// One screen of the desktop's screen list; the first one is the main screen.
struct DesktopScreen {
    QRectF frame;
    std::optional<std::uint32_t> number;  // the display number, when the desktop gives one
};

/// The desktop's capture service. Errors are thrown and passed on to the caller of `capture`.
class ScreenCaptureService {
public:
    virtual ~ScreenCaptureService() = default;
    virtual std::vector<ShareableWindow> shareableWindows() = 0;
    virtual std::vector<ShareableDisplay> shareableDisplays() = 0;
    virtual std::vector<DesktopScreen> screens() = 0;
    virtual QPointF pointerLocation() = 0;
    /// Window numbers of the on-screen windows without desktop elements, front to back.
    virtual std::vector<std::uint32_t> onScreenOrder() = 0;
    /// The window's own contents, even when covered, at the given pixel size.
    virtual QImage captureWindow(std::uint32_t windowID, int width, int height) = 0;
    /// The display without the windows of applications whose bundle identifier begins with `excludedPrefix`.
    virtual QImage captureDisplay(std::uint32_t displayID, const std::string& excludedPrefix, int width,
                                  int height) = 0;
};

/// The capture service of the X11 desktop `display` (null: $DISPLAY); null when it cannot be opened.
std::shared_ptr<ScreenCaptureService> makeX11ScreenCapture(const char* display = nullptr);

class MeetingScreenshots {
public:
    using Completion = std::function<void(const QByteArray& data, const std::string& note, bool retain)>;

    struct Captured {
        QByteArray data;
        std::string source;
    };

    /// Without a service, the X11 desktop's is opened at the first capture that needs one.
    explicit MeetingScreenshots(std::shared_ptr<ScreenCaptureService> service = nullptr);
    ~MeetingScreenshots();
    MeetingScreenshots(const MeetingScreenshots&) = delete;
    MeetingScreenshots& operator=(const MeetingScreenshots&) = delete;

    /// One encoded image and its source label. Throws CorvaneError::unavailable while a review is open or a
    /// capture runs, when nothing can be chosen and when encoding fails; the service's errors pass through.
    Captured capture(std::optional<std::int32_t> targetPID, bool controlled);

    /// Opens a new review panel for `data`; `use` runs only when the user adds the image.
    void review(const QByteArray& data, const std::string& source, double seconds, bool linked, Completion use);
    /// Closes an open panel and forgets the image and the completion without calling it.
    void dismiss();

    // Panel actions.
    void accepted();
    void discarded();
    void windowWillClose();

    /// The 640 × 360 image of the controlled test run.
    static QImage syntheticImage();
    /// The capture's pixel size for a frame of `width` × `height` points: scale min(1920 / longer side, 2).
    static QSize outputSize(double width, double height);

    std::optional<std::uint32_t> windowID;
    QDialog* preview = nullptr;  // owned by this object while set
    std::optional<QByteArray> imageData;
    QLineEdit* note = nullptr;   // the panel's note field while a panel is open
    QCheckBox* retain = nullptr; // the panel's keep check box while a panel is open
    Completion completion;
    bool capturing = false;

private:
    void closePanel();

    std::shared_ptr<ScreenCaptureService> service_;
};

/// The longest note and source label, in grapheme clusters.
inline constexpr std::size_t screenshotNoteLimit = 1000;
inline constexpr std::size_t screenshotSourceLimit = 200;
/// The first `limit` grapheme clusters of `text`.
std::string firstGraphemes(const std::string& text, std::size_t limit);

}  // namespace corvane
