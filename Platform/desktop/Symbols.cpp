/*
 * Draws a fixed set of line icons with Qt painter paths. design builds each named symbol as a
 * stroke path and a fill path in a 24-unit square. paint maps that square onto the largest centred
 * square of the target box. It outlines the stroke path with a round-capped pen whose width
 * depends on the weight, then fills the fill path in the same tint. image renders a symbol into a
 * transparent square image. SymbolView repaints either a given image or the named symbol when its
 * setters change it, and can pulse the tint's alpha on a timer.
 */
#include "Platform/desktop/Symbols.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

namespace platform::desktop {
namespace {

// fromRgbF reads each component as a fraction from 0 to 1.
QColor symbolQColor(const Color& c) { return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha); }

// Gives the pen width as a fraction of the design box. Regular gives 24 × 0.085 = 2.04 units and
// semibold gives 2.88. The return after the switch covers values outside the three listed.
double strokeFraction(SymbolWeight weight) {
    switch (weight) {
        case SymbolWeight::regular: return 0.085;
        case SymbolWeight::medium: return 0.1;
        case SymbolWeight::semibold: return 0.12;
    }
    return 0.085;
}

// Every symbol is drawn in a 24 × 24 design box; `stroke` paths are outlined, `fill` paths filled.
struct Drawing {
    QPainterPath stroke;
    QPainterPath fill;
};

void roundedRect(QPainterPath& p, double x, double y, double w, double h, double r) {
    p.addRoundedRect(QRectF(x, y, w, h), r, r);
}

void line(QPainterPath& p, double x1, double y1, double x2, double y2) {
    p.moveTo(x1, y1);
    p.lineTo(x2, y2);
}

// Builds a new Drawing on every call, so exists and paint both rebuild the paths. An unknown name
// yields nullopt, which is how both of them reject it.
std::optional<Drawing> design(std::string_view name) {
    Drawing d;
    QPainterPath& s = d.stroke;
    if (name == "mic") {
        roundedRect(s, 8.5, 2.5, 7, 12, 3.5);
        s.moveTo(5, 11);
        // Draws a U under the capsule. Qt's positive angles run counter-clockwise on screen, so
        // starting at 180° the arc passes through the bottom of the box centred at (12, 11.5) to
        // its right edge.
        s.arcTo(QRectF(5, 5, 14, 13), 180, 180);
        line(s, 12, 18, 12, 21.5);
        line(s, 8.5, 21.5, 15.5, 21.5);
    } else if (name == "macwindow") {
        roundedRect(s, 2.5, 4, 19, 16, 3);
        line(s, 2.5, 8.5, 21.5, 8.5);
        d.fill.addEllipse(QPointF(5.5, 6.25), 0.9, 0.9);
        d.fill.addEllipse(QPointF(8.2, 6.25), 0.9, 0.9);
    } else if (name == "doc.text") {
        s.moveTo(14, 2.5);
        s.lineTo(6, 2.5);
        s.quadTo(4.5, 2.5, 4.5, 4);
        s.lineTo(4.5, 20);
        s.quadTo(4.5, 21.5, 6, 21.5);
        s.lineTo(18, 21.5);
        s.quadTo(19.5, 21.5, 19.5, 20);
        s.lineTo(19.5, 8);
        // Closing the subpath draws the diagonal from (19.5, 8) back to (14, 2.5), which cuts off
        // the page's corner. The three points after it draw the fold.
        s.closeSubpath();
        s.moveTo(14, 2.5);
        s.lineTo(14, 8);
        s.lineTo(19.5, 8);
        line(s, 8, 12, 16, 12);
        line(s, 8, 15, 16, 15);
        line(s, 8, 18, 13, 18);
    } else if (name == "waveform") {
        // Seven bars, 3 units apart from x = 3 to x = 21, each centred on y = 12. A height of 16
        // spans y = 4 to 20.
        const std::array<double, 7> heights{4, 10, 16, 8, 13, 6, 3};
        for (std::size_t i = 0; i < heights.size(); ++i) {
            const double x = 3 + 3 * static_cast<double>(i);
            line(s, x, 12 - heights[i] / 2, x, 12 + heights[i] / 2);
        }
    } else if (name == "chevron.down") {
        s.moveTo(5, 9);
        s.lineTo(12, 16);
        s.lineTo(19, 9);
    } else if (name == "chevron.up") {
        s.moveTo(5, 15);
        s.lineTo(12, 8);
        s.lineTo(19, 15);
    } else if (name == "chevron.left") {
        s.moveTo(15, 5);
        s.lineTo(8, 12);
        s.lineTo(15, 19);
    } else if (name == "chevron.right") {
        s.moveTo(9, 5);
        s.lineTo(16, 12);
        s.lineTo(9, 19);
    } else if (name == "gearshape") {
        s.addEllipse(QPointF(12, 12), 6.5, 6.5);
        s.addEllipse(QPointF(12, 12), 2.8, 2.8);
        for (int i = 0; i < 8; ++i) {
            // Eight teeth at 45° steps, each a radial stroke from the rim radius of 6.5 out to
            // 9.5. For example, i = 2 gives a = π/2 and a tooth from (12, 18.5) to (12, 21.5).
            const double a = i * M_PI / 4;
            line(s, 12 + 6.5 * std::cos(a), 12 + 6.5 * std::sin(a), 12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a));
        }
    } else if (name == "camera") {
        s.moveTo(3.5, 9);
        s.quadTo(3.5, 7, 5.5, 7);
        s.lineTo(8, 7);
        s.lineTo(9.5, 4.5);
        s.lineTo(14.5, 4.5);
        s.lineTo(16, 7);
        s.lineTo(18.5, 7);
        s.quadTo(20.5, 7, 20.5, 9);
        s.lineTo(20.5, 17.5);
        s.quadTo(20.5, 19.5, 18.5, 19.5);
        s.lineTo(5.5, 19.5);
        s.quadTo(3.5, 19.5, 3.5, 17.5);
        s.closeSubpath();
        s.addEllipse(QPointF(12, 13), 3.6, 3.6);
    } else if (name == "stop.fill") {
        d.fill.addRoundedRect(QRectF(5, 5, 14, 14), 3, 3);
    } else if (name == "xmark") {
        line(s, 6, 6, 18, 18);
        line(s, 18, 6, 6, 18);
    } else if (name == "globe") {
        s.addEllipse(QPointF(12, 12), 9.5, 9.5);
        // A narrow ellipse with half-width 4 and the full height, drawn inside the outer circle.
        s.addEllipse(QPointF(12, 12), 4, 9.5);
        line(s, 2.5, 12, 21.5, 12);
        line(s, 4.5, 7, 19.5, 7);
        line(s, 4.5, 17, 19.5, 17);
    } else if (name == "sidebar.left") {
        roundedRect(s, 2.5, 4.5, 19, 15, 3);
        line(s, 9, 4.5, 9, 19.5);
        line(s, 4.8, 8, 6.8, 8);
        line(s, 4.8, 10.5, 6.8, 10.5);
        line(s, 4.8, 13, 6.8, 13);
    } else if (name == "app") {
        roundedRect(s, 3.5, 3.5, 17, 17, 4.5);
    } else if (name == "arrow.clockwise") {
        // Starts at 70°, just right of the top. The negative sweep of 310° runs clockwise and ends
        // at 120°, leaving a 50° gap. The three points that follow draw the arrow head at that
        // gap, pointing right.
        s.arcMoveTo(QRectF(4, 4.5, 16, 16), 70);
        s.arcTo(QRectF(4, 4.5, 16, 16), 70, -310);
        s.moveTo(12.5, 2);
        s.lineTo(15.5, 5);
        s.lineTo(12.5, 8);
    } else {
        return std::nullopt;
    }
    return d;
}

}  // namespace

