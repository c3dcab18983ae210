#pragma once
// The desktop layer's colour as Qt's, for the code that paints with Qt.

#include <QColor>

#include "Platform/desktop/Geometry.hpp"

namespace platform::desktop {

inline QColor qcolor(const Color& c) { return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha); }

}  // namespace platform::desktop
