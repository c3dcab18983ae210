// The screenshot byte budget: scripted encoders decide the byte counts, so the order of qualities, the budget edge
// and the shrink rule are checked exactly; a real noise image checks the whole loop with the JPEG writer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <QBuffer>
#include <QColorSpace>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/screenshots/ScreenshotEncoding.hpp"

using namespace corvane;

namespace {

// Tests how the screenshot encoder searches for bytes that fit the budget.
// ScreenshotEncoding::encode calls the JpegEncoder it is given, so ScriptedEncoder returns chosen
// byte counts and logs the image size and quality of each call, and each case compares that log
// with the expected attempts. resized is checked for size, format, colour space and content, and
// one test runs the default JPEG encoding on noise. application() creates a single QGuiApplication
// on first use. argc and argv are static because QGuiApplication keeps referring to them for its
// whole life.
QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "screenshot-encoding-tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return app;
}

// One encode call as the scripted encoder saw it: the pixel size of the image and the quality
// asked for.
struct Attempt {
    QSize size;
    double quality;
};

// Answers each attempt with the next scripted byte count (the last one repeats) and records what it was given.
class ScriptedEncoder : public JpegEncoder {
public:
    explicit ScriptedEncoder(std::vector<int> counts) : counts_(std::move(counts)) {}
    QByteArray encode(const QImage& image, double quality) override {
        attempts.push_back({image.size(), quality});
        // attempts already holds this call, so the index is its position, clamped to the last
        // count. With {200001, 150000} the calls get 200001, then 150000, then 150000 again. The
        // script needs at least one count.
        const int count = counts_[std::min(attempts.size() - 1, counts_.size() - 1)];
        // encode looks only at the length, so the bytes are filler.
        return QByteArray(count, 'x');
    }
    std::vector<Attempt> attempts;

private:
    std::vector<int> counts_;
};

// A flat grey image in the premultiplied RGBA format that resized also produces. Its pixels do not
// matter, because the scripted encoder never reads them.
QImage filled(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::gray);
    return image;
}

}  // namespace

