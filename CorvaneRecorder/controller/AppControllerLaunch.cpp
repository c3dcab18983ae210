// The running application's wiring: the start-up sequence, the overlay's callbacks, the 0.2 s tick, the model
// preparation that ends in "ready" or "blocked", and the entry to the setup wizard.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/capture/Microphones.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/core/Storage.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/PermissionStatus.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/ApplicationAudio.hpp"
#include "Platform/desktop/Workspace.hpp"
#include "Platform/desktop/X11Desktop.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/system/ThreadPool.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

namespace {

constexpr const char* frontierFallbackMessage = "Frontier could not load. Standard is active. Retry in Settings > Audio.";
constexpr const char* releasePage = "https://github.com/corvane/corvane/releases";
// Seconds between ticks. The refresh intervals below are compared with uptimeNow differences on
// those ticks, so each check fires on the first tick at or past its interval; with 2.0 s that is
// about every tenth tick.
constexpr double tickInterval = 0.2;
constexpr double shortcutRefreshInterval = 2.0;
constexpr double applicationsRefreshInterval = 2.0;
// Seconds after listening began before the stall check runs. stallCallbackAge is how old, in
// seconds, the last remote audio callback must be to count as a stall.
constexpr double stallAfterListening = 8.0;
constexpr double stallCallbackAge = 15.0;
// Seconds on the host clock since the capture's epoch after which the capture is failed: 14400 s
// is four hours.
constexpr double sessionLimit = 14400.0;

// True under either test switch. The global shortcut is then neither set up at launch nor
// refreshed by the tick, and the permissions page is not refreshed either.
bool shortcutDisabled() {
    const auto& launch = LaunchOptions::current();
    return launch.smokeTest || launch.controlTest;
}

}  // namespace

// An empty list is returned both when there is no X11 desktop and when reading throws, so an empty
// answer does not by itself mean nothing is running.
std::vector<platform::desktop::RunningApplication> AppController::desktopApplications() {
    auto* desktop = platform::desktop::x11::X11Desktop::shared();
    if (desktop == nullptr) return {};
    try {
        return desktop->runningApplications();
    } catch (const std::exception&) {
        return {};  // a window that vanished while it was read: no applications to offer this time
    }
}

namespace {
// The update channel the overlay's picker names: its second entry is the beta channel.
std::string updateChannel(const std::weak_ptr<AppController>& weak) {
    // A controller that is gone, or one without an overlay, falls back to the alpha channel.
    auto controller = weak.lock();
    if (!controller || !controller->overlay) return "alpha";
    return controller->overlay->betaChannelSelected() ? "beta" : "alpha";
}

}  // namespace

// Injected settings win; otherwise the shared standard settings are used, so every read and write
// in this file goes to one store.
Settings& AppController::defaults() const {
    return surroundings.defaults ? *surroundings.defaults : Settings::standard();
}

std::shared_ptr<MainLoop> AppController::mainLoop() const {
    // The application loop is fetched once, on the first call, and kept for the process. A
    // meetingLoop, when set, takes its place for every post and timer made here.
    static const std::shared_ptr<MainLoop> application = MainLoop::application();
    return meetingLoop ? meetingLoop : application;
}

double AppController::uptimeNow() const {
    // The uptime and host clocks can be injected separately; without them both read the system
    // monotonic clock. Uptime drives the refresh and stall checks, and the host clock drives
    // elapsed time and the session limit.
    return surroundings.uptime ? surroundings.uptime->monotonicSeconds() : platform::systemClock().monotonicSeconds();
}

double AppController::hostClockNow() const {
    return surroundings.hostClock ? surroundings.hostClock->monotonicSeconds()
                                  : platform::systemClock().monotonicSeconds();
}

void AppController::settingNotSaved(const std::string& /*key*/, const std::string& reason) {
    // The warning event goes out on every failure. The alert is shown at most once per run, and
    // only once launch is ready and an alerts object exists.
    emit(host::events::warning("settings-not-saved"));
    if (!launchReady_ || settingsNoticeShown_ || !alerts_) return;
    settingsNoticeShown_ = true;
    // Shown after the setter that failed has returned: the overlay or wizard handler is still on the stack.
    mainLoop()->post([alerts = alerts_, reason, folder = platform::paths::configHome() / "corvane"] {
        alerts->show(settingsNotSavedAlert(reason, folder));
    });
}

