// The meeting run through the controller: a real speech processor over the synthetic models, captures over
// in-process fakes fed designed audio, and the overlay offscreen. Start, live words, stop, naming, the transcript;
// cancellation in each phase, capture failures, the failed start, and the transcript that cannot be encoded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>

#include <cmath>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/controller/MeetingRun.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "tests/support/meeting/MeetingHarness.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using platform::desktop::RunningApplication;
using testing::MeetingHarness;
using testsupport::SpokenWord;

// Tokens handed to testsupport::speak; the final transcript checked below holds the bare words
// without this shared prefix.
const std::string hello = "\xE2\x96\x81hello", world = "\xE2\x96\x81world", this_ = "\xE2\x96\x81this",
                  go = "\xE2\x96\x81go", saw = "\xE2\x96\x81saw", we = "\xE2\x96\x81we", the = "\xE2\x96\x81the",
                  cat = "\xE2\x96\x81" "cat", sat = "\xE2\x96\x81sat";

// The panel and buttons as launch wiring connects them.
void wire(MeetingHarness& h) {
    // The callbacks hold only a weak reference, so they never keep the controller alive, and a
    // button pressed after it is destroyed does nothing.
    std::weak_ptr<AppController> weak = h.controller;
    h.ui().onNames = [weak](const std::map<std::string, std::string>& names) {
        if (auto c = weak.lock()) c->submit(names);
    };
    h.ui().onCancel = [weak] {
        if (auto c = weak.lock()) c->cancelMeeting();
    };
}

// Uses value() with a default, so an event without an "event" key is simply not counted instead of
// throwing.
std::size_t countNamed(const std::vector<json>& events, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const json& e) { return e.value("event", "") == name; }));
}

