#pragma once
// The recorder as a host drives it in the controller's process tests: the program with the fixture kernels
// (corvane-recorder-fixtures), a storage root whose models folder holds the synthetic Parakeet and Sortformer sets,
// a settings folder of the test's own, and helpers that send commands and control requests and read the events.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/system/Files.hpp"
#include "tests/host/HostHarness.hpp"

namespace corvane::testsupport {

struct ControlledLaunch {
    std::vector<std::string> arguments{"--control-test"};
    bool models = true;  // write the synthetic models into the storage root
    /// The settings file's contents before launch (a JSON object), when given.
    std::optional<std::string> settings;
    std::map<std::string, std::optional<std::string>> environment;
    /// The recorder cannot write a byte to any file, as on a full disk (a file size limit of 0 with SIGXFSZ
    /// ignored, so writes fail with EFBIG; unlike permissions, this holds for root too).
    bool diskFull = false;
    /// The storage root is the settings folder ($XDG_CONFIG_HOME/corvane), as a user's CORVANE_STORAGE may make it.
    bool storageIsSettingsFolder = false;
    /// Called with the settings file's path just before the recorder starts.
    std::function<void(const std::filesystem::path& settingsFile)> beforeStart;
};

class ControlledRecorder {
public:
    /// The fixture recorder, built next to the tests (CORVANE_RECORDER_FIXTURES) or taken from $CORVANE_RECORDER.
    explicit ControlledRecorder(ControlledLaunch launch = {});
    ~ControlledRecorder();

    host::RecorderProcess& process() { return *process_; }
    const std::filesystem::path& settingsFile() const { return settingsFile_; }
    /// The settings file parsed; an empty object when it does not exist.
    nlohmann::json settings() const;

    void send(const nlohmann::json& command);
    /// The next event that `match` accepts; every event read on the way is kept in `events`. None when output
    /// ended or none came within `timeout`.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::optional<nlohmann::json> waitForEvent(const std::string& name,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// Sends a "control" request with a fresh request id and the extra keys; returns its reply's "result" (a null
    /// value when no reply came).
    nlohmann::json control(const std::string& action, const nlohmann::json& extra);
    nlohmann::json control(const std::string& action);
    /// The events written between now and the reply to a "status" request sent now (the reply not included): what
    /// the commands sent before it wrote, since the recorder handles commands in order.
    std::vector<nlohmann::json> eventsBeforeBarrier();

    /// The last event named `name` read so far (by any wait), or none.
    std::optional<nlohmann::json> seen(const std::string& name) const;
    /// The names of the events read so far, for failure messages.
    std::string eventNames() const;

    /// Every event read so far, in order.
    std::vector<nlohmann::json> events;

private:
    platform::fs::TemporaryDirectory storage_{"corvane-controller"};
    platform::fs::TemporaryDirectory config_{"corvane-controller-config"};
    std::filesystem::path settingsFile_;
    std::unique_ptr<host::RecorderProcess> process_;
    int nextRequest_ = 1;
};

}  // namespace corvane::testsupport
