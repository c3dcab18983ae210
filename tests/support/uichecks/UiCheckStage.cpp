/*
 * Builds one stage for the interface checks: a temporary root with a `logs` folder, and an Overlay
 * wired to the harness's settings, pointer, scheduler and the system clock, seeded with one
 * project. The show methods put that overlay into fixed example states and lay it out once at the
 * end. The destructor drops the overlay before it deletes the folder. decodesAsPng tells whether a
 * written snapshot reads back as a non-empty PNG.
 */
#include "tests/support/uichecks/UiCheckStage.hpp"

#include <QImageReader>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/system/Files.hpp"

namespace corvane::testing {

UiCheckStage::UiCheckStage() {
    // The logs folder sits inside the temporary root, so removing the root in the destructor also
    // clears every snapshot.
    root = platform::fs::makeTemporaryDirectory("ui-checks");
    logs = root / "logs";
    std::filesystem::create_directories(logs);
    OverlayEnvironment env;
    // The overlay keeps a pointer to the harness settings, so the harness must outlive the overlay
    // it owns.
    env.defaults = &harness.settings;
    env.launch = LaunchOptions{false, true, false};
    env.uptime = platform::systemClockPtr();
    env.reduceMotion = [] { return false; };
    // The pointer is read on each call, so a check can move harness.pointer after construction and
    // the overlay sees the new position.
    env.pointerLocation = [this] { return harness.pointer; };
    env.schedule = harness.scheduler.scheduler();
    env.bundleVersion = [] { return std::optional<std::string>("1.4.2"); };
    harness.overlay = std::make_unique<Overlay>(std::move(env));
    // This is a non-owning alias, valid only while harness.overlay holds the object.
    overlay = harness.overlay.get();
    overlay->setProjects({nlohmann::json{{"id", "project-1"}, {"name", "Example project"}, {"terms", 12}}});
}

UiCheckStage::~UiCheckStage() {
    // The overlay goes first, while the root and its logs folder still exist.
    harness.overlay.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void UiCheckStage::showListeningExample() {
    overlay->update("Listening", std::string("Microphone active • Application audio connected"),
                    std::string("Synthetic meeting app"), true, false, false);
    // 3872 s = 3600 + 4 × 60 + 32, the 01:04:32 the example shows.
    overlay->tick(3872);
    overlay->setCancelAllowed(true);
    OverlayStage(*overlay).setOptionsVisible(false);
    // Layout runs after every state change, so the geometry reflects all of them.
    overlay->layout(true);
}

void UiCheckStage::showReadyWithSettingsOpen() {
    overlay->setCancelAllowed(false);
    overlay->update("Ready", std::nullopt, std::nullopt, true, false, false);
    overlay->tick(3872);
    OverlayStage(*overlay).setOptionsVisible(true);
    OverlayStage(*overlay).setCompact(false);
    overlay->layout(true);
}

void UiCheckStage::giveExampleRecaps() {
    overlay->setRecaps({nlohmann::json{{"id", "a"}, {"client", "T3 Code"}, {"status", "Ready"}, {"artifact", "a.md"}},
                        nlohmann::json{{"id", "b"}, {"client", "Claude Desktop"}, {"status", "Writing recap"}},
                        nlohmann::json{{"id", "c"}, {"client", "ChatGPT"}, {"status", "Failed"}, {"canRetry", true}}});
}

bool decodesAsPng(const std::filesystem::path& path) {
    QImageReader reader(QString::fromStdString(path.string()), "png");
    const QImage image = reader.read();
    // A failed read gives a null image, and a zero-sized image also counts as failure.
    return !image.isNull() && image.width() > 0 && image.height() > 0;
}

}  // namespace corvane::testing