namespace symbols {

// Builds and discards the paths only to test whether the name is known.
bool exists(std::string_view name) { return design(name).has_value(); }

void paint(QPainter& painter, std::string_view name, const QRectF& box, const Color& tint, SymbolWeight weight) {
    const auto drawing = design(name);
    if (!drawing) return;
    // The symbol occupies a square of the box's smaller side. A zero or negative side paints
    // nothing.
    const double side = std::min(box.width(), box.height());
    if (side <= 0) return;
    // save and restore keep the caller's transform, pen, brush and hints unchanged after the call.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Moves to the top-left corner of the centred square and scales so that 24 design units span
    // it. For example, the box (0, 0, 48, 32) gives side 32, origin (8, 0) and scale 32/24.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24, side / 24);
    QPen pen(symbolQColor(tint));
    // The width is set in design units, so after scaling it stays the same fraction of the symbol
    // at any size.
    pen.setWidthF(24 * strokeFraction(weight));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(drawing->stroke);
    // Fill paths are drawn with a brush only, so they are not outlined and keep their exact shape.
    painter.setPen(Qt::NoPen);
    painter.setBrush(symbolQColor(tint));
    painter.drawPath(drawing->fill);
    painter.restore();
}

QImage image(std::string_view name, double size, const Color& tint, SymbolWeight weight) {
    // Rounds a fractional size up and never goes below 1 pixel, so 20.3 gives 21 × 21. The
    // transparent fill keeps everything outside the symbol clear, and an unknown name yields a
    // fully transparent image.
    const int px = std::max(1, static_cast<int>(std::ceil(size)));
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    paint(painter, name, QRectF(0, 0, px, px), tint, weight);
    return img;
}

}  // namespace symbols

