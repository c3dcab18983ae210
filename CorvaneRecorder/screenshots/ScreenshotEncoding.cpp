/*
 * Turns a captured image into JPEG bytes that fit `byteBudget`. `encode` first scales the image
 * down to `longestSide`, then tries each entry of `qualities` in order. If none fits, it shrinks
 * the image based on the smallest output seen and repeats, throwing once the image is already
 * below `smallestSide`. `resized` draws into a transparent sRGB surface, and `QtJpegEncoder`
 * flattens the result onto white.
 */
#include "CorvaneRecorder/screenshots/ScreenshotEncoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include "CorvaneRecorder/core/Core.hpp"

namespace corvane {

QByteArray QtJpegEncoder::encode(const QImage& image, double quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) return {};
    QImageWriter writer(&buffer, "jpeg");
    // Quality is clamped to 0–1, then mapped to Qt's 0–100 scale: 0.853 gives 85, and 1.7 gives
    // 100.
    writer.setQuality(static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100)));
    // JPEG has no alpha: flatten onto white so transparent areas do not turn black.
    QImage opaque(image.size(), QImage::Format_RGB32);
    opaque.setColorSpace(QColorSpace(QColorSpace::SRgb));
    opaque.fill(Qt::white);
    {
        // The painter is scoped so that drawing finishes before the writer reads the image.
        QPainter painter(&opaque);
        painter.drawImage(0, 0, image);
    }
    if (!writer.write(opaque)) return {};
    return bytes;
}

namespace ScreenshotEncoding {

QImage resized(const QImage& image, double scale) {
    // `!(scale > 0)` also rejects NaN, which a plain `scale <= 0` test would let through.
    if (image.isNull() || !(scale > 0) || !std::isfinite(scale))
        throw CorvaneError::unavailable("screenshot rescale: no image or no scale");
    // Floor with a minimum of 1: width 3 at scale 0.2 gives floor(0.6) = 0, which becomes 1, so
    // the surface is never zero-sized.
    const int width = std::max(1, static_cast<int>(std::floor(image.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::floor(image.height() * scale)));
    QImage surface(width, height, QImage::Format_RGBA8888_Premultiplied);
    if (surface.isNull()) throw CorvaneError::unavailable("screenshot rescale: no drawing surface");
    surface.setColorSpace(QColorSpace(QColorSpace::SRgb));
    surface.fill(Qt::transparent);
    {
        QPainter painter(&surface);
        if (!painter.isActive()) throw CorvaneError::unavailable("screenshot rescale: cannot draw");
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.drawImage(QRectF(0, 0, width, height), image);
    }
    return surface;
}

QByteArray encode(const QImage& image, JpegEncoder& encoder) {
    if (image.isNull()) throw CorvaneError::unavailable("screenshot encoding: no image");
    const int longest = std::max(image.width(), image.height());
    QImage working = longest <= longestSide ? image : resized(image, double(longestSide) / longest);
    for (;;) {
        long long smallest = std::numeric_limits<long long>::max();
        for (double quality : qualities) {
            QByteArray bytes = encoder.encode(working, quality);
            if (bytes.isEmpty()) throw CorvaneError::unavailable("screenshot encoding: JPEG encoding failed");
            // The first quality in list order that fits wins.
            if (bytes.size() <= byteBudget) return bytes;
            smallest = std::min<long long>(smallest, bytes.size());
        }
        // This is checked only after every quality failed at the current size, which ends the loop
        // instead of shrinking forever.
        if (std::max(working.width(), working.height()) < smallestSide)
            throw CorvaneError::unavailable("screenshot encoding: no encoding fits the budget");
        // The scale applies to both sides, so the area shrinks by its square. With a budget of
        // 1,000,000 bytes and a smallest output of 4,000,000, sqrt(0.25) × 0.95 gives 0.475, which
        // is then capped by `largestShrink`.
        const double scale = std::min(std::sqrt(double(byteBudget) / double(smallest)) * 0.95, largestShrink);
        working = resized(working, scale);
    }
}

// Uses the Qt encoder when no other encoder is supplied.
QByteArray encode(const QImage& image) {
    QtJpegEncoder encoder;
    return encode(image, encoder);
}

}  // namespace ScreenshotEncoding
}  // namespace corvane
