// The live recorder (no --control-test) as a host drives it: the overlay on a private X server, a private sound
// server with the fake meeting application, private buses. The host starts a meeting for the application by its
// bundle identifier; designed speech plays into both streams; after the stop the test presses Return in the naming
// panel and the transcript carries the words of both streams.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/controller/ControlledRecorder.hpp"
#include "tests/support/dbus/PrivateBuses.hpp"
#include "tests/support/pulse/PulseDaemon.hpp"
#include "tests/support/shortcut/ShortcutFixtures.hpp"

extern char** environ;

using corvane::testsupport::ControlledLaunch;
using corvane::testsupport::ControlledRecorder;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMeetingId = "org.example.FakeMeeting";

// A helper process, stopped by its pid when it goes.
class HelperProcess {
public:
    explicit HelperProcess(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~HelperProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    /// Waits until it ends; false when it still runs after `limit`.
    bool waitForExit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

void writeSpeech(const fs::path& file, const std::vector<corvane::testsupport::SpokenWord>& words, double seconds) {
    const auto samples = corvane::testsupport::speak(words, seconds);
    const auto bytes = sonavex::AudioWAV::data(samples, 16000, false);
    platform::fs::writeFile(file, std::string(bytes.begin(), bytes.end()));
}

bool holdsInOrder(const std::vector<std::string>& words, const std::vector<std::string>& designed) {
    std::size_t next = 0;
    for (const auto& word : words)
        if (next < designed.size() && word == designed[next]) ++next;
    return next == designed.size();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

TEST(ControllerLive, AHostStartedMeetingForTheFakeApplicationTranscribesBothStreams) {
    corvane::testing::PrivateXServer server(corvane::testing::PrivateXServer::Options{800, 600});
    if (!server.running()) GTEST_SKIP() << "Xvfb could not be started: " << server.failure();
    const corvane::testing::XEnvironmentScope xEnvironment(server);
    std::string why;
    auto pulse = corvane::testing::PulseDaemon::start(&why);
    if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why;
    ASSERT_TRUE(pulse->pactl({"load-module", "module-null-sink", "sink_name=meeting"})) << pulse->log();
    [[maybe_unused]] auto& buses = corvane::testing::PrivateBuses::shared();
    corvane::testing::KeyPresser presser(server);
    ASSERT_TRUE(presser.connected());
    const char* fakeApp = std::getenv("CORVANE_FAKE_MEETING_APP");
    ASSERT_TRUE(fakeApp && fs::exists(fakeApp)) << "CORVANE_FAKE_MEETING_APP names no program";

    platform::fs::TemporaryDirectory folder("corvane-controller-live");
    const auto& low = corvane::testsupport::lowPieces();
    const auto& high = corvane::testsupport::highPieces();
    writeSpeech(folder.path() / "mic.wav", {{low[0], 1.0}, {low[1], 2.0}}, 4.0);
    // The remote speech is followed by silence long enough for the remote buffer to fill a live window (12 s) before
    // the application ends: once its stream has ended, its words are live only that way, and a stop seals the
    // buffers, dropping what the capture has not taken in yet.
    writeSpeech(folder.path() / "remote.wav", {{high[0], 1.0}, {high[1], 2.0}}, 14.0);

    // The application's stream exists (playing silence) before the meeting starts; its speech starts on a signal.
    HelperProcess meeting({fakeApp, "--device", "meeting", "--name", "Fake Meeting", "--id", kMeetingId, "--start-on-signal",
                   (folder.path() / "remote.wav").string()});
    ASSERT_GT(meeting.pid(), 0);

    ControlledLaunch launch;
    launch.arguments = {};
    launch.settings = R"({"preferredMicrophoneUID": "mic", "preferredMicrophoneName": "Mic"})";
    launch.environment = {{"DISPLAY", server.display()},
                          {"XAUTHORITY", server.authority()},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"PULSE_SERVER", pulse->server()}};
    ControlledRecorder recorder(launch);
    ASSERT_TRUE(recorder.waitForEvent("ready")) << recorder.eventNames();

    // The recorder learns of the application from the sound server within a few seconds.
    json started;
    ASSERT_TRUE(waitUntil([&] {
        started = recorder.control("start", {{"app", kMeetingId}, {"threadTitle", "Planning"}});
        return started.value("ok", false);
    }, std::chrono::seconds(20))) << started.dump();
    EXPECT_EQ(started["application"], "Fake Meeting");
    json status;
    ASSERT_TRUE(waitUntil([&] {
        status = recorder.control("status");
        return status["phase"] == "listening";
    }, std::chrono::seconds(30))) << status.dump() << " " << recorder.eventNames();

    // The application's audio is connected before its speech starts: on a loaded machine the first connection can
    // time out, and the retry connects it seconds later.
    const auto connected = [](const json& e) {
        const std::string code = e.value("code", "");
        return e.value("event", "") == "capture-diagnostic" &&
               (code == "application-audio-connected" || code == "application-audio-reconnected");
    };
    ASSERT_TRUE(std::any_of(recorder.events.begin(), recorder.events.end(), connected) ||
                recorder.waitFor(connected, std::chrono::seconds(90)))
        << recorder.eventNames();
    ASSERT_EQ(::kill(meeting.pid(), SIGUSR1), 0);
    const pid_t mic = pulse->play(folder.path() / "mic.wav");
    ASSERT_GT(mic, 0);
    EXPECT_EQ(corvane::testing::PulseDaemon::wait(mic), 0);
    EXPECT_TRUE(meeting.waitForExit(std::chrono::seconds(60)));
    // Stop once the capture has taken in all the speech: the live words hold both streams' (a stop seals the
    // buffers, so audio still on its way would be lost). The transcript below is the verdict, so a recognizer slower
    // than the bound only delays the stop.
    json context;
    const bool heard = waitUntil([&] {
        context = recorder.control("context");
        std::vector<std::string> live[2];
        for (const auto& word : context.value("words", json::array()))
            live[word.value("stream", "") == "mic" ? 0 : 1].push_back(word.value("text", ""));
        return holdsInOrder(live[0], {"hello", "world"}) && holdsInOrder(live[1], {"go", "saw"});
    }, std::chrono::seconds(90));
    const std::string live = heard ? ""
                                   : " (before the stop the live context was " + context.dump() + "; events " +
                                         recorder.eventNames() + ")";

    const json stopped = recorder.control("stop");
    EXPECT_EQ(stopped["phase"], "finishing") << stopped.dump();
    ASSERT_TRUE(waitUntil([&] {
        status = recorder.control("status");
        return status["phase"] != "finishing";
    }, std::chrono::seconds(60))) << recorder.eventNames();
    ASSERT_EQ(status["phase"], "naming") << status.dump() << " " << recorder.eventNames();

    // Return in the naming panel submits the names as they stand.
    std::optional<json> transcript;
    ASSERT_TRUE(waitUntil([&] {
        presser.chord({}, XK_Return);
        transcript = recorder.waitForEvent("transcript", std::chrono::milliseconds(1000));
        return transcript.has_value();
    }, std::chrono::seconds(30))) << recorder.eventNames();
    EXPECT_EQ((*transcript)["application"], "Fake Meeting");
    std::vector<std::string> micWords, remoteWords;
    for (const auto& word : (*transcript)["words"])
        (word["stream"] == "mic" ? micWords : remoteWords).push_back(word["text"]);
    // The designed words of each stream, in order, on that stream (a loaded machine may add a stray word).
    EXPECT_TRUE(holdsInOrder(micWords, {"hello", "world"})) << (*transcript)["words"].dump() << live;
    EXPECT_TRUE(holdsInOrder(remoteWords, {"go", "saw"})) << (*transcript)["words"].dump() << live;
}
