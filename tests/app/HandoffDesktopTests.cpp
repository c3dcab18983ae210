// The hand-off's desktop environment on a real (offscreen) Qt application: the image codec, the clipboard's counter
// and formats, the main-thread waits, and a delivery refused when no accessibility bus answers.

#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "CorvaneRecorder/handoff/DesktopHandoff.hpp"
#include "CorvaneRecorder/handoff/DesktopHandoffPlatform.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/ImageCodec.hpp"

namespace corvane::handoff {
namespace {

platform::desktop::Application& application() {
    static int argc = 1;
    static char name[] = "handoff-desktop-tests";
    static char* argv[] = {name, nullptr};
    static platform::desktop::Application app(argc, argv);
    return app;
}

void runLoopUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    check.start(5);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
}

std::string pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");  // another format: the PNG form is made by the codec
    return bytes.toStdString();
}

Environment environment() {
    application();
    return desktopEnvironment({[] { return std::optional<pid_t>{}; }, [](const std::string&) {
                                   return std::vector<pid_t>{};
                               }});
}

TEST(HandoffDesktop, ImageCodecDecodesAndEncodesPngAndRejectsBrokenData) {
    auto env = environment();
    const auto bmp = pngOf(4, 3);
    ASSERT_TRUE(env.images->decodes(bmp));
    const auto png = env.images->png(bmp);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->substr(1, 3), "PNG");
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(QByteArray(png->data(), static_cast<qsizetype>(png->size())), "PNG"));
    EXPECT_EQ(decoded.size(), QSize(4, 3));
    for (const std::string& bad : {std::string(), std::string("not an image"), png->substr(0, 20)}) {
        EXPECT_FALSE(env.images->decodes(bad));
        EXPECT_FALSE(env.images->png(bad).has_value());
    }
}

TEST(HandoffDesktop, ClipboardCountsOwnWritesOnceAndMarksHandoffItemsAsSecret) {
    auto env = environment();
    auto& clipboard = *env.clipboard;
    const auto before = clipboard.changeCount();
    clipboard.clear();
    EXPECT_EQ(clipboard.changeCount(), before + 1);
    EXPECT_TRUE(clipboard.items().empty());

    clipboard.write({DesktopHandoff::item("prompt ✓", plainTextType)});
    EXPECT_EQ(clipboard.changeCount(), before + 2);
    const auto items = clipboard.items();
    ASSERT_EQ(items.size(), 1u);
    std::map<std::string, std::string> formats(items[0].begin(), items[0].end());
    EXPECT_EQ(formats["text/plain"], "prompt ✓");
    EXPECT_EQ(formats["x-kde-passwordManagerHint"], "secret");

    // A saved item written back keeps its formats as they were read.
    clipboard.clear();
    clipboard.write(items);
    EXPECT_EQ(clipboard.items(), items);
    EXPECT_EQ(mimeType(pngType), "image/png");
}

TEST(HandoffDesktop, WaitsRunOnTheMainLoopInOrder) {
    auto env = environment();
    std::vector<int> fired;
    const auto first = std::chrono::steady_clock::now();
    env.scheduler(0.5, [&] { fired.push_back(2); });
    env.scheduler(0.01, [&] { fired.push_back(1); });
    const std::chrono::duration<double> apart = std::chrono::steady_clock::now() - first;
    EXPECT_TRUE(fired.empty()) << "a wait never runs its work at once";
    runLoopUntil([&] { return fired.size() == 2; });
    // The later-made wait is due first, unless the thread stalled for most of the gap between the two calls (a
    // loaded machine); then the order is not known, only that each ran once.
    if (apart.count() < 0.49) {
        EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    } else {
        std::sort(fired.begin(), fired.end());
        EXPECT_EQ(fired, (std::vector<int>{1, 2})) << "the calls were " << apart.count() << " s apart";
    }
}

TEST(HandoffDesktop, WithoutAnAccessibilityBusDeliveryIsRefusedBeforeAnythingHappens) {
    auto env = environment();
    const auto before = env.clipboard->changeCount();
    DesktopHandoff handoff(env);
    std::optional<DesktopHandoff::Outcome> outcome;
    handoff.deliver("claude://claude.ai/new?q=x", "com.anthropic.claudefordesktop", "r1", "p", {pngOf(2, 2)},
                    [&](DesktopHandoff::Outcome o) { outcome = o; });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->failure, DesktopHandoff::Failure::accessibilityRequired);
    EXPECT_EQ(env.clipboard->changeCount(), before);
}

}  // namespace
}  // namespace corvane::handoff
