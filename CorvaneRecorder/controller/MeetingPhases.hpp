#pragma once
// The meeting's phases, the groups of phases that operations test, and the activity that keeps the machine awake
// while a meeting is being captured. A phase's text is its name on the host pipe.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {
class AwakeServices;
namespace power {
class Hold;
}
}

namespace corvane {

/// The meeting's phase, held by the controller and changed only through `AppController::setPhase`.
enum class Phase {
    loading,
    blocked,
    idle,
    starting,
    listening,
    finishing,
    naming,
    generating,
    awaitingNote,
    cancelling,
    handoffError,
    complete,
    updating,
};

/// The phase's text: "loading", "awaiting-note", "handoff-error" and so on.
std::string_view phaseText(Phase phase);
/// The phase of exactly this text (case-sensitive); none for any other text.
std::optional<Phase> phaseNamed(std::string_view text);
std::ostream& operator<<(std::ostream& out, Phase phase);

namespace phases {
/// idle, complete.
bool canStart(Phase phase);
/// starting, listening.
bool captureLive(Phase phase);
/// starting, listening, finishing, naming, awaiting-note, handoff-error.
bool cancellable(Phase phase);
/// listening.
bool screenshotsAllowed(Phase phase);
/// naming.
bool namesSubmittable(Phase phase);
/// starting, listening, finishing.
bool liveContextReadable(Phase phase);
/// listening, starting, naming, finishing.
bool reportedCancellable(Phase phase);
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
    void update(Phase phase);
    /// Releases both if held.
    void end();

    std::optional<Token> token;
    /// The sleep inhibitor's descriptor; -1 means none is held.
    int systemSleep = -1;

    // Power listing: what the process lists while the activity and its assertion are held.
    /// The activity (user-initiated, idle display sleep disabled), held with `token`.
    std::unique_ptr<platform::desktop::power::Hold> activityHold;
    /// The "PreventSystemSleep" assertion at level 255, held with `token` whether or not logind granted a descriptor.
    std::unique_ptr<platform::desktop::power::Hold> assertionHold;

    static constexpr const char* kReason = "Corvane is listening to a meeting";

private:
    std::shared_ptr<platform::desktop::AwakeServices> services_;
};

}  // namespace corvane
