#pragma once
// Doubles of the interface test's checks and snapshot writers. Each call is recorded with the overlay's state at
// that moment; the snapshot writers first check the title and the elapsed time like the real ones, then save a PNG
// of the view with QWidget::grab (throwing when it cannot be written, e.g. without the logs folder).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRecorder/checks/UiTest.hpp"

namespace corvane::testing {

/// One recorded call, or one event the test wrote ("event <json>").
struct UiCall {
    std::string name;     // the operation, e.g. "checkCollapseGeometry", or "snapshot"
    std::string file;     // snapshot file name (no folder), when the call wrote one
    bool naming = false;  // a snapshot of the speaker-naming panel
    std::string state;    // the overlay's state line
    std::string elapsed;  // the overlay's elapsed-time label
    bool compact = false;
    bool optionsVisible = false;
    bool dark = false;
    bool projectLocked = false;
    bool allowsCancel = false;
    bool namePanelVisible = false;
    std::size_t recapRows = 0;
};

class RecordingUiOperations {
public:
    /// The operations (a test may replace any of them afterwards).
    UiTestOperations operations();
    /// Every call and event in order.
    std::vector<UiCall> calls;
    /// Runs before the named operation is recorded (to make it throw or change the overlay); by operation name.
    std::function<void(const std::string& name, Overlay* overlay)> before;

    /// An `emit` that records the event among the calls.
    std::function<void(const nlohmann::json&)> emitter();
    /// The names in order (snapshots as "snapshot <file>", events as "event <compact json>").
    std::vector<std::string> names() const;

private:
    void record(const std::string& name, Overlay* overlay, const std::filesystem::path& file = {},
                bool naming = false);

    Overlay* overlay_ = nullptr;  // the last overlay seen; the drawer, wizard and screenshot calls report its state
};

}  // namespace corvane::testing
