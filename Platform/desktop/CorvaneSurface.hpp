#pragma once
// Layer-backed views: a plain view that paints a background with a corner radius and a border (`LayerView`), and the
// overlay's background view `CorvaneSurface`, which also reports the pointer entering and leaving it. Their
// coordinates are Qt's own: origin top-left, y downwards.

#include <functional>

#include <QWidget>

#include "Platform/desktop/Geometry.hpp"

namespace platform::desktop {

class LayerView : public QWidget {
public:
    explicit LayerView(QWidget* parent = nullptr);

    void setBackgroundColor(const Color& color);
    const Color& backgroundColor() const { return background_; }
    void setBorderColor(const Color& color);
    const Color& borderColor() const { return border_; }
    void setBorderWidth(double width);
    double borderWidth() const { return borderWidth_; }
    void setCornerRadius(double radius);
    double cornerRadius() const { return cornerRadius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Color background_{0, 0, 0, 0};
    Color border_{0, 0, 0, 0};
    double borderWidth_ = 0;
    double cornerRadius_ = 0;
};

/// The overlay's content view. Hover comes from the view's enter and leave events, whether or not the application
/// is active; dragging the background moves the window.
class CorvaneSurface : public LayerView {
public:
    explicit CorvaneSurface(QWidget* parent = nullptr);

    std::function<void(bool)> onHover = [](bool) {};

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace platform::desktop