// Order matters. The settings handlers are set before anything here writes a setting. The overlay
// exists before its callbacks and the microphone refresh need it. Models are prepared last, after
// the speech processor exists.
void AppController::applicationDidFinishLaunching() {
    // Every callback installed here holds only this weak reference, so none of them keeps the
    // controller alive.
    const std::weak_ptr<AppController> weak = weak_from_this();

    // A settings file that was not ours to read is kept beside the new one; the host hears of it.
    defaults().setMovedAsideHandler(
        [](const std::filesystem::path&) { emit(host::events::warning("settings-file-moved-aside")); });
    // A full or read-only settings folder must not end the process: every setter reports and goes on.
    defaults().setSaveFailureHandler([weak](const std::string& key, const std::string& reason) {
        if (auto self = weak.lock()) {
            self->settingNotSaved(key, reason);
        } else {
            // With the controller gone, the host still hears of the failure, but no alert can be
            // shown.
            emit(host::events::warning("settings-not-saved"));
        }
    });

    // 1. The application in front before this one, unless it is this one.
    std::optional<platform::desktop::RunningApplication> front;
    // An injected frontmostApplication hook takes the place of the X11 query.
    if (frontmostApplication) {
        front = frontmostApplication();
    } else if (auto* desktop = platform::desktop::x11::X11Desktop::shared()) {
        try {
            front = desktop->frontmostApplication();
        } catch (const std::exception&) {
            // The active window went away while it was read: nothing is remembered.
        }
    }
    // Only an application other than this one replaces lastExternalApplication; otherwise the
    // earlier value stays.
    if (front && !isOwnApplication(*front)) lastExternalApplication = std::move(front);

    // 2-3. An accessory application whose main window is the overlay.
    if (auto* app = platform::desktop::Application::shared()) app->setAccessory();
    // An overlay or monitor set beforehand is kept; one is made only when the field is empty.
    if (!overlay) overlay = std::make_shared<Overlay>();

    // 4. Microphone snapshots go to the overlay and to a running capture.
    if (!microphones) microphones = MicrophoneMonitor::make();
    // The receiver is assigned before start() is called. A snapshot reaches the capture only while
    // a capture exists.
    microphones->refresh = [weak](const MicrophoneSnapshot& snapshot) {
        auto self = weak.lock();
        if (!self) return;
        if (self->overlay) self->overlay->setMicrophones(snapshot);
        if (self->capture) self->capture->refreshMicrophone(snapshot);
    };
    microphones->start();

    // 5-6.
    overlay->setShortcut(shortcut);
    installOverlayCallbacks();

    // 7-9. The front-application and sleep observers, the global shortcut (never with the test switches) and the
    // application-wide quit key, which goes through the quit confirmation.
    installWorkspaceObservers();
    // true is passed at launch and false from the tick's periodic refresh.
    if (!shortcutDisabled()) refreshShortcutAccess(true);
    installQuitShortcut();

    // 10. The 0.2 s tick.
    timer = mainLoop()->repeating(tickInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });

    // 11-13.
    refreshAudioApplications();
    startInputReader();
    // The processor is created from storageURL only when none was supplied; prepareModels needs
    // it.
    if (!speech) speech = std::make_shared<SpeechProcessor>(storageURL());
    prepareModels();
}