std::size_t countCode(const std::vector<std::string>& codes, const std::string& code) {
    return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

// 14 s: a low and a high remote voice early on, the user later on the microphone; one live window each.
struct DesignedMeeting {
    // Remote words lie between 1.04 s and 6.24 s and microphone words between 8.04 s and 9.24 s,
    // so in time order all six remote words come before the three microphone words.
    std::vector<float> remote = testsupport::speak(
        {{hello, 1.04}, {world, 1.6}, {this_, 2.24}, {go, 5.04}, {saw, 5.6}, {we, 6.24}}, 14.0);
    std::vector<float> mic = testsupport::speak({{the, 8.04}, {cat, 8.6}, {sat, 9.24}}, 14.0);
};

// ---- One whole meeting --------------------------------------------------------------------------------------------

TEST(MeetingRun, AMeetingFromStartToTranscriptKeepsLabelsTypedNamesAndWarningOrder) {
    MeetingHarness h;
    wire(h);
    h.c().toggle();
    EXPECT_EQ(h.c().phase(), Phase::starting);
    EXPECT_EQ(h.stateText(), "Starting to listen…");
    EXPECT_EQ(h.c().targetName, "Meet");
    ASSERT_TRUE(h.runUntilPhase(Phase::listening));
    EXPECT_EQ(h.stateText(), "Listening");
    EXPECT_TRUE(probe(h.ui()).projectLocked());
    EXPECT_TRUE(h.c().listeningStarted);

    auto starts = h.eventsNamed("session-start");
    ASSERT_EQ(starts.size(), 1u);
    const std::string session = h.c().sessionId;
    // The session id must be an upper-case hexadecimal 8-4-4-4-12 identifier.
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << session;
    // "linked" is false because this start passed no thread title; the destination is the raw
    // value of the picker's default choice.
    EXPECT_EQ(starts[0], (json{{"event", "session-start"}, {"sessionId", session}, {"linked", false},
                               {"destination", "t3"}}));

    // Warnings in the order they arise: capture reports are kept even when repeated, `addWarning` only once.
    const std::string report = "Application audio stalled; remote speech may be missing.";
    // A capture report reaches the controller's warnings asynchronously, hence the wait.
    h.c().capture->report(report);
    ASSERT_TRUE(h.runUntil([&] { return !h.c().warnings.empty() && h.c().warnings.back() == report; }));
    h.c().addWarning("Second warning");
    h.c().capture->report(report);
    // The repeated capture report is appended again even though its text is already present,
    // giving at least three warnings.
    ASSERT_TRUE(h.runUntil([&] { return h.c().warnings.back() == report && h.c().warnings.size() >= 3; }));
    // This repeat goes through addWarning, which drops a text already present, so the list ends
    // with report, "Second warning", report.
    h.c().addWarning("Second warning");
    // The dropped duplicate leaves the detail showing the last capture report.
    EXPECT_EQ(h.detailText(), report);

    // A window's worth of designed audio through the fake microphone and application stream: live words grow.
    const DesignedMeeting audio;
    h.feed(audio.mic, audio.remote);
    ASSERT_TRUE(h.runUntil([&] {
        bool mic = false, remote = false;
        // Marks the flag for the word's stream; any stream other than "mic" counts as remote.
        for (const auto& w : h.c().liveWords) (w.stream == "mic" ? mic : remote) = true;
        return mic && remote;
    }));
    EXPECT_EQ(h.c().phase(), Phase::listening);

    // Stop: "capture-ended" at once and again with the final transcript, both with the session.
    h.c().toggle();
    EXPECT_EQ(h.c().phase(), Phase::finishing);
    EXPECT_EQ(h.stateText(), "Transcribing…");
    // The first "capture-ended" is sent synchronously by the stop itself, before any drain.
    EXPECT_EQ(h.eventsNamed("capture-ended").size(), 1u);
    ASSERT_TRUE(h.runUntilPhase(Phase::naming));
    const auto ended = h.eventsNamed("capture-ended");
    // The second one follows once the remaining audio has been transcribed.
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& e : ended) EXPECT_EQ(e["sessionId"], session);
    // By the time naming starts, the capture and the worker have both been released.
    EXPECT_FALSE(h.c().capture);
    EXPECT_FALSE(h.c().worker);
    EXPECT_EQ(h.stateText(), "Naming speakers");

    const auto finalWords = h.c().words;
    std::vector<std::string> texts;
    for (const auto& w : finalWords) texts.push_back(w.text);
    // The final words are in time order across both streams: remote 1.04–6.24 s, then microphone
    // 8.04–9.24 s.
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "world", "this", "go", "saw", "we", "the", "cat", "sat"}));
    ASSERT_NE(probe(h.ui()).namePanel(), nullptr);
    // The microphone speaker is "You" and gets no field, so only the two remote labels get one.
    ASSERT_EQ(probe(h.ui()).fields().size(), 2u);  // two remote voices; the microphone is "You"

    // Type names (with stray spaces) and press the primary button.
    std::map<std::string, std::string> typed;
    int n = 0;
    for (auto& [label, field] : probe(h.ui()).fields()) {
        const std::string name = "Person " + std::to_string(++n);
        // The fields are padded, but typed holds the trimmed names, so the equality at the "names"
        // check proves that the controller trims.
        field->setText(QString::fromStdString("  " + name + "  "));
        typed[label] = name;
    }
    // Snapshot taken before submitting; the transcript must carry exactly these warnings in this
    // order.
    const auto warningsAtSubmit = h.c().warnings;
    // named() reaches AppController::submit through the onNames callback set up by wire().
    h.ui().named();
    EXPECT_EQ(h.c().phase(), Phase::generating);
    EXPECT_EQ(h.stateText(), "Creating recap…");

    const auto transcripts = h.eventsNamed("transcript");
    ASSERT_EQ(transcripts.size(), 1u);
    const json& t = transcripts[0];
    EXPECT_EQ(t["names"], json(typed));
    EXPECT_EQ(t["application"], "Meet");
    EXPECT_EQ(t["projectId"], "");
    EXPECT_EQ(t["destination"], "t3");
    // The words are sent unchanged: speakers stay "You" or a label, and the typed names travel
    // only in "names".
    EXPECT_EQ(t["words"], toJson(finalWords));  // the labels stay; names are not applied to the words
    for (const auto& w : t["words"]) EXPECT_TRUE(w["speaker"] == "You" || typed.count(w["speaker"])) << w;
    EXPECT_EQ(t["warnings"], json(warningsAtSubmit));
    // Only the last three are checked, because earlier warnings may also be present (the wait
    // above asked for at least three).
    const std::vector<std::string> tail(warningsAtSubmit.end() - 3, warningsAtSubmit.end());
    EXPECT_EQ(tail, (std::vector<std::string>{report, "Second warning", report}));

    // A second submission (a double click) finds "generating" and sends nothing.
    h.c().submit(typed);
    EXPECT_EQ(countNamed(h.events(), "transcript"), 1u);
    EXPECT_TRUE(h.settle());
}

