#pragma once
// The application's view of the microphones: the devices and the system default (`MicrophoneSnapshot`), the user's
// preferred device (`MicrophonePreference`), the per-meeting memory of failed devices with its back-off
// (`MicrophoneRouting`), and the monitor that publishes a fresh snapshot whenever devices come or go, the default
// changes, and every 2 s in any case (`MicrophoneMonitor`).
//
// Device names and uids are arbitrary text from the sound server: they are shown and compared, never parsed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"
#include "CorvaneRecorder/host/MainLoop.hpp"

namespace corvane {

class Settings;

struct MicrophoneDevice {
    std::uint32_t id = 0;  // the sound server's index; changes when the device is reconnected
    std::string uid;       // persistent across reconnections
    std::string name;      // display name

    friend bool operator==(const MicrophoneDevice&, const MicrophoneDevice&) = default;
};

struct MicrophonePreference;

/// What the sound server reports about one input, before the snapshot's rules are applied.
struct MicrophoneSourceRecord {
    std::uint32_t id = 0;
    std::optional<std::string> uid;
    std::optional<std::string> name;
    bool alive = true;
    bool hasInputStreams = true;
};

struct MicrophoneSnapshot {
    std::vector<MicrophoneDevice> devices;  // live inputs, in the localised standard order of their names
    std::uint32_t defaultID = 0;            // the system default input; 0 when unknown

    /// Reads the sound server's sources. May block (up to its time-out), so it runs only on a hardware worker.
    /// An unreachable server gives the empty snapshot.
    static MicrophoneSnapshot read();
    /// Keeps the records that are alive, have input streams and a uid; a record without a name is "Microphone".
    /// Sorted by name (numbers by value), the record order kept among equal names.
    static MicrophoneSnapshot make(const std::vector<MicrophoneSourceRecord>& records, std::uint32_t defaultID);

    /// The preferred device (matched by uid alone), then the system default unless it is that same device.
    std::vector<MicrophoneDevice> candidates(const MicrophonePreference& preference) const;

    friend bool operator==(const MicrophoneSnapshot&, const MicrophoneSnapshot&) = default;
};

struct MicrophonePreference {
    static constexpr const char* uidKey = "preferredMicrophoneUID";
    static constexpr const char* nameKey = "preferredMicrophoneName";
    static constexpr const char* defaultName = "Preferred microphone";

    std::optional<std::string> uid;  // absent: the system default input
    std::string name = defaultName;  // shown while the device is missing

    static MicrophonePreference load(const Settings& defaults);
    /// With a uid writes both keys; without one removes both.
    void save(Settings& defaults) const;

    friend bool operator==(const MicrophonePreference&, const MicrophonePreference&) = default;
};

struct MicrophoneRouting {
    std::map<std::string, double> retryAfter;  // uid -> system uptime before which the device is not tried
    std::map<std::string, int> failures;       // uid -> consecutive failures, 1...5

    /// Counts a failure and sets the wait: 5, 10, 20, 40, then 60 s for every later one.
    void failed(const MicrophoneDevice& device, double now);
    /// Clears the device's count and wait, so its next failure starts the back-off over at 5 s.
    void forget(const MicrophoneDevice& device);
    /// The snapshot's candidates whose wait is over, in the same order.
    std::vector<MicrophoneDevice> candidates(const MicrophoneSnapshot& snapshot, const MicrophonePreference& preference,
                                             double now) const;
};

/// The audio hardware as the monitor sees it.
class MicrophoneHardware {
public:
    enum class Property { deviceList, defaultInput };

    virtual ~MicrophoneHardware() = default;
    /// Blocking; see `MicrophoneSnapshot::read`.
    virtual MicrophoneSnapshot read() = 0;
    /// Calls `changed` (on any thread) when the property changes, until the token is dropped; null when the
    /// registration failed. Never blocks: the monitor registers on the main thread.
    virtual std::shared_ptr<void> listen(Property property, std::function<void()> changed) = 0;

    /// The sound server.
    static std::shared_ptr<MicrophoneHardware> pulseAudio();
};

class MicrophoneMonitor : public std::enable_shared_from_this<MicrophoneMonitor> {
public:
    static constexpr double pollInterval = 2.0;
    static constexpr double debounce = 0.75;
    static constexpr double readTimeout = 5.0;

    struct Environment {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<MicrophoneHardware> hardware;
        std::shared_ptr<platform::TimerQueue> timeouts;  // the discovery worker's
    };

    /// Not started. Absent environment members take the application's loop, the sound server and the shared timer.
    static std::shared_ptr<MicrophoneMonitor> make(Environment environment = {});
    ~MicrophoneMonitor();

    /// Called on the main thread with each snapshot read; set it before `start`.
    std::function<void(const MicrophoneSnapshot&)> refresh;

    /// Main thread. Registers the two listeners, starts the 2 s poll and polls once; a second call does nothing.
    void start();
    /// Main thread: one poll `debounce` seconds after the last of a burst of calls.
    void scheduleRefresh();
    /// Main thread: reads on the discovery worker unless it is still busy with an earlier read.
    void poll();

    bool started() const { return timer_ != nullptr; }
    int generation() const { return generation_; }
    /// The worker that reads the device list ("corvane.microphone-discovery").
    AudioHardwareWorker& discovery() { return discovery_; }

private:
    explicit MicrophoneMonitor(Environment environment);

    Environment environment_;
    std::vector<std::pair<MicrophoneHardware::Property, std::shared_ptr<void>>> listeners_;
    std::unique_ptr<MainLoop::Timer> timer_;
    std::unique_ptr<MainLoop::Timer> pending_;
    int generation_ = 0;
    AudioHardwareWorker discovery_;
};

}  // namespace corvane
