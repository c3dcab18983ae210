// corvane-host: starts the recorder under the test host for a person to watch. Events are printed as they come;
// each line typed on standard input is sent as a command: a JSON object as it is, or "name key=value ...".
// ":answer TITLE" queues the answer to the next alert (alerts are scripted, the first button by default);
// ":close" closes the recorder's input, which ends it. End of input does the same.
//
//   corvane-host [recorder arguments...]

#include <iostream>
#include <string>

#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostHarness.hpp"

int main(int argc, char** argv) {
    using namespace corvane::host;
    LaunchOptions options;
    options.launchReports = true;  // a person at the host sees everything the recorder writes
    for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
    RecorderProcess recorder(options);
    std::cerr << "corvane-host: recorder " << RecorderProcess::program() << " started (pid " << recorder.pid()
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
