#pragma once
// The stage of the interface checks: an overlay in the check mode (no animation unless asked, pointer hover
// ignored) over the overlay harness's fixed screen and in-memory settings, but with the real uptime clock, so that
// the checks that spin the main loop let the 1/60 s transition timer run. A fresh temporary `logs` folder takes the
// snapshots. Requires QT_QPA_PLATFORM=offscreen.

#include <filesystem>
#include <string>

#include "tests/support/overlay/OverlayFixture.hpp"

namespace corvane::testing {

class UiCheckStage {
public:
    UiCheckStage();
    ~UiCheckStage();

    /// The listening example the driver shows: "Listening", microphone and application audio active, target
    /// "Synthetic meeting app", clock 01:04:32, cancel allowed, settings closed.
    void showListeningExample();
    /// The Ready example of the settings checks: no meeting, clock 01:04:32, settings open on the General tab.
    void showReadyWithSettingsOpen();
    /// Three example recap rows.
    void giveExampleRecaps();

    OverlayHarness harness;
    Overlay* overlay = nullptr;
    std::filesystem::path root;
    std::filesystem::path logs;
};

/// Whether the file decodes as a PNG image of some size.
bool decodesAsPng(const std::filesystem::path& path);

/// Runs `call` and reports whether it threw CorvaneError::unavailable (false when it returned; other errors pass).
template <typename F>
bool failsUnavailable(F&& call);

}  // namespace corvane::testing

#include "CorvaneRecorder/core/Core.hpp"

template <typename F>
bool corvane::testing::failsUnavailable(F&& call) {
    try {
        call();
    } catch (const CorvaneError& error) {
        return error.kind() == CorvaneError::Kind::unavailable;
    }
    return false;
}
