// The meeting run in the controller: start and stop through `toggle`, the capture's callbacks and its start
// task, `finished` and `submit`. Main thread only; the worker lives in MeetingRun.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/controller/MeetingRun.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/host/MainLoop.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/X11Desktop.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Uuid.hpp"

namespace corvane {

namespace {

constexpr const char* syntheticSentence = "This is the controlled test meeting speaking.";

bool reportIsWarning(const std::string& text) {
    return text.rfind("Microphone only", 0) == 0 || text.find("denied") != std::string::npos ||
           text.find("unavailable") != std::string::npos || text.find("may be missing") != std::string::npos;
}

void dismissScreenshotReview(AppController& c) {
    if (c.screenshots) c.screenshots->dismiss();
}

// Hands a capture callback's text to the main thread; there it acts only while that capture is the current one.
std::function<void(const std::string&)> onMain(
    const std::shared_ptr<MainLoop>& loop, std::weak_ptr<AppController> controller, std::weak_ptr<Capture> capture,
    std::function<void(AppController&, const std::string&)> act) {
    return [loop, controller, capture, act](const std::string& text) {
        loop->post([controller, capture, act, text] {
            auto self = controller.lock();
            auto current = capture.lock();
            if (!self || !current || self->capture != current) return;
            act(*self, text);
        });
    };
}

// The application in front on the X11 desktop; none without a display or when it cannot be read.
std::optional<platform::desktop::RunningApplication> desktopFrontmost() {
    auto* desktop = platform::desktop::x11::X11Desktop::shared();
    if (desktop == nullptr) return std::nullopt;
    try {
        return desktop->frontmostApplication();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool hasNameableLabel(const std::vector<TranscriptWord>& words) {
    for (const TranscriptWord& word : words)
        if (word.speaker.rfind("Speaker ", 0) == 0) return true;
    return false;
}

}  // namespace

void showMeetingState(AppController& c, const std::string& state, const std::optional<std::string>& detail,
                      const std::optional<std::string>& target, bool canToggle) {
    if (c.overlay) c.overlay->update(state, detail, target, canToggle, false, false);
}

bool AppController::isOwnApplication(const platform::desktop::RunningApplication& application) {
    return corvane::isOwnApplication(application, ::getpid());
}

std::optional<platform::desktop::RunningApplication> AppController::defaultTarget() const {
    const auto front = frontmostApplication ? frontmostApplication() : desktopFrontmost();
    if (!front) return std::nullopt;
    if (isOwnApplication(*front)) return lastExternalApplication;
    return front;
}

void AppController::toggle(std::optional<platform::desktop::RunningApplication> targetOverride, bool microphoneOnly,
                           std::optional<std::string> threadTitle, std::optional<std::string> client) {
    if (!meetingLoop) meetingLoop = MainLoop::application();

    if (phases::captureLive(phase())) {
        // Stop.
        if (LaunchOptions::current().controlTest) {
            finished(liveWords, {});
            return;
        }
        emit(host::events::captureEnded(sessionId));
        dismissScreenshotReview(*this);
        const bool wasListening = phase() == Phase::listening;
        stopping = true;
        setPhase(Phase::finishing);
        if (capture) {
            capture->mic->seal();
            capture->remote->seal();
            // While starting, the sealed buffers make the start give up; the capture task then ends the meeting.
            if (wasListening) capture->stop();
        }
        showMeetingState(*this, "Transcribing…", "Finishing the last few seconds of speech. Keep the app open.",
                         std::nullopt, false);
        return;
    }
    if (!phases::canStart(phase())) return;

    // Start.
    if (!recapCapacityAvailable) {
        showMeetingState(*this, "Pending recap limit",
                         "Eight recaps still hold unsaved text. Finish a recap in its chat before starting another "
                         "meeting.",
                         std::nullopt, false);
        return;
    }
    std::optional<platform::desktop::RunningApplication> target;
    if (microphoneOnly) {
        targetName = "Microphone only";
    } else {
        target = targetOverride ? targetOverride : defaultTarget();
        targetName = target && target->localizedName && !target->localizedName->empty() ? *target->localizedName
                                                                                        : "Unknown application";
    }
    linkedTitle = threadTitle;

    dismissScreenshotReview(*this);
    if (screenshots) screenshots->windowID.reset();
    screenshotCount = 0;
    screenshotTarget = target ? std::optional<std::int32_t>(target->processIdentifier) : std::nullopt;
    screenshotEpoch = platform::systemClock().monotonicSeconds();

    const auto& destinations = RecapDestination::allCases();
    const std::size_t destinationIndex = overlay ? overlay->selectedDestinationIndex() : 0;
    sessionDestination = destinationIndex < destinations.size() ? destinations[destinationIndex] : RecapDestination::t3;
    if (client) {
        desktopClient = client;
    } else if (!threadTitle && sessionDestination != RecapDestination::t3) {
        desktopClient = std::string(sessionDestination.title());
    } else {
        desktopClient.reset();
    }
    if (overlay) overlay->setDestination(threadTitle, desktopClient);

    sessionId = platform::makeUuidString();
    liveWords.clear();
    emit(host::events::sessionStart(sessionDestination.rawValue(), threadTitle.has_value(), sessionId));

    projectId.clear();
    if (overlay) {
        projectId = overlay->selectedProjectId();
        overlay->lockProject(true);
    }

    words.clear();
    warnings.clear();
    if (speech) speech->reset();
    stopping = false;
    discardRequested = false;

    if (LaunchOptions::current().controlTest) {
        setPhase(Phase::listening);
        TranscriptWord word;
        word.start = 0;
        word.end = 4;
        word.text = syntheticSentence;
        word.speaker = "You";
        word.stream = "mic";
        liveWords = {word};
        showMeetingState(*this, "Synthetic meeting · no capture", std::nullopt, "Controlled test", true);
        return;
    }

    listeningStarted.reset();
    lastCallbackWarning = false;
    auto made = makeCapture ? makeCapture(target, microphoneOnly) : Capture::make(target, microphoneOnly);
    capture = made;
    setPhase(Phase::starting);
    if (overlay) overlay->tick(0);
    showMeetingState(*this, "Starting to listen…", "Waiting for audio permissions if needed.", targetName, true);

    const std::weak_ptr<AppController> weak = weak_from_this();
    const std::weak_ptr<Capture> weakCapture = made;
    made->report = onMain(meetingLoop, weak, weakCapture, [](AppController& c, const std::string& text) {
        if (!phases::captureLive(c.phase())) return;
        if (reportIsWarning(text)) c.warnings.push_back(text);
        showMeetingState(c, c.stopping ? "Transcribing…" : "Listening", text, std::nullopt, !c.stopping);
    });
    made->microphoneStatus = onMain(meetingLoop, weak, weakCapture, [](AppController& c, const std::string& text) {
        if (!phases::captureLive(c.phase()) || c.stopping) return;
        if (c.overlay) c.overlay->setMicrophoneStatus(text);
    });
    made->failed = onMain(meetingLoop, weak, weakCapture,
                          [](AppController& c, const std::string& text) { c.failCapture(text); });

    // The capture task.
    made->start([weak, made](std::exception_ptr error) {
        auto self = weak.lock();
        if (!self) return;
        if (self->capture != made) {
            // A later meeting replaced this one while it was starting: its capture has no further use.
            made->stop();
            return;
        }
        if (error) {
            meetingStartFailed(*self, made);
            return;
        }
        if (self->discardRequested) {
            made->stop([weak, made] {
                auto again = weak.lock();
                if (again && again->capture == made) again->completeCancellation();
            });
            return;
        }
        self->listeningStarted = platform::systemClock().monotonicSeconds();
        self->setPhase(self->stopping ? Phase::finishing : Phase::listening);
        if (!self->stopping) showMeetingState(*self, "Listening", std::nullopt, std::nullopt, true);
        self->worker = MeetingWorker::launch(weak, made, self->speech, self->meetingLoop, self->workerPause);
    });
}

void AppController::finished(std::vector<TranscriptWord> finalWords, std::vector<std::string> extraWarnings) {
    if (discardRequested) {
        completeCancellation();
        if (endingOnSignal_) exitAfterSignal();
        return;
    }
    if (endingOnSignal_) {
        // Ended by a signal: everything buffered is transcribed; the host gets it unnamed, then the process ends.
        emit(host::events::captureEnded(sessionId));
        std::vector<std::string> notes = warnings;
        notes.insert(notes.end(), extraWarnings.begin(), extraWarnings.end());
        sendTranscriptOnEnding(finalWords, std::move(notes), true);
        exitAfterSignal();
        return;
    }
    endActivity();
    emit(host::events::captureEnded(sessionId));
    dismissScreenshotReview(*this);
    capture.reset();
    worker.reset();
    words = std::move(finalWords);
    warnings.insert(warnings.end(), extraWarnings.begin(), extraWarnings.end());
    if (!words.empty() || screenshotCount > 0) {
        setPhase(Phase::naming);
        showMeetingState(*this, "Naming speakers", "Add names in the Name speakers window, or skip.", std::nullopt,
                         false);
        if (overlay) overlay->nameSpeakers(words);
        return;
    }
    setPhase(Phase::idle);
    if (overlay) overlay->lockProject(false);
    showMeetingState(*this, "No speech transcribed",
                     warnings.empty()
                         ? std::string("No recap was created. Bring your meeting app to the front and try again.")
                         : warnings.back(),
                     std::nullopt, true);
}

void AppController::submit(const std::map<std::string, std::string>& names) {
    if (!phases::namesSubmittable(phase())) return;
    setPhase(desktopClient ? Phase::awaitingNote : Phase::generating);
    if (!desktopClient) {
        showMeetingState(*this, "Creating recap…",
                         "Sending the transcript to your existing T3 agent. Provider and T3 histories may retain it.",
                         std::nullopt, false);
    } else if (!linkedTitle) {
        showMeetingState(*this, "Opening recap request…",
                         "Press Send in " + *desktopClient + " to create your recap. Keep Corvane open.", std::nullopt,
                         false);
    } else {
        showMeetingState(*this, "Return to your chat",
                         "Ask " + *desktopClient +
                             " to read the meeting result and create your recap. Keep Corvane open.",
                         std::nullopt, false);
    }

    nlohmann::json encoded;
    try {
        encoded = encodeTranscriptWords(words);
    } catch (const std::exception&) {
        setPhase(Phase::naming);
        showMeetingState(*this, "Transcript handoff failed",
                         "The transcript remains in memory. Try Create recap again.", std::nullopt, false);
        // The panel answers at once when it has no label to ask about, which would come straight back here: open
        // it only when there is a speaker to name. Otherwise the meeting waits in "naming", where cancelling works.
        if (overlay && hasNameableLabel(words)) overlay->nameSpeakers(words);
        return;
    }
    nlohmann::json event = host::events::transcript(targetName, sessionDestination.rawValue(), names, projectId,
                                                    warnings, {});
    event["words"] = std::move(encoded);
    emit(event);
}

void AppController::exitAfterSignal() {
    // Two signals read in one go, or the drain's end racing its time bound, end the process once.
    if (exitSent_) return;
    exitSent_ = true;
    endingOnSignal_ = false;
    signalDrainTimer_.reset();
    endActivity();
    defaults().saveKeptValues();  // as a quit does
    emit(host::events::exit());
    if (endProcess) {
        endProcess();
    } else if (auto* app = platform::desktop::Application::shared()) {
        app->exit(0);
    } else {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

void AppController::sendTranscriptOnEnding(const std::vector<TranscriptWord>& heard, std::vector<std::string> notes,
                                           bool complete) {
    const std::string stopped =
        complete ? "Corvane was ended during the meeting; speakers were not named."
                 : "Corvane was ended during the meeting; speakers were not named and the last seconds of audio may be "
                   "missing.";
    if (std::find(notes.begin(), notes.end(), stopped) == notes.end()) notes.push_back(stopped);
    try {
        nlohmann::json event = host::events::transcript(targetName, sessionDestination.rawValue(), {}, projectId,
                                                        notes, {});
        event["words"] = encodeTranscriptWords(heard);
        emit(event);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: the transcript could not be sent on ending: %s\n", e.what());
    }
}

void AppController::terminationSignalled() {
    if (exitSent_) return;
    if (terminationSignalled_) {
        // The first one is still being answered (a quit question is open, or the buffered audio is being
        // transcribed): the sender insists. What is transcribed by now goes to the host.
        if (endingOnSignal_) sendTranscriptOnEnding(liveWords, warnings, false);
        exitAfterSignal();
        return;
    }
    terminationSignalled_ = true;
    const bool live = phases::liveContextReadable(phase());
    if (!live && !phases::namesSubmittable(phase())) {
        // Asked from the loop, so that this signal counts as answered while the quit question is open: a further
        // signal then ends at once with "exit".
        mainLoop()->post([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (auto* app = platform::desktop::Application::shared()) app->terminate();
            // The quit question was answered "Keep open": a later signal asks again.
            if (!self->exitSent_) self->terminationSignalled_ = false;
        });
        return;
    }
    // A meeting that captures: stop as a stop does and transcribe what is buffered, within the bound; `finished`
    // sends the transcript. Words of audio already transcribed are in `liveWords` if the bound passes first.
    const bool drains = capture && worker && (phase() == Phase::listening || phase() == Phase::finishing);
    if (drains) {
        endingOnSignal_ = true;
        if (phase() == Phase::listening) toggle();
        signalDrainTimer_ = mainLoop()->singleShot(signalDrainSeconds, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->endingOnSignal_) return;
            self->sendTranscriptOnEnding(self->liveWords, self->warnings, false);
            self->exitAfterSignal();
        });
        return;
    }
    // What the host would have got from a stop: the words heard so far (final ones once naming began), unnamed.
    // Once naming began the transcript is whole; before, audio not yet transcribed is lost.
    if (phases::captureLive(phase())) emit(host::events::captureEnded(sessionId));
    sendTranscriptOnEnding(live ? liveWords : words, warnings, /*complete=*/!live);
    exitAfterSignal();
}

}  // namespace corvane
