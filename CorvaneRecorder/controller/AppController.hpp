#pragma once
// The meeting controller: the application delegate, living for the whole process and touched only on the main
// thread. Its fields are the controller's whole state; the features of the application that use a field own what is
// done with it. The phase alone is private: only `setPhase` changes it, so its change handler always runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/host/MainLoop.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/KeyListener.hpp"
#include "Platform/desktop/MainThread.hpp"
#include "Platform/desktop/RunningApplication.hpp"

namespace corvane {

class Alerts;
class Settings;

// Owned by the controller, built by their own areas.
class Overlay;
class SpeechProcessor;
class SetupWizard;
class Capture;
class MainLoop;
class MicrophoneMonitor;
class MeetingWorker;
class MeetingScreenshots;
class DesktopHandoff;
class ListeningActivity;
class ShortcutTap;
class ShortcutTapSource;
namespace host {
class Command;
}
}  // namespace corvane
namespace platform::desktop {
class ApplicationAudioSource;
}
namespace corvane {

/// "Standard · Parakeet v3" or "Frontier · Canary v2".
std::string transcriptionModeDisplayName(TranscriptionMode mode);

/// The phases in which quitting asks only when the host reports pending recaps.
bool quitsWithoutAskingIn(Phase phase);
/// Whether quitting must ask the user first, given the phase and the host's count of pending recaps.
bool quitNeedsConfirmation(Phase phase, std::int64_t pendingRecapCount);

class AppController : public platform::desktop::ApplicationDelegate,
                      public std::enable_shared_from_this<AppController> {
public:
    /// Sets every field to its initial value; the start shortcut is read from `settings`.
    AppController(std::shared_ptr<Alerts> alerts, Settings& settings);
    ~AppController() override;

    void applicationDidFinishLaunching() override;
    TerminateReply applicationShouldTerminate() override;

    /// One host command, on the main thread.
    void command(const nlohmann::json& command);

    // Launch wiring, host commands, control actions and mode switching (AppControllerLaunch.cpp,
    // AppControllerCommands.cpp, AppControllerMode.cpp).
    /// What these reach outside the controller. Absent members take the application's: the system clock as uptime
    /// and as host clock (the capture's), the X11 desktop's applications, a thread of its own per background job and
    /// the standard settings. Continuations come back through `meetingLoop`.
    struct Surroundings {
        std::shared_ptr<const platform::Clock> uptime;
        std::shared_ptr<const platform::Clock> hostClock;
        /// Running applications, for a "start" that names one by bundle identifier. Default: the X11 desktop's
        /// applications followed by those playing audio (`audioApplications`).
        std::function<std::vector<platform::desktop::RunningApplication>()> runningApplications;
        /// The applications playing audio, asked at launch and then every 2 s by the tick. Default: the sound server.
        std::shared_ptr<platform::desktop::ApplicationAudioSource> audioSource;
        /// Runs blocking work (model loads) off the main thread.
        std::function<void(std::function<void()>)> background;
        Settings* defaults = nullptr;
    };
    Surroundings surroundings;

    /// The overlay's callbacks, each holding the controller weakly.
    void installOverlayCallbacks();
    /// The 0.2 s tick's work on the main thread: elapsed time, buffer failures, the stalled-audio warning and the
    /// four-hour limit.
    void tick();
    /// Loads the standard models (and the saved Frontier mode) off the main thread, then ends in "ready" or
    /// "blocked".
    void prepareModels();
    /// Opens the setup wizard, or brings the open one to the front.
    void showSetup();
    /// One "control" command: exactly one "control-reply" when it carries a text "requestId".
    void handleControl(const nlohmann::json& command);
    /// Switches the transcription mode in the background; only in "idle" or "complete".
    void changeTranscriptionMode(TranscriptionMode mode);
    /// The settings store in use.
    Settings& defaults() const;
    std::shared_ptr<MainLoop> mainLoop() const;
    double uptimeNow() const;
    double hostClockNow() const;
    /// Runs blocking work off the main thread (the surroundings' runner, else a serial executor of its own).
    void runInBackground(std::function<void()> work) const;
    /// Counts the background jobs (model loading, mode switches, meeting workers) still running in this
    /// process; the live application's exit path reads it.
    class BackgroundJob {
    public:
        BackgroundJob();
        ~BackgroundJob();
        BackgroundJob(const BackgroundJob&) = delete;
        BackgroundJob& operator=(const BackgroundJob&) = delete;
        static int running();
    };
    /// Applications with a top-level window on the X11 display, one per process.
    static std::vector<platform::desktop::RunningApplication> desktopApplications();
    /// Asks the sound server for the applications playing audio; the answer lands in `audioApplications`.
    void refreshAudioApplications();
    /// The sound server's last answer (a meeting application need not have a window of its own).
    std::vector<platform::desktop::RunningApplication> audioApplications;
    double lastApplicationsCheck = 0;

    // The meeting: phases, run, cancellation (AppControllerMeeting.cpp).
    /// The only way the phase is assigned: stores it and runs the change handler, also for an unchanged value.
    void setPhase(Phase next);
    Phase phase() const { return phase_; }
    /// Ends the sleep-prevention activity and forgets when listening started.
    void endActivity();

    /// Makes one meeting's capture for a target (none: microphone audio only) and the microphone-only switch.
    using CaptureFactory = std::function<std::shared_ptr<Capture>(
        std::optional<platform::desktop::RunningApplication> target, bool microphoneOnly)>;
    /// Starts a meeting in "idle" or "complete", stops it in "starting" or "listening"; nothing in other phases.
    void toggle(std::optional<platform::desktop::RunningApplication> targetOverride = std::nullopt,
                bool microphoneOnly = false, std::optional<std::string> threadTitle = std::nullopt,
                std::optional<std::string> client = std::nullopt);
    /// The worker's end: the final transcript and the speech processor's warnings; opens naming or returns to idle.
    void finished(std::vector<TranscriptWord> finalWords, std::vector<std::string> extraWarnings);
    /// The naming panel's answer (label to name); only in "naming". Emits "transcript".
    void submit(const std::map<std::string, std::string>& names);
    /// SIGTERM, SIGINT, SIGHUP or SIGQUIT, on the main thread. During a meeting whose transcript has not reached the
    /// host yet ("starting", "listening", "finishing", "naming") the words heard go to the host as the "transcript"
    /// event a stop produces (no naming), then "exit" once, and the process ends with status 0. A meeting that
    /// captures stops and its buffered audio is transcribed first, for at most `signalDrainSeconds`; past that bound
    /// (or on a further signal) the words transcribed so far are sent. Outside a meeting it ends as the host's "quit"
    /// does. A second signal while the first is still being answered ends at once.
    void terminationSignalled();
    /// How long a signal waits for the buffered audio to be transcribed before the transcript is sent without it.
    double signalDrainSeconds = 8.0;
    /// Ends the process once "exit" has been written. Default: the application's exit, or `_Exit(0)` without one.
    std::function<void()> endProcess;
    /// Discards the meeting's audio and words; refused for a meeting started from a chat and outside the
    /// cancellable phases.
    void cancelMeeting();
    /// Clears the meeting, returns to "idle" and emits "cancelled".
    void completeCancellation();
    /// Stops a live capture after an error, keeping the words transcribed so far.
    void failCapture(const std::string& text);
    /// Appends `text` to `warnings` unless an equal text is already there.
    void addWarning(const std::string& text);
    /// The meeting's default target: the frontmost application, or the last external one when we are in front.
    std::optional<platform::desktop::RunningApplication> defaultTarget() const;
    /// Whether `application` is this application: our process, or a bundle id beginning with "app.corvane".
    static bool isOwnApplication(const platform::desktop::RunningApplication& application);

    /// Where meeting work hops to the main thread (captures, worker, callbacks). Default: the application's loop.
    std::shared_ptr<MainLoop> meetingLoop;
    /// Makes the meeting's capture. Default: `Capture::make` with the application's surroundings.
    CaptureFactory makeCapture;
    /// The application in front now, if any. Default (unset): the X11 desktop's frontmost application.
    std::function<std::optional<platform::desktop::RunningApplication>()> frontmostApplication;
    /// The worker's pause between passes, in seconds.
    double workerPause = 0.1;

    /// Starts the reader of standard input, handing each command to the main thread one at a time.
    void startInputReader();

    /// Adds one screenshot of the meeting window to a listening meeting, through the review panel.
    void takeScreenshot();

    // The global meeting shortcut, workspace observers and the quit key (AppControllerShortcut.cpp).
    /// What the shortcut needs of the desktop; tests replace it.
    struct ShortcutPlatform {
        /// Input monitoring (listen-event access) is granted; never prompts.
        std::function<bool()> inputMonitoringGranted;
        /// Makes a disabled listener, or null when that is refused.
        std::function<std::shared_ptr<platform::desktop::KeyListener>(platform::desktop::KeyListener::Handler)>
            makeListener;
        static ShortcutPlatform system();
    };
    ShortcutPlatform shortcutPlatform = ShortcutPlatform::system();
    /// Creates and starts the key listener; `tap` is replaced even when creation fails.
    void installHotkey();
    /// One key press or release with the modifier flag word, on the main thread.
    void handleKeyEvent(int key, bool down, bool repeated, std::uint64_t flags);
    /// Repairs or rebuilds the listener and tells the overlay when the access state changed.
    void refreshShortcutAccess(bool initial);
    /// The listener exists, is valid and is enabled.
    bool shortcutListening() const;
    /// Watches which application comes to the front and whether the system goes to sleep.
    void installWorkspaceObservers();
    /// Ctrl+Q in any window of the application quits through the quit confirmation.
    void installQuitShortcut();
    std::shared_ptr<void> quitShortcut;

    // The controller's fields, in declaration order, with their initial values.
    std::shared_ptr<Overlay> overlay;
    std::shared_ptr<SpeechProcessor> speech;
    std::shared_ptr<SetupWizard> setupWizard;
    std::shared_ptr<Capture> capture;
    std::shared_ptr<MicrophoneMonitor> microphones;  // made with its discovery worker "corvane.microphone-discovery"
    std::shared_ptr<MeetingWorker> worker;
    std::shared_ptr<MeetingScreenshots> screenshots;
    std::shared_ptr<DesktopHandoff> desktopHandoff;
    std::optional<std::int32_t> screenshotTarget;
    std::int64_t screenshotCount = 0;
    double screenshotEpoch = 0;
    bool stopping = false;
    bool discardRequested = false;
    KeypadLatch latch;
    std::shared_ptr<ShortcutTap> tap;
    std::shared_ptr<ShortcutTapSource> tapSource;
    double lastShortcutCheck = 0;
    std::optional<ShortcutAccess> shortcutAccess;
    std::unique_ptr<MainLoop::Timer> timer;  // the 0.2 s tick
    std::vector<TranscriptWord> words;
    std::vector<std::string> warnings;
    std::string targetName;
    std::string projectId;
    std::string shortcutWarning;
    std::optional<std::thread::id> inputTask;
    std::shared_ptr<ListeningActivity> listeningActivity;
    std::shared_ptr<void> sleepObserver;  // an observation that ends when the token is released
    std::optional<double> listeningStarted;
    bool lastCallbackWarning = false;
    std::string sessionId;
    std::vector<TranscriptWord> liveWords;
    std::optional<std::string> linkedTitle;
    std::optional<std::string> desktopClient;
    RecapDestination sessionDestination = RecapDestination::t3;
    bool recapCapacityAvailable = true;
    std::int64_t pendingRecapCount = 0;
    MeetingShortcut shortcut;
    std::optional<platform::desktop::RunningApplication> lastExternalApplication;
    std::shared_ptr<void> activationObserver;

private:
    void phaseChanged();
    // Host commands and control actions (AppControllerCommands.cpp).
    void openDesktop(const nlohmann::json& command);
    void startFromHost(const host::Command& command, const std::function<void(nlohmann::json)>& reply);

    // A setting that cannot be saved is reported to the host each time and, once the models are ready (the user
    // can act), to the user once per run.
    void settingNotSaved(const std::string& key, const std::string& reason);

    Phase phase_ = Phase::loading;
    std::shared_ptr<Alerts> alerts_;
    // The signal path (AppControllerMeetingRun.cpp): the transcript of a meeting ended by a signal, and the end.
    void sendTranscriptOnEnding(const std::vector<TranscriptWord>& heard, std::vector<std::string> notes,
                                bool complete);
    void exitAfterSignal();

    bool launchReady_ = false;
    bool terminationSignalled_ = false;
    bool exitSent_ = false;
    // A signal stopped the meeting and its buffered audio is being transcribed; `finished` sends and ends.
    bool endingOnSignal_ = false;
    std::unique_ptr<MainLoop::Timer> signalDrainTimer_;
    bool settingsNoticeShown_ = false;
};

}  // namespace corvane
