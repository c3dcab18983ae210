#pragma once
// The meeting worker and the helpers of the meeting run: the worker thread that moves audio windows from a
// capture's two buffers through the speech processor while capture runs and drains them after it stops, the hop
// to the main thread it waits on, and the transcript encoding that refuses numbers JSON cannot carry.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/desktop/RunningApplication.hpp"
#include "Platform/system/ThreadPool.hpp"

namespace corvane {

class AppController;
class Capture;
class MainLoop;
class SpeechProcessor;

/// Runs `work` on the loop's thread and returns once it has run. False when the loop dropped the work unrun (the
/// application went away). Never call it on the loop's own thread.
bool runOnMainAndWait(MainLoop& loop, std::function<void()> work);

/// The words as the "transcript" event carries them. Throws `CorvaneError` (invalid audio) when a time is not a
/// finite number: JSON has no such value, and writing `null` in its place would hand the host a broken word.
nlohmann::json encodeTranscriptWords(const std::vector<TranscriptWord>& words);

/// Shows a meeting state on the controller's overlay (retry and open off); nothing without an overlay.
void showMeetingState(AppController& controller, const std::string& state, const std::optional<std::string>& detail,
                      const std::optional<std::string>& target, bool canToggle);

/// The start-failure path: `capture.start()` failed (or gave up after a stop, a failure or a cancellation while
/// starting). Main thread.
void meetingStartFailed(AppController& controller, const std::shared_ptr<Capture>& capture);

/// Whether `application` is this application: our own process, or a bundle identifier beginning with
/// "app.corvane".
bool isOwnApplication(const platform::desktop::RunningApplication& application, pid_t ownProcess);

/// The worker of one meeting: a thread of its own, never cancelled. It holds the capture, the speech processor and
/// the loop strongly and the controller weakly; every read or write of controller state is a hop to the main
/// thread. It acts only while its capture is still the controller's: a later meeting is not its business.
class MeetingWorker {
public:
    static std::shared_ptr<MeetingWorker> launch(std::weak_ptr<AppController> controller,
                                                 std::shared_ptr<Capture> capture,
                                                 std::shared_ptr<SpeechProcessor> speech,
                                                 std::shared_ptr<MainLoop> loop, double pause);
    ~MeetingWorker();
    MeetingWorker(const MeetingWorker&) = delete;
    MeetingWorker& operator=(const MeetingWorker&) = delete;

    /// True once the thread has finished its last step.
    bool ended() const;

private:
    struct State {
        std::atomic<bool> ended{false};
    };
    MeetingWorker() = default;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::SerialExecutor executor_;
};

}  // namespace corvane
