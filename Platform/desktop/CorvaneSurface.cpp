/*
 * Paints a rounded-rectangle background and an inset border for `LayerView`, repainting only when
 * a setter changes something. `CorvaneSurface` builds on it: it forwards pointer enter and leave
 * to `onHover`, and turns a left-button press into a window move run by the window system.
 */
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/QtColor.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

namespace platform::desktop {

LayerView::LayerView(QWidget* parent) : QWidget(parent) {}

void LayerView::setBackgroundColor(const Color& color) {
    // Equal colours skip the repaint; width and radius setters below always repaint.
    if (background_ == color) return;
    background_ = color;
    update();
}

void LayerView::setBorderColor(const Color& color) {
    if (border_ == color) return;
    border_ = color;
    update();
}

void LayerView::setBorderWidth(double width) {
    borderWidth_ = width;
    update();
}

void LayerView::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
}

void LayerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF bounds(rect());
    QPainterPath shape;
    // The fill covers the full bounds, so the border is drawn over its outer part.
    shape.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
    painter.fillPath(shape, qcolor(background_));
    // The border is drawn only when it has width and is not fully transparent.
    if (borderWidth_ > 0 && border_.alpha > 0) {
        // The border lies inside the bounds, as a layer's does.
        const double inset = borderWidth_ / 2;
        QPainterPath edge;
        // A 2-wide border with radius 8 strokes a path inset by 1 with radius 7, keeping the
        // stroke's outer edge on the fill's curve; the radius never goes below 0.
        const double r = std::max(0.0, cornerRadius_ - inset);
        edge.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), r, r);
        QPen pen(qcolor(border_));
        pen.setWidthF(borderWidth_);
        painter.setPen(pen);
        painter.drawPath(edge);
    }
}

// Mouse tracking is turned on so pointer movement is delivered without a button pressed.
CorvaneSurface::CorvaneSurface(QWidget* parent) : LayerView(parent) { setMouseTracking(true); }

void CorvaneSurface::enterEvent(QEnterEvent*) { onHover(true); }

void CorvaneSurface::leaveEvent(QEvent*) { onHover(false); }

void CorvaneSurface::mousePressEvent(QMouseEvent* event) {
    // Only a left press on a widget whose top-level window has a native handle starts the move.
    // Other presses go to the default handling.
    if (event->button() == Qt::LeftButton && window() != nullptr && window()->windowHandle() != nullptr) {
        window()->windowHandle()->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

}  // namespace platform::desktop
