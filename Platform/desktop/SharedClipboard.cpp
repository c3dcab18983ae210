/*
 * Wraps the CLIPBOARD selection with a counter that write bumps itself and the changed signal
 * bumps only for other clients' changes. The writing flag and ownsClipboard together keep a write
 * made here from being counted twice.
 */
#include "Platform/desktop/SharedClipboard.hpp"

#include <set>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>

namespace platform::desktop {

struct SharedClipboard::Impl {
    std::int64_t counter = 0;
    // Set only for the duration of setMimeData, so a changed signal delivered synchronously inside
    // it is not counted.
    bool writing = false;
    QMetaObject::Connection connection;
};

SharedClipboard::SharedClipboard() : impl_(std::make_unique<Impl>()) {
    if (auto* clipboard = QGuiApplication::clipboard()) {
        Impl* impl = impl_.get();
        // Captures the raw Impl pointer; the destructor disconnects before Impl is freed.
        impl->connection = QObject::connect(clipboard, &QClipboard::changed, [impl, clipboard](QClipboard::Mode mode) {
            // A change while the selection is ours is our own write, already counted.
            if (mode == QClipboard::Clipboard && !impl->writing && !clipboard->ownsClipboard()) ++impl->counter;
        });
    }
}

SharedClipboard::~SharedClipboard() { QObject::disconnect(impl_->connection); }

std::int64_t SharedClipboard::changeCount() const { return impl_->counter; }

std::vector<SharedClipboard::Item> SharedClipboard::items() const {
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return {};
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data) return {};
    Item item;
    for (const QString& format : data->formats()) {
        const QByteArray bytes = data->data(format);
        if (bytes.isNull()) continue;  // unreadable
        item.emplace_back(format.toStdString(), bytes.toStdString());
    }
    // A clipboard whose formats all failed to read reports no item rather than an empty one.
    if (item.empty()) return {};
    return {std::move(item)};
}

void SharedClipboard::clear() { write({}); }

void SharedClipboard::write(const std::vector<Item>& items) {
    auto* data = new QMimeData;
    // Across all items, only the first occurrence of a MIME type is written.
    std::set<std::string> seen;
    for (const auto& item : items)
        for (const auto& [type, bytes] : item)
            if (seen.insert(type).second)
                data->setData(QString::fromStdString(type),
                              QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    impl_->writing = true;
    // setMimeData takes ownership of data; without a clipboard it is freed here.
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setMimeData(data, QClipboard::Clipboard);
    else delete data;
    impl_->writing = false;
    // Counted once per write, even an empty one or one with no clipboard.
    ++impl_->counter;
}

}  // namespace platform::desktop
