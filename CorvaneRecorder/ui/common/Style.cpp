/*
 * Holds the recorder's shared look and its custom widgets. The palette colours come from fixed
 * values, and the variable ones pick the dark or light value through `dark()`. `dark()` reads
 * "darkMode" from the settings once and keeps the answer in a process-wide cache until `setDark`
 * or `resetDark` changes it. Controls read the colours at the moment they are styled, so a change
 * of appearance reaches a widget only when it is styled again. `PushButton` and `TextLabel` paint
 * themselves; `setTextColor` and `textColor` keep a label's exact colour beside its palette.
 */
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/desktop/QtColor.hpp"

#include <cmath>
#include <mutex>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QVariant>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScrollBar>

#include "CorvaneRecorder/settings/Settings.hpp"

namespace corvane {
namespace {

using platform::desktop::qcolor;

// The cached appearance (empty until first read or after `resetDark`) and the settings store it is
// read from (null means the standard store).
struct DarkState {
    std::optional<bool> value;
    Settings* defaults = nullptr;
};

// A function-local static, so the state is created on first use and not during static
// initialisation.
DarkState& darkState() {
    static DarkState state;
    return state;
}

}  // namespace

Color CorvaneStyle::blue() { return Color::rgb255(36, 99, 235); }
Color CorvaneStyle::red() { return Color::rgb255(220, 38, 38); }
Color CorvaneStyle::lightInk() { return Color::rgb255(23, 32, 51); }
Color CorvaneStyle::lightMuted() { return Color::rgb255(99, 112, 131); }
Color CorvaneStyle::lightWell() { return {0.95, 0.97, 0.99, 1}; }
Color CorvaneStyle::lightSeparator() { return {0.90, 0.92, 0.95, 1}; }

// Built once on first call and shared by reference, so later changes to `font()` do not reach it.
const QFont& CorvaneStyle::heading() {
    static const QFont font = CorvaneStyle::font(18, FontWeight::semibold);
    return font;
}

bool CorvaneStyle::dark() {
    DarkState& state = darkState();
    // The settings are read only while the cache is empty. Later changes to "darkMode" in the
    // store are not seen until `resetDark` clears the cache.
    if (!state.value) {
        Settings& defaults = state.defaults != nullptr ? *state.defaults : Settings::standard();
        const auto stored = defaults.value("darkMode");
        // A stored string or number counts as light; only a stored Boolean true turns dark on.
        state.value = stored && std::holds_alternative<bool>(*stored) && std::get<bool>(*stored);
    }
    return *state.value;
}

// Overrides the cached value only and writes nothing to the settings.
void CorvaneStyle::setDark(bool dark) { darkState().value = dark; }

// Clears the cache, so the next `dark()` reads "darkMode" again from `defaults`, or from the
// standard store when it is null.
void CorvaneStyle::resetDark(Settings* defaults) {
    darkState().value.reset();
    darkState().defaults = defaults;
}

Color CorvaneStyle::ink() { return dark() ? Color{0.92, 0.95, 1.0, 1} : lightInk(); }
Color CorvaneStyle::muted() { return dark() ? Color{0.68, 0.75, 0.86, 1} : lightMuted(); }
void CorvaneStyle::applyControlPalette(QWidget& window) {
    // Starts from the application palette in both looks. In the light look the window therefore
    // gets that palette back unchanged, which replaces a dark palette it had before.
    QPalette palette = QApplication::palette();
    if (dark()) {
        const QColor surface = QColor::fromRgb(16, 26, 43);
        const QColor field = qcolor(well());
        const QColor text = qcolor(ink());
        const QColor faint = qcolor(muted());
        // All three groups get the same colours, so an inactive window looks like an active one.
        // Only the text roles below tell the disabled group apart.
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::Window, surface);
            palette.setColor(group, QPalette::Base, field);
            palette.setColor(group, QPalette::AlternateBase, field);
            palette.setColor(group, QPalette::Button, field);
            palette.setColor(group, QPalette::Light, field.lighter(140));
            palette.setColor(group, QPalette::Midlight, field.lighter(120));
            palette.setColor(group, QPalette::Mid, field.darker(120));
            palette.setColor(group, QPalette::Dark, surface.darker(130));
            palette.setColor(group, QPalette::Shadow, QColor(Qt::black));
            palette.setColor(group, QPalette::Highlight, QColor::fromRgbF(0.45, 0.65, 1.0));
            palette.setColor(group, QPalette::HighlightedText, QColor(Qt::white));
            palette.setColor(group, QPalette::PlaceholderText, faint);
            palette.setColor(group, QPalette::ToolTipBase, field);
            palette.setColor(group, QPalette::ToolTipText, text);
            // Disabled controls show their text, button titles and labels in the muted colour and
            // not in the ink colour.
            const QColor foreground = group == QPalette::Disabled ? faint : text;
            palette.setColor(group, QPalette::WindowText, foreground);
            palette.setColor(group, QPalette::Text, foreground);
            palette.setColor(group, QPalette::ButtonText, foreground);
        }
    }
    window.setPalette(palette);
}

