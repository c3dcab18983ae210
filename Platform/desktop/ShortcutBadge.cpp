/*
 * Draws a rounded, translucent box tinted by textColor, and shows either the globe symbol with a
 * drawn space-bar glyph or a centred text label. The children are positioned in resizeEvent, and
 * updateContents must be called after changing contents or textColor for them to take effect.
 */
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/desktop/QtColor.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "Platform/desktop/Symbols.hpp"

namespace platform::desktop {
ShortcutBadge::ShortcutBadge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    globe = new SymbolView("globe", this);
    globe->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    label = new QLabel(this);
    label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    label->setAlignment(Qt::AlignCenter);
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    label->setFont(font);
    // Shown until a caller sets contents and calls updateContents.
    contents.text = "Fn+Space";
    updateContents();
}

void ShortcutBadge::updateContents() {
    // Exactly one of globe and label is visible.
    globe->setHidden(!contents.globe);
    label->setHidden(contents.globe);
    globe->setTint(textColor);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, qcolor(textColor));
    label->setPalette(palette);
    label->setText(QString::fromStdString(contents.text));
    setAccessibleName(QString::fromStdString(contents.accessibilityLabel));
    update();
}

void ShortcutBadge::resizeEvent(QResizeEvent*) {
    const int h = height();
    // Centres the 12-pixel globe vertically at x = 8; for a height of 22 its top is (22 - 12) / 2
    // = 5.
    globe->setGeometry(8, (h - 12) / 2, 12, 12);
    // The label spans the width less 3 pixels on each side, clamped at 0 for badges narrower than
    // 6 pixels.
    label->setGeometry(3, (h - 16) / 2, std::max(0, width() - 6), 16);
}

void ShortcutBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath box;
    // The half-pixel inset keeps the 1-pixel edge stroke inside the widget and on pixel centres.
    box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter.fillPath(box, qcolor(textColor.withAlpha(0.1)));
    QPen edge(qcolor(textColor.withAlpha(0.22)));
    edge.setWidthF(1);
    painter.setPen(edge);
    painter.drawPath(box);
    if (contents.globe) {
        const double mid = height() / 2.0;
        QPainterPath bar;
        // An open bracket from x 29 to 41, 4 pixels tall around the middle, drawn to the right of
        // the globe as the space bar.
        bar.moveTo(29, mid - 2);
        bar.lineTo(29, mid + 2);
        bar.lineTo(41, mid + 2);
        bar.lineTo(41, mid - 2);
        QPen pen(qcolor(textColor));
        pen.setWidthF(1.5);
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawPath(bar);
    }
}

}  // namespace platform::desktop
