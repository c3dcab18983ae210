// Helper program for the process tests: emits events from several threads at once through the recorder's `emit`,
// each larger than the pipe's atomic write size, so only emit's own locking keeps the lines whole.
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/host/HostPipe.hpp"

int main() {
    corvane::ignoreBrokenPipeSignal();
    const std::string payload(20000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                corvane::emit({{"event", "warning"}, {"code", payload}, {"thread", t}, {"i", i}});
        });
    for (auto& thread : threads) thread.join();
    return 0;
}
