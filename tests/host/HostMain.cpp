// corvane-host: starts the recorder under the test host for a person to watch. Events are printed as they come;
// each line typed on standard input is sent as a command: a JSON object as it is, or "name key=value ...".
// ":answer TITLE" queues the answer to the next alert (alerts are scripted, the first button by default);
// ":close" closes the recorder's input, which ends it. End of input does the same.
// Ctrl-C (SIGINT) is forwarded to the recorder, which ends the meeting and exits (its quit question, asked while a
// recap is pending, is answered "Quit"); its last events are still printed, and the scratch folders are removed when
// it has gone. SIGTERM and SIGHUP are forwarded as SIGTERM. A storage root or scratch folder that cannot be made
// ends the host with the reason and status 2.
//
//   corvane-host [recorder arguments...]              the recorder as built, over the models of its storage root
//                                                     ($CORVANE_STORAGE, else the "Corvane" folder of the data home)
//   corvane-host --synthetic [recorder arguments...]  the recorder with the synthetic model kernels, over a scratch
//                                                     storage root holding the synthetic models; without further
//                                                     arguments it runs a controlled meeting (--control-test)

#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "tests/host/HostHarness.hpp"
#ifdef CORVANE_RECORDER_FIXTURES
#include "tests/support/synthetic/SyntheticMeeting.hpp"
#endif

namespace {

using namespace corvane::host;

// Signals reach the poll loop through a pipe: the handler only writes the signal's number.
int signalPipe[2] = {-1, -1};

void noteSignal(int signal) {
    const int saved = errno;
    const char number = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &number, 1);
    errno = saved;
}

void catchSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

std::string quoted(const nlohmann::json& text) { return text.is_string() ? text.dump() : std::string("\"\""); }

// An alert answered by default (no ":answer" was queued for it) is shown with its question and how to choose.
void explainDefaultAnswer(const nlohmann::json& alert) {
    std::string buttons;
    std::string other;
    for (const auto& button : alert.value("buttons", nlohmann::json::array())) {
        buttons += (buttons.empty() ? "" : ", ") + quoted(button);
        if (button != alert.value("chosen", nlohmann::json())) other = button.get<std::string>();
    }
    std::cerr << "corvane-host: the recorder asked " << quoted(alert.value("message", nlohmann::json()))
              << " (buttons " << buttons << ") and, with no answer queued, took "
              << quoted(alert.value("chosen", nlohmann::json())) << ".";
    if (!other.empty())
        std::cerr << " To choose another button, type `:answer " << other << "` and send the command again.";
    std::cerr << "\n";
}

void explainModelsUnavailable(const std::filesystem::path& storage) {
    const auto models = platform::env::get("CORVANE_MODELS");
    std::cerr << "corvane-host: the recorder is blocked: its speech models did not load from "
              << (models ? std::filesystem::path(*models) : storage / "models")
              << ". Download them from the model hub (this needs the network) with `scripts/run --plain --models`, "
                 "then start `scripts/run --plain` again; `scripts/run` alone runs over the synthetic models.\n";
}

}  // namespace