SymbolView::SymbolView(std::string symbol, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void SymbolView::setSymbol(std::string name) {
    symbol_ = std::move(name);
    update();
}

void SymbolView::setImage(const QImage& image) {
    image_ = image;
    update();
}

void SymbolView::setTint(const Color& tint) {
    // An equal tint returns without scheduling a repaint.
    if (tint_ == tint) return;
    tint_ = tint;
    update();
}

void SymbolView::setWeight(SymbolWeight weight) {
    weight_ = weight;
    update();
}

void SymbolView::setPointSize(std::optional<double> size) {
    pointSize_ = size;
    update();
}

void SymbolView::setVariableColorEffect(bool on) {
    // The timer id also serves as the on/off state, so a repeated request does nothing and no
    // second timer is started. Turning the effect off resets the phase, so the next pulse starts
    // at full alpha.
    if (on == variableColorEffect()) return;
    if (on) {
        effectTimer_ = startTimer(120);
    } else {
        killTimer(effectTimer_);
        effectTimer_ = -1;
        effectPhase_ = 0;
    }
    update();
}

void SymbolView::timerEvent(QTimerEvent*) {
    // Steps through phases 0 to 9, once per 120 ms timer tick.
    effectPhase_ = (effectPhase_ + 1) % 10;
    update();
}

void SymbolView::setAccessibilityDescription(std::string text) {
    description_ = std::move(text);
    setAccessibleDescription(QString::fromStdString(description_));
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds(rect());
    // A set image takes precedence over the symbol. It is drawn without tint, scaled to fit with
    // its aspect ratio kept, and centred.
    if (!image_.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        QSizeF size = image_.size();
        size.scale(bounds.size(), Qt::KeepAspectRatio);
        const QRectF target(bounds.center().x() - size.width() / 2, bounds.center().y() - size.height() / 2,
                            size.width(), size.height());
        painter.drawImage(target, image_);
        return;
    }
    double side = std::min(bounds.width(), bounds.height());
    // A point size can only shrink the symbol: the side becomes 1.2 × the size but never more than
    // the view allows. For example, a point size of 10 in a 40 × 40 view gives a 12-unit square.
    if (pointSize_) side = std::min(side, *pointSize_ * 1.2);
    const QRectF box(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side);
    Color tint = tint_;
    // Alpha falls from its full value at phase 0 to 0.45 of it at phase 5, then rises again. For
    // example, phase 2 gives 0.45 + 0.55 × 3/5 = 0.78.
    if (variableColorEffect()) tint.alpha *= 0.45 + 0.55 * std::abs(5 - effectPhase_) / 5.0;
    symbols::paint(painter, symbol_, box, tint, weight_);
}

}  // namespace platform::desktop