void CorvaneStyle::scrollBar(QScrollBar& bar) {
    // The palette is set first, and the style sheet then replaces how the groove, handle and
    // arrows are drawn.
    applyControlPalette(bar);
    // The standard bar paints its thumb in the button colour over a shaded groove: on a white or navy panel the
    // thumb then looks like free track and the shaded rest like a thumb, at the wrong end.
    const QString thumb = dark() ? QStringLiteral("rgba(255, 255, 255, 96)") : QStringLiteral("rgba(0, 0, 0, 90)");
    // The arrows get zero height and the page areas no background, so only the rounded handle
    // shows on a 14-pixel clear track.
    bar.setStyleSheet(QStringLiteral("QScrollBar:vertical { background: transparent; width: 14px; margin: 0; }"
                                     "QScrollBar::handle:vertical { background: %1; border-radius: 4px;"
                                     " min-height: 28px; margin: 2px 3px; }"
                                     "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
                                     " { height: 0; border: none; background: none; }"
                                     "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
                                     " { background: none; }")
                          .arg(thumb));
}

Color CorvaneStyle::well() { return dark() ? Color{0.15, 0.20, 0.29, 1} : lightWell(); }
Color CorvaneStyle::separator() { return dark() ? Color::white(0.12) : lightSeparator(); }

void CorvaneStyle::button(PushButton& button, bool primary) {
    // Turns off the standard bezel and border, so `paintEvent` draws only the rounded layer
    // background.
    button.bezelStyle = 2;
    button.bordered = false;
    button.setFlat(true);
    button.setFont(font(12, FontWeight::medium));
    button.cornerRadius = 7;
    // A primary button gets blue with a white tint, and any other button the well colour with the
    // ink tint. Both are read from `dark()` now.
    button.layerBackground = primary ? blue() : well();
    button.contentTint = primary ? Color::white() : ink();
    dimIfDisabled(button);
    button.update();
}

void CorvaneStyle::dimIfDisabled(PushButton& button) {
    if (button.isEnabled()) return;
    // Keeps the button's own tint (or ink when it has none) and fades it, so a blue primary button
    // keeps its white title, only dimmed.
    button.contentTint = button.contentTint.value_or(ink()).withAlpha(0.35);
    button.update();
}

QFont CorvaneStyle::font(double size, FontWeight weight) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setStyleHint(QFont::SansSerif);
    // Sizes are rounded to whole pixels, e.g. 11.5 becomes 12.
    f.setPixelSize(static_cast<int>(std::lround(size)));
    // Only semibold maps to bold; regular and medium both give the normal weight.
    f.setWeight(weight == FontWeight::semibold ? QFont::Bold : QFont::Normal);
    f.setKerning(true);
    return f;
}

QFont CorvaneStyle::monospacedDigitFont(double size, FontWeight weight) { return font(size, weight); }

void setTextColor(QWidget& label, const Color& color) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, qcolor(color));
    palette.setColor(QPalette::Text, qcolor(color));
    label.setPalette(palette);
    // The palette keeps 16 bits a component; the exact colour is kept beside it for whoever reads it back.
    label.setProperty("corvaneTextColor", QVariantList{color.red, color.green, color.blue, color.alpha});
}

