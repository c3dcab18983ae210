#pragma once
// The named symbols the interface shows, drawn in code with painter paths so that no icon theme or image plugin is
// needed: "mic", "macwindow", "doc.text", "waveform", "chevron.up/down/left/right", "gearshape", "camera",
// "stop.fill", "xmark", "globe", "sidebar.left", "app", "arrow.clockwise". Every symbol takes one tint colour.

#include <optional>
#include <string>
#include <string_view>

#include <QImage>
#include <QWidget>

#include "Platform/desktop/Geometry.hpp"

class QPainter;
class QRectF;

namespace platform::desktop {

enum class SymbolWeight { regular, medium, semibold };

namespace symbols {

bool exists(std::string_view name);
/// Paints the symbol centred in `box` (square, the smaller side), in `tint`. Unknown names paint nothing.
void paint(QPainter& painter, std::string_view name, const QRectF& box, const Color& tint,
           SymbolWeight weight = SymbolWeight::regular);
/// The symbol as an image of `size` × `size` device-independent pixels.
QImage image(std::string_view name, double size, const Color& tint, SymbolWeight weight = SymbolWeight::regular);

}  // namespace symbols

/// An image view that shows a named symbol (tinted) or a given image (untinted), scaled proportionally.
class SymbolView : public QWidget {
public:
    explicit SymbolView(std::string symbol = {}, QWidget* parent = nullptr);

    void setSymbol(std::string name);
    const std::string& symbol() const { return symbol_; }
    /// An image shown instead of the symbol, in its own colours; a null image returns to the symbol.
    void setImage(const QImage& image);
    bool hasImage() const { return !image_.isNull(); }
    void setTint(const Color& tint);
    const Color& tint() const { return tint_; }
    void setWeight(SymbolWeight weight);
    /// The symbol's own size in points; none: it fills the view.
    void setPointSize(std::optional<double> size);
    std::optional<double> pointSize() const { return pointSize_; }
    /// A repeating variable-colour pulse over the symbol; off by default.
    void setVariableColorEffect(bool on);
    bool variableColorEffect() const { return effectTimer_ >= 0; }
    void setAccessibilityDescription(std::string text);
    const std::string& accessibilityDescription() const { return description_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int effectTimer_ = -1;
    int effectPhase_ = 0;
    std::string symbol_;
    QImage image_;
    Color tint_{0, 0, 0, 1};
    SymbolWeight weight_ = SymbolWeight::regular;
    std::optional<double> pointSize_;
    std::string description_;
};

}  // namespace platform::desktop