TEST(MeetingRun, EachPassServesTheMicrophoneBufferFirst) {
    MeetingHarness h;
    // The capture exists from the moment of the start, so its buffers can be filled before the
    // worker's first pass.
    h.c().toggle();
    // Both buffers hold a window before the worker's first pass; the remote words are the earlier ones.
    const DesignedMeeting audio;
    // Both buffers are filled at offset 0 before any pass runs, so the order of the live words
    // shows which buffer a pass reads first.
    h.c().capture->mic->append(audio.mic, 0);
    h.c().capture->remote->append(audio.remote, 0);
    ASSERT_TRUE(h.runUntil([&] { return !h.c().liveWords.empty(); }));
    const auto live = h.c().liveWords;
    std::vector<std::string> streams;
    for (const auto& w : live) streams.push_back(w.stream);
    // The microphone's three words come first even though every remote word is earlier in time.
    EXPECT_EQ(streams, (std::vector<std::string>{"mic", "mic", "mic", "remote", "remote", "remote", "remote", "remote",
                                                 "remote"}));
}

// ---- Start -------------------------------------------------------------------------------------------------------

TEST(MeetingRun, StartChoosesTheTargetAndTheRecapClient) {
    // The meeting application uses the harness's own pid, so the screenshot target can be compared
    // against it.
    const RunningApplication meet{MeetingHarness::meetingPid, "com.example.meet", "Meet"};
    const RunningApplication other{5151, "org.example.call", "Call"};
    struct Case {
        const char* name;
        std::optional<RunningApplication> frontmost;
        std::optional<RunningApplication> lastExternal;
        std::optional<RunningApplication> override;
        bool microphoneOnly;
        std::string targetName;
        std::optional<pid_t> screenshotTarget;
    };
    // The cases cover: a foreign frontmost application is used; when we are frontmost (by pid or
    // bundle) the last external application is used; no frontmost means no target even when a last
    // external one exists; an override beats the frontmost application; microphone-only drops the
    // target; and a target without a name keeps its pid.
    const std::vector<Case> cases = {
        {"another application in front", other, meet, std::nullopt, false, "Call", 5151},
        {"we are in front (our pid)", RunningApplication{::getpid(), "x", "Corvane"}, meet, std::nullopt, false, "Meet",
         MeetingHarness::meetingPid},
        {"we are in front (our bundle)", RunningApplication{99, "app.corvane.recorder", "Corvane"}, meet,
         std::nullopt, false, "Meet", MeetingHarness::meetingPid},
        {"we are in front, nothing else was", RunningApplication{99, "app.corvane", "Corvane"}, std::nullopt,
         std::nullopt, false, "Unknown application", std::nullopt},
        {"nothing in front", std::nullopt, meet, std::nullopt, false, "Unknown application", std::nullopt},
        {"an override wins", other, std::nullopt, meet, false, "Meet", MeetingHarness::meetingPid},
        {"microphone only ignores the override", other, std::nullopt, meet, true, "Microphone only", std::nullopt},
        {"a target without a name", RunningApplication{5151, std::nullopt, std::nullopt}, std::nullopt, std::nullopt,
         false, "Unknown application", 5151},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingHarness h;
        h.frontmost = c.frontmost;
        h.c().lastExternalApplication = c.lastExternal;
        h.c().toggle(c.override, c.microphoneOnly);
        EXPECT_EQ(h.c().targetName, c.targetName);
        EXPECT_EQ(h.c().screenshotTarget, c.screenshotTarget);
        // Exactly one capture is created per start, including microphone-only starts.
        ASSERT_EQ(h.captures.size(), 1u);
        EXPECT_EQ(h.captures[0]->microphoneOnly(), c.microphoneOnly);
        // The capture is given a target exactly when a screenshot target was chosen.
        EXPECT_EQ(h.captures[0]->target().has_value(), c.screenshotTarget.has_value());
        // Each case is cancelled back to idle so that its harness ends cleanly.
        h.c().cancelMeeting();
        EXPECT_TRUE(h.runUntilPhase(Phase::idle));
    }
}

