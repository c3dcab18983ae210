// corvane-host: starts the recorder under the test host for a person to watch. Events are printed as they come;
// each line typed on standard input is sent as a command: a JSON object as it is, or "name key=value ...".
// ":answer TITLE" queues the answer to the next alert (alerts are scripted, the first button by default);
// ":close" closes the recorder's input, which ends it. End of input does the same.
//
//   corvane-host [recorder arguments...]              the recorder as built, over the models of its storage root
//   corvane-host --synthetic [recorder arguments...]  the recorder with the synthetic model kernels, over a scratch
//                                                     storage root holding the synthetic models; without further
//                                                     arguments it runs a controlled meeting (--control-test)

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "tests/host/HostHarness.hpp"
#ifdef CORVANE_RECORDER_FIXTURES
#include "tests/support/app/SpeechFixtures.hpp"
#endif

int main(int argc, char** argv) {
    using namespace corvane::host;
    LaunchOptions options;
    options.launchReports = true;  // a person at the host sees everything the recorder writes
    int first = 1;
    const bool synthetic = argc > 1 && std::string(argv[1]) == "--synthetic";
    if (synthetic) ++first;
    for (int i = first; i < argc; ++i) options.arguments.emplace_back(argv[i]);

    // The scratch storage root outlives the recorder and is removed when the host ends.
    std::optional<platform::fs::TemporaryDirectory> scratch;
    if (synthetic) {
#ifdef CORVANE_RECORDER_FIXTURES
        scratch.emplace("corvane-synthetic");
        corvane::testsupport::writeModelsRoot(scratch->path() / "models");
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
    }
    RecorderProcess recorder(options);
    std::cerr << "corvane-host: recorder " << options.program.value_or(RecorderProcess::program()) << " started (pid " << recorder.pid()
              << "), storage " << recorder.storageRoot() << "\n";

    std::size_t alertsReported = 0;
    bool inputOpen = true;
    std::string typed;
    for (;;) {
        pollfd waiters[2] = {{recorder.outputDescriptor(), POLLIN, 0}, {STDIN_FILENO, static_cast<short>(inputOpen ? POLLIN : 0), 0}};
        ::poll(waiters, inputOpen ? 2 : 1, 100);
        if (waiters[0].revents != 0) {
            while (auto line = recorder.nextLine(std::chrono::milliseconds(0))) std::cout << *line << std::endl;
        }
        const auto shown = recorder.shownAlerts();
        for (; alertsReported < shown.size(); ++alertsReported)
            std::cerr << "corvane-host: alert " << shown[alertsReported].dump() << "\n";
        if (inputOpen && waiters[1].revents != 0) {
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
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