// Each callback that reaches the controller locks a weak reference and does nothing once the
// controller is gone; the ones that only emit host events capture nothing.
void AppController::installOverlayCallbacks() {
    const std::weak_ptr<AppController> weak = weak_from_this();
    auto& o = *overlay;

    o.toggle = [weak] {
        // Toggling from the overlay passes no explicit options.
        if (auto self = weak.lock()) self->toggle(std::nullopt, false, std::nullopt, std::nullopt);
    };
    o.onScreenshot = [weak] {
        if (auto self = weak.lock()) self->takeScreenshot();
    };
    o.onCancel = [weak] {
        if (auto self = weak.lock()) self->cancelMeeting();
    };
    o.onNames = [weak](const std::map<std::string, std::string>& names) {
        if (auto self = weak.lock()) self->submit(names);
    };
    // The phase and overlay change before the host is told to retry, so the overlay already shows
    // the generating state.
    o.onRetry = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->setPhase(Phase::generating);
        if (self->overlay)
            self->overlay->update("Creating recap…", std::string("Retrying the existing T3 task when possible."),
                                  std::nullopt, false, false, false);
        emit(host::events::retry());
    };
    o.onShortcut = [weak](MeetingShortcut chosen) {
        auto self = weak.lock();
        if (!self) return;
        // The key handler reads the choice on every event; the listener itself stays as it is.
        self->shortcut = chosen;
        // The choice is saved under meetingShortcut by its raw value.
        self->defaults().setString("meetingShortcut", std::string(chosen.rawValue()));
    };
    o.onTranscriptionMode = [weak](TranscriptionMode mode) {
        if (auto self = weak.lock()) self->changeTranscriptionMode(mode);
    };
    // Shared by the refresh button and by manage, which gets it as the action that redraws the
    // page after a permission is handled.
    auto refreshPermissions = [weak] {
        auto self = weak.lock();
        if (!self || !self->overlay) return;
        self->overlay->setPermissions(PermissionStatus::current(self->shortcutListening()));
    };
    o.onPermissionsRefresh = refreshPermissions;
    o.onManagePermission = [refreshPermissions](int index) { PermissionStatus::manage(index, refreshPermissions); };
    // The shortcut's page of the desktop's settings; without a settings program the notice says what to open.
    o.onPermissionSettings = [weak] {
        // A value comes back only when the settings must be opened by hand; its text is then shown
        // in the overlay.
        const auto byHand = PermissionStatus::openShortcutSettings();
        auto self = weak.lock();
        if (byHand && self && self->overlay) self->overlay->showOpenByHand(*byHand);
    };
    o.onUpdateCheck = [weak] {
        // Portable runs open the release page instead of asking the host; otherwise the host gets
        // the channel from the overlay's picker.
        if (environmentIsOne("CORVANE_PORTABLE")) {
            platform::desktop::workspace::openURL(releasePage);  // a page that does not open is ignored
            return;
        }
        emit(host::events::updateCheck(updateChannel(weak)));
    };
    o.onUpdateInstall = [weak] { emit(host::events::updateInstall(updateChannel(weak))); };
    o.onLogs = [] { emit(host::events::openLogs()); };
    o.onOpen = [] { emit(host::events::open()); };
    o.onSetup = [weak] {
        if (auto self = weak.lock()) self->showSetup();
    };
    o.onGlossary = [](const std::string& projectId) { emit(host::events::glossary(projectId)); };

    // Without a drawer, no recap callbacks are set. Each drawer action forwards its recap id; a
    // destination change also passes the client, placed first.
    if (RecapDrawer* recaps = o.drawer()) {
        using host::events::RecapAction;
        auto& drawer = *recaps;
        drawer.onOpen = [](const std::string& id) { emit(host::events::recapAction(RecapAction::open, id)); };
        drawer.onFile = [](const std::string& id) { emit(host::events::recapAction(RecapAction::file, id)); };
        drawer.onConnect = [](const std::string& id) { emit(host::events::recapAction(RecapAction::connect, id)); };
        drawer.onRetry = [](const std::string& id) { emit(host::events::recapAction(RecapAction::retry, id)); };
        drawer.onRemove = [](const std::string& id) { emit(host::events::recapAction(RecapAction::remove, id)); };
        drawer.onDestination = [](const std::string& id, const std::string& client) {
            emit(host::events::recapDestination(client, id));
        };
    }
}

// The PulseAudio source is made on first use. Its answer comes to the callback; the list is
// converted there and then posted to the loop, where audioApplications is replaced whole.
void AppController::refreshAudioApplications() {
    if (!surroundings.audioSource) surroundings.audioSource = platform::desktop::ApplicationAudioSource::pulseAudio();
    const std::weak_ptr<AppController> weak = weak_from_this();
    auto loop = mainLoop();
    surroundings.audioSource->shareableApplications(
        [weak, loop](std::vector<platform::desktop::ShareableApplication> shareable, std::exception_ptr error) {
            // On error, audioApplications keeps its previous contents.
            if (error) return;  // keep the last answer; the next refresh asks again
            std::vector<platform::desktop::RunningApplication> applications;
            for (auto& entry : shareable) {
                platform::desktop::RunningApplication application;
                application.processIdentifier = entry.processIdentifier;
                application.bundleIdentifier = std::move(entry.bundleIdentifier);
                // An empty application name leaves localizedName at its default.
                if (!entry.applicationName.empty()) application.localizedName = std::move(entry.applicationName);
                applications.push_back(std::move(application));
            }
            // The loop is taken when the request is made, so the answer goes to that loop even if
            // meetingLoop changes in between.
            loop->post([weak, applications = std::move(applications)]() mutable {
                if (auto self = weak.lock()) self->audioApplications = std::move(applications);
            });
        });
}

