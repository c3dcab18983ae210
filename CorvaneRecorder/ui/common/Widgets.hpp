#pragma once
// Small conversions between the recorder's values and Qt's, shared by the interface files.

#include <string>
#include <vector>

#include <QList>
#include <QString>
#include <QWidget>

namespace corvane {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

/// The direct child widgets of `parent`, in creation order.
inline std::vector<QWidget*> subviews(QWidget* parent) {
    const QList<QWidget*> children = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    return {children.begin(), children.end()};
}

}  // namespace corvane