static int runHost(int argc, char** argv) {
    LaunchOptions options;
    options.launchReports = true;  // a person at the host sees everything the recorder writes
    options.ownProcessGroup = true;
    int first = 1;
    const bool synthetic = argc > 1 && std::string(argv[1]) == "--synthetic";
    if (synthetic) ++first;
    for (int i = first; i < argc; ++i) options.arguments.emplace_back(argv[i]);

    // The scratch storage root outlives the recorder and is removed when the host ends.
    std::optional<platform::fs::TemporaryDirectory> scratch;
    if (synthetic) {
#ifdef CORVANE_RECORDER_FIXTURES
        scratch.emplace("corvane-synthetic");
        corvane::testsupport::writeMeetingModelsRoot(scratch->path() / "models");
        options.storage = scratch->path();
        options.program = CORVANE_RECORDER_FIXTURES;
        if (options.arguments.empty()) options.arguments = {"--control-test"};
        std::cerr << "corvane-host: synthetic models (test kernels, no real speech) in a scratch storage root; "
                  << (options.arguments == std::vector<std::string>{"--control-test"}
                          ? "controlled meeting, no audio captured: try `control action=start requestId=start "
                            "microphoneOnly=true threadTitle=Demo`, then `control action=stop requestId=stop`, then `:answer Quit` and `quit`"
                          : "recorder arguments as given")
                  << "\n";
#else
        std::cerr << "corvane-host: this build has no synthetic models (configure with tests on)\n";
        return 2;
#endif
    } else {
        // The recorder's own storage root, where its models are downloaded to and looked for.
        const auto chosen = platform::env::get("CORVANE_STORAGE");
        options.storage = chosen && !chosen->empty() ? std::filesystem::path(*chosen)
                                                     : platform::paths::dataHome() / "Corvane";
        std::error_code error;
        std::filesystem::create_directories(*options.storage, error);
        if (error || !std::filesystem::is_directory(*options.storage)) {
            std::cerr << "corvane-host: the storage root " << *options.storage << " cannot be used: "
                      << (error ? error.message() : std::string("it is not a folder"))
                      << ". Set CORVANE_STORAGE to a folder you can write to.\n";
            return 2;
        }
    }
    RecorderProcess recorder(options);
    std::cerr << "corvane-host: recorder " << options.program.value_or(RecorderProcess::program()) << " started (pid " << recorder.pid()
              << "), storage " << recorder.storageRoot() << "\n";

    std::size_t alertsReported = 0, answersPending = 0, interrupts = 0;
    bool inputOpen = true;
    std::string typed;
    for (;;) {
        pollfd waiters[3] = {{recorder.outputDescriptor(), POLLIN, 0},
                             {signalPipe[0], POLLIN, 0},
                             {STDIN_FILENO, static_cast<short>(inputOpen ? POLLIN : 0), 0}};
        ::poll(waiters, inputOpen ? 3 : 2, 100);
        if (waiters[0].revents != 0) {
            while (auto line = recorder.nextLine(std::chrono::milliseconds(0))) {
                std::cout << *line << std::endl;
                const auto event = nlohmann::json::parse(*line, nullptr, false);
                if (event.is_object() && event.value("event", "") == "status" &&
                    event.value("code", "") == "models-unavailable")
                    explainModelsUnavailable(recorder.storageRoot());
            }
        }
        const auto shown = recorder.shownAlerts();
        for (; alertsReported < shown.size(); ++alertsReported) {
            std::cerr << "corvane-host: alert " << shown[alertsReported].dump() << "\n";
            // Alerts take the queued answers in order.
            if (answersPending > 0) {
                --answersPending;
            } else {
                explainDefaultAnswer(shown[alertsReported]);
            }
        }
        if (waiters[1].revents != 0) {
            char number = 0;
            while (::read(signalPipe[0], &number, 1) == 1) {
                if (number != SIGINT) {
                    ::kill(recorder.pid(), SIGTERM);
                } else if (++interrupts < 3) {
                    std::cerr << "corvane-host: interrupted: the recorder ends the meeting and exits, answering "
                                 "\"Quit\" should it ask (Ctrl-C three times stops it at once)\n";
                    // A recorder with a recap pending asks before it quits; Ctrl-C is the answer. Unused when it
                    // asks nothing, as it then ends.
                    recorder.answerAlerts({"Quit"});
                    ++answersPending;
                    ::kill(recorder.pid(), SIGINT);
                } else {
                    ::kill(recorder.pid(), SIGKILL);
                }
            }
        }
        if (inputOpen && waiters[2].revents != 0) {
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                inputOpen = false;
                recorder.closeInput();
            } else {
                typed.append(chunk, static_cast<std::size_t>(got));
                for (auto newline = typed.find('\n'); newline != std::string::npos; newline = typed.find('\n')) {
                    const std::string line = typed.substr(0, newline);
                    typed.erase(0, newline + 1);
                    if (line.rfind(":answer ", 0) == 0) {
                        recorder.answerAlerts({line.substr(8)});
                        ++answersPending;
                    } else if (line == ":close") {
                        recorder.closeInput();
                    } else if (auto command = commandFromTypedLine(line)) {
                        recorder.send(*command);
                    } else if (!line.empty()) {
                        std::cerr << "corvane-host: not a command: " << line << "\n";
                    }
                }
            }
        }
        if (auto status = recorder.waitForExit(std::chrono::milliseconds(0))) {
            while (auto line = recorder.nextLine(std::chrono::milliseconds(200))) std::cout << *line << std::endl;
            std::cerr << "corvane-host: recorder exited with status " << *status << "\n";
            return *status;
        }
    }
}

int main(int argc, char** argv) {
    catchSignals();  // before the scratch folder exists, so that no signal leaves it behind
    try {
        return runHost(argc, argv);
    } catch (const std::exception& e) {
        // A scratch folder, a pipe or the recorder that cannot be made: the reason, not an abort.
        std::cerr << "corvane-host: " << e.what() << "\n";
        return 2;
    }
}