// Each tick runs the periodic refreshes first, then the capture checks, which apply only to a live
// capture.
void AppController::tick() {
    const double now = uptimeNow();
    if (now - lastApplicationsCheck >= applicationsRefreshInterval) {
        lastApplicationsCheck = now;
        refreshAudioApplications();
    }
    if (!shortcutDisabled()) {
        if (now - lastShortcutCheck >= shortcutRefreshInterval) {
            lastShortcutCheck = now;
            refreshShortcutAccess(false);
        }
        if (overlay && overlay->permissionsPageShown())
            overlay->setPermissions(PermissionStatus::current(shortcutListening()));
    }

    // Everything below runs only with a capture in the starting or listening phase.
    if (!capture || !phases::captureLive(phase())) return;
    // Held for the whole tick: a failure below may end the meeting and clear the field.
    const auto current = capture;
    // The overlay gets the seconds elapsed since the capture's epoch on the host clock.
    if (overlay) overlay->tick(hostClockNow() - current->epoch());

    // A microphone failure takes precedence; the remote source is checked only when the microphone
    // reports none.
    if (auto failure = current->mic->failure()) {
        failCapture(*failure);
    } else if (auto remoteFailure = current->remote->failure()) {
        failCapture(*remoteFailure);
    }

    // Example: listening began at 100 s, so the check runs from 108 s on. At 110 s, a last
    // callback at 94 s is 16 s old, which is over 15, so the warning fires. std::max turns a
    // callback time later than now into an age of 0. No recorded callback means no warning, and
    // lastCallbackWarning limits it to one.
    if (listeningStarted && now - *listeningStarted > stallAfterListening && phase() == Phase::listening) {
        const auto last = current->remote->lastCallback();
        if (last && std::max(now - *last, 0.0) > stallCallbackAge && !lastCallbackWarning) {
            lastCallbackWarning = true;
            addWarning(
                "Application audio had no callbacks for at least 15 seconds. Silence and a stalled stream cannot be "
                "distinguished; review remote coverage.");
            if (overlay)
                overlay->update("Listening · check remote audio",
                                std::string("No recent application audio callbacks. The microphone is still "
                                            "monitored. Confirm the meeting app is playing audio."),
                                std::nullopt, true, false, false);
        }
    }

    // The session limit uses the host clock, the same clock as the elapsed time shown in the
    // overlay.
    if (hostClockNow() - current->epoch() > sessionLimit)
        failCapture("The four-hour POC session limit was reached. Capture stopped.");
}

namespace {
// Counts live BackgroundJob objects across every controller in the process.
std::atomic<int> backgroundJobs{0};
}  // namespace

AppController::BackgroundJob::BackgroundJob() { backgroundJobs.fetch_add(1); }
AppController::BackgroundJob::~BackgroundJob() { backgroundJobs.fetch_sub(1); }
int AppController::BackgroundJob::running() { return backgroundJobs.load(); }

void AppController::runInBackground(std::function<void()> work) const {
    // The job object lives in the closure's captures, so the count drops when the closure is
    // destroyed, not when work returns; copies of the function share that one job.
    std::function<void()> counted = [job = std::make_shared<BackgroundJob>(), work = std::move(work)] { work(); };
    // An injected executor, when present, runs every job instead.
    if (surroundings.background) {
        surroundings.background(std::move(counted));
        return;
    }
    // An executor per job, let go at once: its thread runs the job, drops it (ending the count) and ends, so a
    // long model load never waits behind another and the caller never waits for it.
    platform::SerialExecutor().post(std::move(counted));
}

