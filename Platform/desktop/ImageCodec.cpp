/*
 * Decodes image bytes with Qt's image reader, which works out the format from the content itself.
 * It can report whether the bytes form an image, or re-encode them as PNG. Undecodable input and
 * failed encoding both give none.
 */
#include "Platform/desktop/ImageCodec.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace platform::desktop::images {

namespace {

QImage decode(const std::string& data) {
    // `fromRawData` wraps `data` without copying, so the string must stay alive and unchanged
    // while the reader uses it.
    QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

}  // namespace

bool decodes(const std::string& data) { return !decode(data).isNull(); }

std::optional<std::string> png(const std::string& data) {
    const QImage image = decode(data);
    if (image.isNull()) return std::nullopt;
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    // Encodes the decoded image into the in-memory buffer; a failed save yields none, not partial
    // bytes.
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return encoded.toStdString();
}

}  // namespace platform::desktop::images
