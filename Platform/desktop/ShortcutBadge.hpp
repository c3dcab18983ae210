#pragma once
// The small badge that shows the start shortcut on a button: a globe with a space-bar glyph, or a short text. It
// never takes mouse events, so clicks reach the button beneath it. Flipped (Qt) coordinates.

#include <string>

#include <QWidget>

#include "Platform/desktop/Geometry.hpp"

class QLabel;

namespace platform::desktop {

class SymbolView;

class ShortcutBadge : public QWidget {
public:
    /// What the badge shows: the globe and space bar, or `text` (the keys as printed on the keyboard, such as
    /// "Ctrl+Alt+M"); `accessibilityLabel` names the shortcut.
    struct Contents {
        bool globe = false;
        std::string text;
        std::string accessibilityLabel;
        friend bool operator==(const Contents&, const Contents&) = default;
    };

    explicit ShortcutBadge(QWidget* parent = nullptr);

    Contents contents;
    Color textColor = Color::white();
    SymbolView* globe = nullptr;
    QLabel* label = nullptr;

    /// Applies `contents` and `textColor` to the globe and the label.
    void updateContents();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace platform::desktop
