#pragma once
// The meeting's phase texts, the groups of phases that operations test, and the activity that keeps the machine
// awake while a meeting is being captured. Phases are plain texts compared exactly (case-sensitive).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::desktop {
class AwakeServices;
namespace power {
class Hold;
}
}

namespace corvane {

namespace phases {
/// "idle", "complete".
bool canStart(const std::string& phase);
/// "starting", "listening".
bool captureLive(const std::string& phase);
/// "starting", "listening", "finishing", "naming", "awaiting-note", "handoff-error".
bool cancellable(const std::string& phase);
/// "listening".
bool screenshotsAllowed(const std::string& phase);
/// "naming".
bool namesSubmittable(const std::string& phase);
/// "starting", "listening", "finishing".
bool liveContextReadable(const std::string& phase);
/// "listening", "starting", "naming", "finishing".
bool reportedCancellable(const std::string& phase);
}  // namespace phases

/// Held exactly while the phase is "starting" or "listening": an idle inhibition (the activity token) and a sleep
/// inhibitor descriptor. Main thread only.
class ListeningActivity {
public:
    /// The activity begun with the session's screen saver; the cookie is absent when the service refused, which
    /// still counts as begun so nothing is retried during the meeting.
    struct Token {
        std::optional<std::uint32_t> cookie;
    };

    explicit ListeningActivity(std::shared_ptr<platform::desktop::AwakeServices> services);
    ~ListeningActivity();
    ListeningActivity(const ListeningActivity&) = delete;
    ListeningActivity& operator=(const ListeningActivity&) = delete;

    /// Begins the activity and the sleep inhibitor on entering a live-capture phase; ends both otherwise.
    void update(const std::string& phase);
    /// Releases both if held.
    void end();

    std::optional<Token> token;
    /// The sleep inhibitor's descriptor; -1 means none is held.
    int systemSleep = -1;

    // ---- power listing: what the process lists while the activity and its assertion are held ----
    /// The activity (user-initiated, idle display sleep disabled), held with `token`.
    std::unique_ptr<platform::desktop::power::Hold> activityHold;
    /// The "PreventSystemSleep" assertion at level 255, held with `token` whether or not logind granted a descriptor.
    std::unique_ptr<platform::desktop::power::Hold> assertionHold;
    // ---- end power listing ----

    static constexpr const char* kReason = "Corvane is listening to a meeting";

private:
    std::shared_ptr<platform::desktop::AwakeServices> services_;
};

}  // namespace corvane