Color textColor(const QWidget& label) {
    // A missing or malformed property gives a list of another size, and the palette colour is used
    // instead.
    const QVariantList exact = label.property("corvaneTextColor").toList();
    if (exact.size() == 4) {
        return {exact[0].toDouble(), exact[1].toDouble(), exact[2].toDouble(), exact[3].toDouble()};
    }
    const QColor c = label.palette().color(QPalette::WindowText);
    return {c.redF(), c.greenF(), c.blueF(), c.alphaF()};
}

TextLabel::TextLabel(const std::string& text, QWidget* parent) : QLabel(QString::fromStdString(text), parent) {
    setTextFormat(Qt::PlainText);
}

void TextLabel::paintEvent(QPaintEvent* event) {
    // Wrapped text is painted by `QLabel` itself and is never elided.
    if (wordWrap()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRectF area = contentsRect();
    const QFontMetricsF metrics(font());
    // Only the painted copy is cut; `text()` keeps the whole string.
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, area.width());
    painter.setFont(font());
    // The pen takes the WindowText colour of the Active or Disabled group, so colours set by
    // `setTextColor` show on an enabled label.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

PushButton::PushButton(const std::string& title, QWidget* parent) : QPushButton(parent) {
    setTitle(title);
    // Tab focus only: clicking a button does not take the keyboard focus away from the control
    // that has it.
    setFocusPolicy(Qt::TabFocus);
}

std::string PushButton::title() const { return text().toStdString(); }

void PushButton::setTitle(const std::string& title) {
    setText(QString::fromStdString(title));
    update();
}

void PushButton::setSymbol(std::string name, double pointSize, platform::desktop::SymbolWeight weight,
                           std::string description) {
    symbol = std::move(name);
    symbolPointSize = pointSize;
    symbolWeight = weight;
    symbolDescription = std::move(description);
    // The description is also given to accessibility tools, so an image-only button can still be
    // named.
    setAccessibleDescription(QString::fromStdString(symbolDescription));
    update();
}

void PushButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF bounds(rect());
    // A layer background wins over the border. A button with neither gets no background at all.
    if (layerBackground) {
        QPainterPath shape;
        shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
        painter.fillPath(shape, qcolor(*layerBackground));
    } else if (bordered) {
        painter.setPen(palette().color(QPalette::Mid));
        painter.setBrush(palette().color(QPalette::Button));
        painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
    // Without a tint the content is black, faded to alpha 0.35 while disabled.
    const Color tint = contentTint.value_or(Color{0, 0, 0, isEnabled() ? 1.0 : 0.35});
    const bool hasImage = imagePosition != ImagePosition::noImage && (!symbol.empty() || !image.isNull());
    const bool hasTitle = imagePosition != ImagePosition::imageOnly && !text().isEmpty();
    // The image side is 1.25 times the symbol size, but kept 4 pixels short of the height. E.g.
    // size 13 on a 28-pixel button gives min(16.25, 24) = 16.25.
    const double imageSide = hasImage ? std::min(symbolPointSize * 1.25, bounds.height() - 4) : 0;
    const QFontMetricsF metrics(font());
    const double titleWidth = hasTitle ? metrics.horizontalAdvance(text()) : 0;
    const double gap = hasImage && hasTitle ? 5 : 0;
    const double total = imageSide + gap + titleWidth;
    // Image, gap and title are centred together as one group. E.g. a 16.25 image, a 5 gap and a 60
    // title on a 120-wide button start at 60 − 40.6 = 19.4.
    double x = bounds.center().x() - total / 2;
    if (hasImage) {
        const QRectF box(x, bounds.center().y() - imageSide / 2, imageSide, imageSide);
        // A set image is drawn in its own colours, and the named symbol is then ignored.
        if (!image.isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            painter.drawImage(box, image);
        } else {
            platform::desktop::symbols::paint(painter, symbol, box, tint, symbolWeight);
        }
        x += imageSide + gap;
    }
    if (hasTitle) {
        painter.setPen(qcolor(tint));
        painter.setFont(font());
        // The title is cut to the room left after the image, less a 4-pixel margin, and never to a
        // negative width.
        const QString shown = metrics.elidedText(text(), Qt::ElideRight, std::max(0.0, bounds.right() - x - 4));
        painter.drawText(QRectF(x, bounds.top(), bounds.right() - x, bounds.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         shown);
    }
}

}  // namespace corvane
