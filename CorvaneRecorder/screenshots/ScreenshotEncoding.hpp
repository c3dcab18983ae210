#pragma once
// Screenshot encoding: a captured image becomes JPEG bytes small enough for one JSON line to the host.

#include <QByteArray>

class QImage;

namespace corvane {

/// Turns an image into JPEG bytes at a quality factor from 0 to 1 (higher: larger and better). Empty bytes mean
/// the encoding failed. The budget loop runs over this interface so tests can script the byte counts.
class JpegEncoder {
public:
    virtual ~JpegEncoder() = default;
    virtual QByteArray encode(const QImage& image, double quality) = 0;
};

/// JPEG through QImageWriter, quality = factor × 100.
class QtJpegEncoder final : public JpegEncoder {
public:
    QByteArray encode(const QImage& image, double quality) override;
};

namespace ScreenshotEncoding {

inline constexpr int longestSide = 1920;
inline constexpr long long byteBudget = 200000;
inline constexpr double qualities[] = {0.75, 0.6, 0.5};
inline constexpr double largestShrink = 0.85;
inline constexpr int smallestSide = 2;

/// JPEG bytes of at most `byteBudget`, longer side at most `longestSide`. Tries every quality before shrinking
/// the image by min(sqrt(budget / smallest) × 0.95, 0.85), so the loop always ends. Throws
/// CorvaneError::unavailable when an encoding or a rescale fails, or when even a 1-pixel image does not fit.
QByteArray encode(const QImage& image, JpegEncoder& encoder);
QByteArray encode(const QImage& image);

/// The image drawn at `scale` (each side max(1, ⌊side × scale⌋)) on an sRGB RGBA premultiplied surface with
/// smooth interpolation. Throws CorvaneError::unavailable when the surface cannot be made.
QImage resized(const QImage& image, double scale);

}  // namespace ScreenshotEncoding
}  // namespace corvane