// There are two background stages. First, prepare runs; a failure ends in the blocked phase. Then,
// if the saved mode is frontier, a second job switches to it. Both results are handled on the main
// loop, which leads to ready.
void AppController::prepareModels() {
    // The preparation holds the controller and the processor until it has ended.
    auto self = shared_from_this();
    auto processor = speech;
    runInBackground([self, processor] {
        std::exception_ptr failure;
        try {
            processor->prepare(false);
        } catch (...) {
            failure = std::current_exception();
        }
        // Every overlay, phase and settings change is made on the main loop, not on the background
        // thread.
        self->mainLoop()->post([self, processor, failure] {
            if (failure) {
                self->setPhase(Phase::blocked);
                if (self->overlay)
                    self->overlay->update(
                        "Models unavailable",
                        std::string(environmentIsOne("CORVANE_PORTABLE")
                                        ? "The bundled models could not load. Reinstall the complete Corvane app and "
                                          "try again."
                                        : processor->missingModelsAdvice()),
                        std::nullopt, false, false, false);
                emit(host::events::status("models-unavailable"));
                // A smoke test that cannot load models exits with status 1.
                if (LaunchOptions::current().smokeTest) {
                    if (auto* app = platform::desktop::Application::shared()) app->exit(1);
                }
                return;
            }
            // An empty message means no extra note. Example: a shortcutWarning of "A" and a
            // message of "B" give the detail "A B"; if either is empty, the detail is the other
            // alone.
            auto ready = [self, processor](const std::string& message) {
                if (self->overlay)
                    self->overlay->setTranscriptionMode(
                        processor->mode(), false, message.empty() ? std::nullopt : std::optional<std::string>(message));
                self->setPhase(Phase::idle);
                // Only from here on can a settings failure raise the one-time alert.
                self->launchReady_ = true;
                std::string detail = self->shortcutWarning;
                if (!message.empty()) detail += (detail.empty() ? "" : " ") + message;
                if (self->overlay) self->overlay->update("Ready", detail, std::nullopt, true, false, false);
                emit(host::events::ready());
                const auto& launch = LaunchOptions::current();
                // The wizard opens automatically only in portable runs where setupCompleteV01 is
                // unset and neither test switch is on.
                if (environmentIsOne("CORVANE_PORTABLE") && !self->defaults().boolean("setupCompleteV01") &&
                    !launch.smokeTest && !launch.controlTest)
                    self->showSetup();
                // A smoke test that reaches ready reports a passing check and then terminates the
                // application.
                if (launch.smokeTest) {
                    host::events::Check check;
                    check.ok = true;
                    check.mode = "smoke-test";
                    emit(host::events::check(check));
                    if (auto* app = platform::desktop::Application::shared()) app->terminate();
                }
            };
            // Only the frontier mode needs the second background stage.
            if (loadTranscriptionMode(self->defaults()) != TranscriptionMode::frontier) {
                ready("");
                return;
            }
            self->runInBackground([self, processor, ready] {
                bool failed = false;
                try {
                    processor->setMode(TranscriptionMode::frontier, false);
                } catch (...) {
                    failed = true;
                }
                self->mainLoop()->post([self, failed, ready] {
                    // On failure, the saved mode goes back to standard, and ready shows the
                    // fallback message.
                    if (failed) self->defaults().setString("transcriptionMode", "standard");
                    ready(failed ? frontierFallbackMessage : "");
                });
            });
        });
    });
}

void AppController::showSetup() {
    // A wizard is built only when none exists and the phase allows a start; an existing one is
    // rendered and shown again whatever the phase.
    if (!setupWizard) {
        if (!phases::canStart(phase())) return;
        const std::weak_ptr<AppController> weak = weak_from_this();
        SetupWizard::Environment environment;
        environment.shortcut = [weak] {
            const auto self = weak.lock();
            // Once the controller is gone, the wizard sees fnSpace.
            return self ? self->shortcut : MeetingShortcut(MeetingShortcut::fnSpace);
        };
        setupWizard = std::make_shared<SetupWizard>(std::move(environment));
        setupWizard->onConnect = [](const std::string& client) { emit(host::events::setupIntegration(client)); };
        setupWizard->onFinish = [weak](bool completed, const std::string& client) {
            auto self = weak.lock();
            if (!self) return;
            // Only a completed run marks setup done. A client that names a destination is applied
            // either way, both to the overlay and to the saved recapDestination.
            if (completed) self->defaults().setBoolean("setupCompleteV01", true);
            if (const auto destination = RecapDestination::fromRawValue(client)) {
                if (self->overlay) self->overlay->selectDestination(*destination);
                self->defaults().setString("recapDestination", std::string(destination->rawValue()));
            }
            // The wizard may still be on the stack that called this; it goes once that has returned.
            auto finishedWizard = std::move(self->setupWizard);
            self->mainLoop()->post([finishedWizard] {});
        };
    }
    setupWizard->render();
    setupWizard->show();
}


}  // namespace corvane
