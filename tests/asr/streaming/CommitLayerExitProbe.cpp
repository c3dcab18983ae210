// A commit layer whose debounce falls due while the process exits. The process-wide timer queue is never destroyed,
// so its thread still fires timers after the shared pool has stopped at exit; the timer hands the commit to the pool.
// Run under AddressSanitizer this program must end cleanly (a post to a pool already torn down was a
// heap-use-after-free), and the commit must still reach the callback: the layer's own drain delivers it when the layer
// goes. The exit is the test, so this is a program of its own; it exits non-zero when the commit went missing.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Sonavex/asr/streaming/PunctuationCommitLayer.hpp"

namespace {

std::mutex gMutex;
std::string gTimerCommit;  // the committed text of the last debounce commit delivered
std::condition_variable gDelivered;

// Made before the layer (and so before the shared pool, which the layer's queue takes): destroyed after the pool has
// stopped at exit.
struct Linger {
    std::shared_ptr<sonavex::PunctuationCommitLayer> layer;

    ~Linger() {
        // Fed once more here, so the debounce certainly falls due after the pool stopped, whatever the machine's pace.
        layer->processPartialText("still talking");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (layer->hasPendingTimer() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (layer->hasPendingTimer()) {
            std::fputs("commit layer exit probe: the debounce never fell due\n", stderr);
            std::_Exit(2);
        }
        // The layer's drain delivers what the pool refused, on whichever thread lets go of the layer last (the
        // timer's job may still hold it for a moment).
        layer.reset();
        std::unique_lock lock(gMutex);
        gDelivered.wait_for(lock, std::chrono::seconds(30), [] { return gTimerCommit.ends_with("still talking"); });
        if (!gTimerCommit.ends_with("still talking")) {
            std::fprintf(stderr, "commit layer exit probe: the debounce commit was lost (got \"%s\")\n",
                         gTimerCommit.c_str());
            std::_Exit(1);
        }
    }
};

}  // namespace

int main() {
    static Linger linger;
    linger.layer = sonavex::PunctuationCommitLayer::make(0.05, {"."}, true);
    linger.layer->setUpdateCallback([](const sonavex::CommitLayerUpdate& update) {
        if (update.lastCommitReason != sonavex::CommitReason::debounceTimeout()) return;
        std::lock_guard lock(gMutex);
        gTimerCommit = update.committedText;
        gDelivered.notify_all();
    });
    linger.layer->processPartialText("pending at exit");  // left pending: main returns at once
    return 0;
}