TEST(ScreenshotEncoding, BudgetQualitiesAndShrinkRule) {
    struct Case {
        const char* name;
        QSize input;
        std::vector<int> counts;
        int returnedSize;
        std::vector<Attempt> attempts;
    };
    // Each pass tries qualities 0.75, 0.6 and 0.5 and stops at the first result of at most 200000
    // bytes. When none fits, each side is scaled by sqrt(budget / smallest) × 0.95, capped at
    // 0.85, and a new pass starts. Images are first brought to a longest side of 1920: 2560 × 1600
    // × 0.75 gives 1920 × 1200, and 1000 × 3840 × 0.5 gives 500 × 1920.
    const std::vector<Case> cases = {
        {"exactly the budget is accepted", {1000, 500}, {200000}, 200000, {{{1000, 500}, 0.75}}},
        {"one byte over tries the next quality", {1000, 500}, {200001, 150000}, 150000,
         {{{1000, 500}, 0.75}, {{1000, 500}, 0.6}}},
        // sqrt(200000 / 320000) × 0.95 = 0.7510: 1000 × 500 becomes 751 × 375.
        {"smallest 320000 scales by 0.751", {1000, 500}, {400000, 350000, 320000, 1000}, 1000,
         {{{1000, 500}, 0.75}, {{1000, 500}, 0.6}, {{1000, 500}, 0.5}, {{751, 375}, 0.75}}},
        // sqrt(200000 / 210000) × 0.95 = 0.927, capped at 0.85; the smallest of the pass decides, not the last.
        {"slightly over the budget is capped at 0.85", {1000, 500}, {210000, 900000, 900000, 5}, 5,
         {{{1000, 500}, 0.75}, {{1000, 500}, 0.6}, {{1000, 500}, 0.5}, {{850, 425}, 0.75}}},
        {"1920 is kept as it is", {1920, 1080}, {10}, 10, {{{1920, 1080}, 0.75}}},
        {"2560 x 1600 is first scaled to 1920 x 1200", {2560, 1600}, {10}, 10, {{{1920, 1200}, 0.75}}},
        {"portrait images scale by their height", {1000, 3840}, {10}, 10, {{{500, 1920}, 0.75}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncoder encoder(c.counts);
        const QByteArray bytes = ScreenshotEncoding::encode(filled(c.input.width(), c.input.height()), encoder);
        EXPECT_EQ(bytes.size(), c.returnedSize);
        // This is an ASSERT so that a wrong attempt count stops the test rather than letting the
        // loop index past the recorded attempts.
        ASSERT_EQ(encoder.attempts.size(), c.attempts.size());
        for (size_t i = 0; i < c.attempts.size(); ++i) {
            EXPECT_EQ(encoder.attempts[i].size, c.attempts[i].size) << "attempt " << i;
            // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so a computed quality
            // still matches the literal.
            EXPECT_DOUBLE_EQ(encoder.attempts[i].quality, c.attempts[i].quality) << "attempt " << i;
        }
    }
}

TEST(ScreenshotEncoding, PassesCompoundUntilTheImageIsTooSmallThenFail) {
    // Every attempt returns 1000000 bytes, so no quality ever fits and each pass scales the image
    // down again.
    ScriptedEncoder encoder({1000000});
    EXPECT_THROW(ScreenshotEncoding::encode(filled(64, 40), encoder), CorvaneError);
    // Every pass shrinks (at most 0.85 of the previous side) and the last pass ran on a 1-pixel image.
    ASSERT_GE(encoder.attempts.size(), 6u);
    // A failed pass is expected to try all three qualities, so the attempt count is a multiple of
    // three.
    EXPECT_EQ(encoder.attempts.size() % 3, 0u);
    // Attempts 0, 3, 6, … are the first of each pass, and their widths must fall strictly.
    for (size_t i = 3; i < encoder.attempts.size(); i += 3)
        EXPECT_LT(encoder.attempts[i].size.width(), encoder.attempts[i - 3].size.width());
    EXPECT_EQ(encoder.attempts.back().size, QSize(1, 1));

    // One byte over the budget on a 1 × 1 image: the single pass fails, and the error must be of
    // kind unavailable.
    ScriptedEncoder onePixel({200001});
    try {
        ScreenshotEncoding::encode(filled(1, 1), onePixel);
        FAIL() << "a 1-pixel image that does not fit must fail";
    } catch (const CorvaneError& error) {
        EXPECT_EQ(error.kind(), CorvaneError::Kind::unavailable);
    }
    EXPECT_EQ(onePixel.attempts.size(), 3u);  // one pass, no rescale below 2 pixels

    // A zero-length result ends the encoding as a failure, although 0 bytes is under the budget.
    ScriptedEncoder failing({0});
    EXPECT_THROW(ScreenshotEncoding::encode(filled(10, 10), failing), CorvaneError);
    EXPECT_EQ(failing.attempts.size(), 1u);  // no bytes ends it at once

    ScriptedEncoder unused({10});
    EXPECT_THROW(ScreenshotEncoding::encode(QImage(), unused), CorvaneError);
}

TEST(ScreenshotEncoding, ResizedKeepsContentAndNeverLosesASide) {
    application();
    QImage halves(100, 40, QImage::Format_RGB32);
    halves.fill(Qt::red);
    for (int y = 0; y < 40; ++y)
        for (int x = 50; x < 100; ++x) halves.setPixel(x, y, qRgb(0, 0, 255));
    // Left half red, right half blue. At half scale the seam moves to x = 25, so x = 5 and x = 45
    // sample each colour away from any blending at the edge.
    const QImage half = ScreenshotEncoding::resized(halves, 0.5);
    EXPECT_EQ(half.size(), QSize(50, 20));
    EXPECT_EQ(half.format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(half.colorSpace(), QColorSpace(QColorSpace::SRgb));
    EXPECT_EQ(QColor(half.pixel(5, 10)), QColor(Qt::red));
    EXPECT_EQ(QColor(half.pixel(45, 10)), QColor(Qt::blue));

    // A side never drops to zero. 100 × 40 × 0.001 is 0.1 × 0.04 and becomes 1 × 1; at 0.02 the
    // height of 0.8 becomes 1 beside a width of 2.
    EXPECT_EQ(ScreenshotEncoding::resized(halves, 0.001).size(), QSize(1, 1));
    EXPECT_EQ(ScreenshotEncoding::resized(halves, 0.02).size(), QSize(2, 1));
    // A zero scale and a null image are refused instead of yielding an empty picture.
    EXPECT_THROW(ScreenshotEncoding::resized(halves, 0), CorvaneError);
    EXPECT_THROW(ScreenshotEncoding::resized(QImage(), 0.5), CorvaneError);
}

TEST(ScreenshotEncoding, NoiseAtFullDisplaySizeFitsTheBudgetAsJpeg) {
    application();
    QImage noise(2560, 1600, QImage::Format_RGBA8888_Premultiplied);
    // A fixed seed makes the noise, and so the encoded size, the same on every run.
    std::mt19937 random(7);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x) line[x] = random() | 0xff000000u;  // opaque, random colour
    }
    // The overload without an encoder uses the real JPEG writer. Its result must be inside the
    // budget and not empty.
    const QByteArray bytes = ScreenshotEncoding::encode(noise);
    EXPECT_LE(bytes.size(), ScreenshotEncoding::byteBudget);
    EXPECT_GT(bytes.size(), 0);

    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    // QImageReader detects the format from the content, so this checks that the bytes really are
    // JPEG.
    EXPECT_EQ(reader.format(), "jpeg");
    const QImage decoded = reader.read();
    ASSERT_FALSE(decoded.isNull());
    // However many passes ran, the longest side ends at or below longestSide.
    EXPECT_LE(std::max(decoded.width(), decoded.height()), ScreenshotEncoding::longestSide);
    EXPECT_NEAR(double(decoded.width()) / decoded.height(), 1.6, 0.02);  // shape kept
}
