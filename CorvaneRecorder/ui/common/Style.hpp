#pragma once
// The application's look: the palette, the heading font, the light/dark switch and the button look shared by the
// overlay, the speaker-naming panel, the recap drawer, the screenshot review and the setup wizard.
//
// Fonts: the system font is DejaVu Sans at every size, so that frames measured from text widths are the same on
// every machine; point sizes are pixel sizes. Medium maps to the family's regular weight and semibold to its bold,
// the nearest weights it has. DejaVu Sans draws every digit with one advance, so its digits are tabular as they are.

#include <optional>
#include <string>

#include <QLabel>
#include <QPushButton>

#include "Platform/desktop/Geometry.hpp"
#include "Platform/desktop/Symbols.hpp"

class QFont;
class QScrollBar;
class QWidget;

namespace corvane {

class Settings;

using platform::desktop::Color;

enum class FontWeight { regular, medium, semibold };

/// A push button with a layer look: a background with a corner radius, and a content tint for its title and image.
class PushButton : public QPushButton {
public:
    enum class ImagePosition { noImage, imageOnly, imageLeft };

    explicit PushButton(const std::string& title = {}, QWidget* parent = nullptr);

    int bezelStyle = 0;
    bool bordered = true;
    double cornerRadius = 0;
    std::optional<Color> layerBackground;
    std::optional<Color> contentTint;
    std::string symbol;  // a named symbol; empty: none
    platform::desktop::SymbolWeight symbolWeight = platform::desktop::SymbolWeight::regular;
    double symbolPointSize = 13;
    std::string symbolDescription;  // accessibility description of the image
    ImagePosition imagePosition = ImagePosition::noImage;
    QImage image;  // an image in its own colours, shown instead of the symbol
    int tag = 0;

    std::string title() const;
    void setTitle(const std::string& title);
    void setSymbol(std::string name, double pointSize, platform::desktop::SymbolWeight weight,
                   std::string description = {});

protected:
    void paintEvent(QPaintEvent* event) override;
};

struct CorvaneStyle {
    static Color blue();
    static Color red();
    static Color lightInk();
    static Color lightMuted();
    static Color lightWell();
    static Color lightSeparator();
    static const QFont& heading();

    /// Whether the dark appearance is in use: the Boolean "darkMode" of the user defaults (false when absent or of
    /// another type), read on first use.
    static bool dark();
    static void setDark(bool dark);
    /// The user defaults `dark` is read from on its next first use (tests); null: the standard store.
    static void resetDark(Settings* defaults);

    static Color ink();
    static Color muted();
    static Color well();
    static Color separator();

    /// Gives a window's standard controls (drop-downs, scroll bars, text fields, tabs, alerts it owns) the current
    /// look: the dark palette while `dark()`, else the application's own. Controls that set their own colours keep
    /// them.
    static void applyControlPalette(QWidget& window);
    /// A vertical scroll bar in the current look: a rounded thumb that stands out from a clear track (darker in
    /// the light look, lighter in the dark), without step arrows.
    static void scrollBar(QScrollBar& bar);

    /// The application's button look; `primary` for the one main action of a view.
    static void button(PushButton& button, bool primary);
    /// Fades a disabled button's tint to alpha 0.35; an enabled button is left as it is.
    static void dimIfDisabled(PushButton& button);

    /// The system font (DejaVu Sans) at `size` points.
    static QFont font(double size, FontWeight weight = FontWeight::regular);
    /// The same with tabular digits, for timers.
    static QFont monospacedDigitFont(double size, FontWeight weight = FontWeight::regular);
};

/// A label that cuts a single line of text at the tail with an ellipsis when it does not fit; `text()` keeps the
/// whole text. With word wrap on it wraps inside its frame like any label.
class TextLabel : public QLabel {
public:
    explicit TextLabel(const std::string& text = {}, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A view's frame in its parent's coordinates, and setting it (rounded to whole points).
platform::desktop::Rect frameOf(const QWidget& view);
void setFrame(QWidget& view, const platform::desktop::Rect& frame);

/// A label's text colour, set through its palette.
void setTextColor(QWidget& label, const Color& color);
Color textColor(const QWidget& label);

}  // namespace corvane