TEST(MeetingRun, DestinationDecidesTheClientAndTheSubmissionPhase) {
    struct Case {
        int destinationIndex;
        std::optional<std::string> threadTitle, client;
        std::optional<std::string> expectedClient;
        Phase submissionPhase;
        std::string submissionState;
    };
    // Index 0 recaps in-app; indexes 1 and 2 pick a desktop client and wait for a note; a thread
    // title with index 1 overrides the picker's client; a thread with an explicit client waits
    // with "Return to your chat".
    const std::vector<Case> cases = {
        {0, std::nullopt, std::nullopt, std::nullopt, Phase::generating, "Creating recap…"},
        {1, std::nullopt, std::nullopt, "Claude Desktop", Phase::awaitingNote, "Opening recap request…"},
        {2, std::nullopt, std::nullopt, "ChatGPT", Phase::awaitingNote, "Opening recap request…"},
        {1, "Weekly sync", std::nullopt, std::nullopt, Phase::generating, "Creating recap…"},
        {0, "Weekly sync", "Claude Desktop", "Claude Desktop", Phase::awaitingNote, "Return to your chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destinationIndex);
        MeetingHarness h;
        wire(h);
        probe(h.ui()).destinationPicker()->setCurrentIndex(c.destinationIndex);
        // The arguments are the override, microphone-only, thread title and client; "linked"
        // follows whether a thread title was given.
        h.c().toggle(std::nullopt, false, c.threadTitle, c.client);
        EXPECT_EQ(h.c().desktopClient, c.expectedClient);
        EXPECT_EQ(h.eventsNamed("session-start").at(0)["linked"], c.threadTitle.has_value());
        ASSERT_TRUE(h.runUntilPhase(Phase::listening));
        h.c().toggle();
        // No speech but one screenshot: naming with an empty word list, answered at once (no label to name).
        h.c().screenshotCount = 1;
        ASSERT_TRUE(h.runUntil([&] { return h.c().phase() != Phase::finishing; }));
        EXPECT_EQ(h.c().phase(), c.submissionPhase);
        EXPECT_EQ(h.stateText(), c.submissionState);
        const auto transcripts = h.eventsNamed("transcript");
        ASSERT_EQ(transcripts.size(), 1u);
        EXPECT_EQ(transcripts[0]["words"], json::array());
        // The transcript's destination is the raw value at the picker's index in
        // RecapDestination::allCases() order.
        EXPECT_EQ(transcripts[0]["destination"],
                  std::string(RecapDestination::allCases()[static_cast<std::size_t>(c.destinationIndex)].rawValue()));
    }
}

TEST(MeetingRun, StartIsRefusedWithoutRecapCapacityAndOutsideTheStartPhases) {
    MeetingHarness h;
    // Without recap capacity the start is refused in idle: there is no capture and no event, only
    // the state text.
    h.c().recapCapacityAvailable = false;
    h.c().toggle();
    EXPECT_EQ(h.c().phase(), Phase::idle);
    EXPECT_EQ(h.stateText(), "Pending recap limit");
    EXPECT_TRUE(h.captures.empty());
    EXPECT_TRUE(h.events().empty());

    h.c().recapCapacityAvailable = true;
    // Forcing each phase with setPhase shows that toggle starts nothing outside the start phases.
    for (Phase phase : {Phase::loading, Phase::blocked, Phase::updating, Phase::generating, Phase::naming}) {
        h.c().setPhase(phase);
        h.c().toggle();
        EXPECT_EQ(h.c().phase(), phase);
    }
    EXPECT_TRUE(h.captures.empty());
    EXPECT_TRUE(h.events().empty());
}

TEST(MeetingRun, AMeetingWithoutSpeechOrScreenshotsReturnsToIdle) {
    MeetingHarness h;
    ASSERT_TRUE(h.startListening());
    h.c().toggle();
    // With no words and no screenshots the meeting skips naming and goes back to idle.
    ASSERT_TRUE(h.runUntilPhase(Phase::idle));
    EXPECT_EQ(h.stateText(), "No speech transcribed");
    EXPECT_FALSE(probe(h.ui()).projectLocked());
    // Both "capture-ended" events are still sent.
    EXPECT_EQ(h.eventsNamed("capture-ended").size(), 2u);
    EXPECT_FALSE(h.c().sessionId.empty());  // kept for the host until the next start
}

// ---- Cancellation ------------------------------------------------------------------------------------------------

TEST(MeetingCancellation, CancelWhileStartingListeningOrFinishingEndsInOneCancelledEvent) {
    enum class When { starting, listening, finishing };
    for (const When when : {When::starting, When::listening, When::finishing}) {
        SCOPED_TRACE(static_cast<int>(when));
        MeetingHarness h;
        const DesignedMeeting audio;
        h.c().toggle();
        // For the later phases audio is fed first, so that dropping a non-empty buffer can be
        // observed.
        if (when != When::starting) {
            ASSERT_TRUE(h.runUntilPhase(Phase::listening));
            h.feed(audio.mic, audio.remote);
            ASSERT_GT(h.c().capture->mic->buffered(), 0);
        }
        if (when == When::finishing) h.c().toggle();
        // Kept because the controller releases its own capture when it cancels.
        auto capture = h.c().capture;
        h.c().cancelMeeting();
        // Cancelling is entered synchronously; idle follows only after the loop runs.
        EXPECT_EQ(h.c().phase(), Phase::cancelling);
        EXPECT_EQ(h.stateText(), "Cancelling meeting…");
        // Every buffered sample is dropped at once.
        EXPECT_EQ(capture->mic->buffered(), 0);
        EXPECT_EQ(capture->remote->buffered(), 0);
        h.c().cancelMeeting();  // a second cancel while cancelling does nothing

        ASSERT_TRUE(h.runUntilPhase(Phase::idle));
        EXPECT_TRUE(h.settle());
        const auto events = h.events();
        EXPECT_EQ(countNamed(events, "cancelled"), 1u);
        // A cancel during starting is not reported as a failed start.
        EXPECT_EQ(countCode(h.diagnosticCodes(), "capture-start-failed"), 0u);
        EXPECT_EQ(h.stateText(), "Meeting cancelled");
        EXPECT_EQ(h.detailText(), "Audio and transcript discarded. No recap was created.");
        EXPECT_TRUE(h.c().liveWords.empty());
        EXPECT_TRUE(h.c().words.empty());
        EXPECT_TRUE(h.c().warnings.empty());
        // Unlike a meeting that ends without speech, a cancel clears the session id.
        EXPECT_TRUE(h.c().sessionId.empty());
        EXPECT_FALSE(h.c().capture);
        EXPECT_FALSE(probe(h.ui()).projectLocked());
        EXPECT_EQ(countNamed(events, "transcript"), 0u);
    }
}

TEST(MeetingCancellation, AfterCaptureItCompletesAtOnceExceptWhileGenerating) {
    struct Case {
        Phase phase;
        bool cancels;
    };
    // Naming, awaitingNote and handoffError cancel straight to idle; generating, complete and idle
    // ignore the cancel.
    for (const Case& c : {Case{Phase::naming, true}, Case{Phase::awaitingNote, true},
                          Case{Phase::handoffError, true}, Case{Phase::generating, false},
                          Case{Phase::complete, false}, Case{Phase::idle, false}}) {
        SCOPED_TRACE(c.phase);
        MeetingHarness h;
        // The words and session are seeded directly, so no capture is involved.
        TranscriptWord word{1, 2, "hello", "Speaker 1", false, "remote", std::nullopt};
        h.c().words = {word};
        h.c().sessionId = "S";
        h.c().setPhase(c.phase);
        // Only in naming is the panel opened, so that the test can check a cancel closes it.
        if (c.phase == Phase::naming) h.ui().nameSpeakers(h.c().words);
        h.c().cancelMeeting();
        EXPECT_EQ(h.c().phase(), c.cancels ? Phase::idle : c.phase);
        EXPECT_EQ(countNamed(h.events(), "cancelled"), c.cancels ? 1u : 0u);
        EXPECT_EQ(h.c().words.empty(), c.cancels);
        // The panel is closed in every case; outside naming it was never opened.
        EXPECT_EQ(probe(h.ui()).namePanel(), nullptr);
    }
}

TEST(MeetingCancellation, AMeetingStartedFromAChatIsNeverCancelled) {
    MeetingHarness h;
    // Passing a thread title makes the meeting linked, which both the controller and the UI treat
    // as not cancellable.
    h.c().toggle(std::nullopt, false, std::string("Weekly sync"));
    ASSERT_TRUE(h.runUntilPhase(Phase::listening));
    h.c().cancelMeeting();
    EXPECT_EQ(h.c().phase(), Phase::listening);
    EXPECT_FALSE(probe(h.ui()).allowsCancel());
    EXPECT_EQ(countNamed(h.events(), "cancelled"), 0u);
}

// ---- Capture failure and the failed start ------------------------------------------------------------------------

TEST(MeetingFailure, TwoFailuresInARowKeepOnlyTheFirstTextAndTheWordsGoOnToNaming) {
    MeetingHarness h;
    wire(h);
    ASSERT_TRUE(h.startListening());
    const DesignedMeeting audio;
    h.feed(audio.mic, audio.remote);
    const std::string limit = "The four-hour POC session limit was reached. Capture stopped.";
    h.c().failCapture(limit);
    // A second failure arrives before the first has been handled further.
    h.c().failCapture("The computer is going to sleep. Capture stopped; review the final transcript for missing speech.");
    // A failure moves to finishing just as a stop does, and seals both buffers so that no more
    // audio is accepted.
    EXPECT_EQ(h.c().phase(), Phase::finishing);
    EXPECT_EQ(h.stateText(), "Capture stopped");
    EXPECT_EQ(h.detailText(), limit);
    EXPECT_TRUE(h.c().capture->mic->sealed());
    EXPECT_TRUE(h.c().capture->remote->sealed());
    EXPECT_EQ(h.c().warnings, std::vector<std::string>{limit});
    EXPECT_EQ(countCode(h.diagnosticCodes(), "capture-stopped-after-error"), 1u);
    // Unlike a stop, a failure sends no "capture-ended" at once; the only one comes after the
    // drain.
    EXPECT_EQ(h.eventsNamed("capture-ended").size(), 0u);

    // The words already buffered are kept: the meeting reaches naming as after a stop.
    ASSERT_TRUE(h.runUntilPhase(Phase::naming));
    // Nine words in total: six remote and three microphone.
    EXPECT_EQ(h.c().words.size(), 9u);
    EXPECT_EQ(h.eventsNamed("capture-ended").size(), 1u);
    EXPECT_EQ(h.c().warnings.front(), limit);
}

TEST(MeetingFailure, ProcessingErrorsStopCaptureAndLeaveWarningsInTheOrderTheyArose) {
    MeetingHarness h;
    // An empty directory gives a processor with no models.
    platform::fs::TemporaryDirectory empty{"corvane-meeting-unprepared"};
    h.c().speech = std::make_shared<SpeechProcessor>(empty.path());  // never prepared: every call fails
    ASSERT_TRUE(h.startListening());
    const DesignedMeeting audio;
    h.feed(audio.mic, audio.remote);
    // The live window fails: capture stops with the words so far; the drain's windows and the final speaker
    // assignment fail too, each with its own diagnostic, and the meeting ends without speech.
    ASSERT_TRUE(h.runUntilPhase(Phase::idle));
    const auto codes = h.diagnosticCodes();
    EXPECT_EQ(countCode(codes, "transcription-failed"), 1u);
    EXPECT_EQ(countCode(codes, "capture-stopped-after-error"), 1u);
    // At least one, because each drained window that fails adds its own code and the number of
    // windows is not fixed.
    EXPECT_GE(countCode(codes, "final-transcription-failed"), 1u);
    EXPECT_EQ(countCode(codes, "speaker-finalization-failed"), 1u);
    const std::vector<std::string> expected{
        "Local transcription failed. Capture stopped; the recap may be incomplete.",
        "Final transcription failed for an audio window; some speech may be missing.",
        "Speaker finalization failed. Unassigned remote speakers remain unknown."};
    const auto& warnings = h.c().warnings;
    ASSERT_GE(warnings.size(), expected.size());
    // The three texts must be the last warnings, in the order their failures happened.
    EXPECT_EQ(std::vector<std::string>(warnings.end() - 3, warnings.end()), expected);
    EXPECT_EQ(h.stateText(), "No speech transcribed");
    // The detail shows the most recent warning.
    EXPECT_EQ(h.detailText(), expected.back());
    // Just one "capture-ended", from the drain; the failure itself sent none.
    EXPECT_EQ(h.eventsNamed("capture-ended").size(), 1u);
}

TEST(MeetingFailure, AFailureWithoutSpeechShowsItsTextWhenNothingWasTranscribed) {
    MeetingHarness h;
    ASSERT_TRUE(h.startListening());
    // The capture's own `failed` callback: handed to the main thread, acting on the current capture.
    h.c().capture->failed(Capture::conversionFailed);
    ASSERT_TRUE(h.runUntilPhase(Phase::idle));
    EXPECT_EQ(h.stateText(), "No speech transcribed");
    EXPECT_EQ(h.detailText(), Capture::conversionFailed);
}

TEST(MeetingFailure, AFailedStartShowsWhyAndAStopWhileStartingShowsStartCancelled) {
    struct Case {
        const char* name;
        std::function<void(MeetingHarness&)> arrange;
        std::function<void(MeetingHarness&)> whileStarting;
        std::string state, detail;
        bool captureEnded;
    };
    // Every case records "capture-start-failed" once and "session-start" once; only a stop while
    // starting also sends "capture-ended".
    const std::vector<Case> cases = {
        {"microphone refused",
         [](MeetingHarness& h) { h.permissions->microphoneGranted = false; },
         [](MeetingHarness&) {},
         "Capture failed",
         "Microphone denied. Check the sound server's input settings (PulseAudio or PipeWire), then try again.",
         false},
        {"no microphone opens",
         [](MeetingHarness& h) { h.microphones->refuseOpens(true); },
         [](MeetingHarness&) {},
         "Capture failed",
         "Microphone unavailable. Check your preferred microphone and the system default.",
         false},
        {"stop while starting",
         [](MeetingHarness&) {},
         [](MeetingHarness& h) { h.c().toggle(); },
         "Start cancelled",
         "No recap was created. Ready for another meeting.",
         true},
        {"failure while starting",
         [](MeetingHarness&) {},
         [](MeetingHarness& h) { h.c().failCapture("The computer is going to sleep. Capture stopped."); },
         "Start cancelled",
         "No recap was created. Ready for another meeting.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingHarness h;
        c.arrange(h);
        h.c().toggle();
        // Runs right after toggle, before the loop turns, so the meeting is still starting.
        c.whileStarting(h);
        ASSERT_TRUE(h.runUntilPhase(Phase::idle));
        EXPECT_EQ(h.stateText(), c.state);
        EXPECT_EQ(h.detailText(), c.detail);
        EXPECT_EQ(countCode(h.diagnosticCodes(), "capture-start-failed"), 1u);
        EXPECT_EQ(h.eventsNamed("capture-ended").size(), c.captureEnded ? 1u : 0u);
        EXPECT_EQ(h.eventsNamed("session-start").size(), 1u);
        EXPECT_FALSE(h.c().capture);
        EXPECT_FALSE(probe(h.ui()).projectLocked());
        EXPECT_FALSE(h.c().worker);
    }
}

TEST(MeetingFailure, ALateCallbackOfAnEarlierMeetingChangesNothing) {
    MeetingHarness h;
    ASSERT_TRUE(h.startListening());
    h.c().toggle();
    ASSERT_TRUE(h.runUntilPhase(Phase::idle));
    // The first meeting's capture, kept so that its callbacks can be fired after the next meeting
    // starts.
    auto earlier = h.captures.at(0);
    ASSERT_TRUE(h.startListening());
    const auto warnings = h.c().warnings;
    // Callbacks from a capture that is no longer current must not touch the second meeting.
    earlier->failed(Capture::conversionFailed);
    earlier->report("Microphone unavailable. Check your preferred microphone and the system default.");
    // Runs every posted task, so any handling of these callbacks happens before the assertions.
    h.loop->drain();
    EXPECT_EQ(h.c().phase(), Phase::listening);
    EXPECT_EQ(h.c().warnings, warnings);
    EXPECT_EQ(countCode(h.diagnosticCodes(), "capture-stopped-after-error"), 0u);
}

TEST(MeetingWarnings, AddWarningKeepsTheFirstOfEqualTextsOnly) {
    MeetingHarness h;
    // Comparison is case-sensitive and keeps the first occurrence of each text: "alpha" stays
    // distinct from "Alpha", and the later repeats of both are dropped.
    for (const char* text : {"Alpha", "alpha", "Alpha", "Beta", "alpha"}) h.c().addWarning(text);
    EXPECT_EQ(h.c().warnings, (std::vector<std::string>{"Alpha", "alpha", "Beta"}));
}

// ---- A transcript that cannot be encoded -------------------------------------------------------------------------

TEST(MeetingHandoff, AWordWithoutAFiniteTimeFailsTheHandoffWithoutRecursion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        TranscriptWord word;
        bool panelReopens;
    };
    const std::vector<Case> cases = {
        // No "Speaker " label: the panel would answer at once and come straight back.
        {"NaN start, no label to name", {nan, 1, "hi", "You", false, "mic", std::nullopt}, false},
        {"infinite end, a label to name", {0, inf, "hi", "Speaker 1", false, "remote", std::nullopt}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingHarness h;
        wire(h);
        // Forces finishing and hands one word to finished() directly, with no capture or worker
        // involved.
        h.c().setPhase(Phase::finishing);
        h.c().finished({c.word}, {});
        // With a label the failed handoff reopens the panel, so the test answers it once more to
        // go on.
        if (c.panelReopens) {
            ASSERT_NE(probe(h.ui()).namePanel(), nullptr);
            h.ui().named();
        }
        // The meeting stays in naming with the word kept and no transcript sent, so another try is
        // possible.
        EXPECT_EQ(h.c().phase(), Phase::naming);
        EXPECT_EQ(h.stateText(), "Transcript handoff failed");
        EXPECT_EQ(h.detailText(), "The transcript remains in memory. Try Create recap again.");
        EXPECT_EQ(probe(h.ui()).namePanel() != nullptr, c.panelReopens);
        EXPECT_EQ(h.c().words.size(), 1u);
        EXPECT_EQ(countNamed(h.events(), "transcript"), 0u);
        // Cancelling still works from here.
        h.c().cancelMeeting();
        EXPECT_EQ(h.c().phase(), Phase::idle);
        EXPECT_EQ(probe(h.ui()).namePanel(), nullptr);
    }
}

TEST(MeetingHandoff, EncodingRefusesNonFiniteTimesAndKeepsEverythingElse) {
    const TranscriptWord fine{0.5, 1.25, "hi", "Speaker 2", true, "remote", true};
    // A word with finite times encodes exactly as toJson would.
    EXPECT_EQ(encodeTranscriptWords({fine}), toJson(std::vector<TranscriptWord>{fine}));
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        TranscriptWord start = fine, end = fine;
        start.start = bad;
        end.end = bad;
        // Encoding throws even when a valid word comes first; the start and end times are checked
        // separately.
        EXPECT_THROW(encodeTranscriptWords({fine, start}), CorvaneError);
        EXPECT_THROW(encodeTranscriptWords({end}), CorvaneError);
    }
}

// ---- The controlled test run -------------------------------------------------------------------------------------

TEST(MeetingRun, TheControlledRunListensAtOnceWithOneSyntheticWord) {
    // Launch options are global, so they are saved here and restored after the harness has been
    // destroyed at the end of the block.
    const LaunchOptions saved = LaunchOptions::current();
    LaunchOptions::setCurrent(LaunchOptions{true, false, false});
    {
        MeetingHarness h;
        wire(h);
        h.c().toggle();
        // The controlled run goes straight to listening, with no starting phase and no capture
        // created.
        EXPECT_EQ(h.c().phase(), Phase::listening);
        EXPECT_TRUE(h.captures.empty());
        EXPECT_EQ(h.stateText(), "Synthetic meeting · no capture");
        ASSERT_EQ(h.c().liveWords.size(), 1u);
        const auto word = h.c().liveWords[0];
        // The one synthetic word spans 0 to 4 and is spoken by "You" on the microphone stream.
        EXPECT_EQ(word.start, 0);
        EXPECT_EQ(word.end, 4);
        EXPECT_EQ(word.speaker, "You");
        EXPECT_EQ(word.stream, "mic");
        EXPECT_FALSE(word.text.empty());
        // Stop hands the word on at once; "You" has no label to name, so the panel answers straight away.
        h.c().toggle();
        // "You" has no label to name, so the stop goes straight on to generating.
        EXPECT_EQ(h.c().phase(), Phase::generating);
        const auto transcripts = h.eventsNamed("transcript");
        ASSERT_EQ(transcripts.size(), 1u);
        EXPECT_EQ(transcripts[0]["words"], toJson(std::vector<TranscriptWord>{word}));
        // Only one "capture-ended" is sent here, whereas a real run sends two.
        EXPECT_EQ(h.eventsNamed("capture-ended").size(), 1u);
    }
    LaunchOptions::setCurrent(saved);
}

}  // namespace
}  // namespace corvane
