// The meeting worker: live passes over the two buffers (microphone first), then the final drain and the final
// speaker assignment. Controller state is read and written only in hops to the main thread.
#include "CorvaneRecorder/controller/MeetingRun.hpp"

#include <cmath>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/host/MainLoop.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"

namespace corvane {

namespace {

constexpr const char* liveFailureText = "Local transcription failed. Capture stopped; the recap may be incomplete.";
constexpr const char* finalFailureText = "Final transcription failed for an audio window; some speech may be missing.";
constexpr const char* finalizationFailureText =
    "Speaker finalization failed. Unassigned remote speakers remain unknown.";

// Settles the waiting side exactly once: with true when the work ran, with false when the loop dropped it unrun
// (the guard is destroyed together with the queued work).
class Settle {
public:
    explicit Settle(std::shared_ptr<std::promise<bool>> promise) : promise_(std::move(promise)) {}
    ~Settle() {
        if (!done_) promise_->set_value(false);
    }
    void ran() {
        done_ = true;
        promise_->set_value(true);
    }

private:
    std::shared_ptr<std::promise<bool>> promise_;
    bool done_ = false;
};

// What the worker reads of the controller in one hop.
struct Flags {
    bool present = false;  // the controller exists and this worker's capture is still its capture
    bool stopping = false;
    bool discard = false;
};

class Run {
public:
    Run(std::weak_ptr<AppController> controller, std::shared_ptr<Capture> capture,
        std::shared_ptr<SpeechProcessor> speech, std::shared_ptr<MainLoop> loop, double pause)
        : controller_(std::move(controller)), capture_(std::move(capture)), speech_(std::move(speech)),
          loop_(std::move(loop)), pause_(pause) {}

    void operator()() {
        live();
        drain();
        // The capture's timers and the processor belong to the main thread: let go of them there.
        loop_->post([capture = std::move(capture_), speech = std::move(speech_)] {});
    }

private:
    // Runs `work` with the controller on the main thread while this worker's meeting is current. The controller
    // is locked and released there, so it is never destroyed on this thread.
    bool withController(const std::function<void(AppController&)>& work) {
        bool present = false;
        runOnMainAndWait(*loop_, [&] {
            auto self = controller_.lock();
            if (!self || self->capture != capture_) return;
            present = true;
            work(*self);
        });
        return present;
    }

    Flags flags() {
        Flags f;
        f.present = withController([&](AppController& c) {
            f.stopping = c.stopping;
            f.discard = c.discardRequested;
        });
        return f;
    }

    void pause() const {
        if (pause_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause_));
    }

    void process(const AudioWindow& window, const std::string& stream) {
        if (speech_) speech_->process(window, stream);
    }

    // Hands the words transcribed since the last call to the controller's live words.
    void deliverFresh() {
        if (!speech_) return;
        const std::vector<TranscriptWord> all = speech_->words();
        std::vector<TranscriptWord> fresh;
        if (all.size() > delivered_) fresh.assign(all.begin() + static_cast<std::ptrdiff_t>(delivered_), all.end());
        delivered_ = all.size();
        if (fresh.empty()) return;
        withController([&](AppController& c) {
            if (c.discardRequested) return;
            c.liveWords.insert(c.liveWords.end(), fresh.begin(), fresh.end());
        });
    }

    void live() {
        while (true) {
            const Flags start = flags();
            if (!start.present || start.stopping) return;

            bool failed = false;
            const std::pair<const char*, std::shared_ptr<RollingAudio>> buffers[] = {{"mic", capture_->mic},
                                                                                      {"remote", capture_->remote}};
            for (const auto& [stream, buffer] : buffers) {
                const Flags now = flags();
                if (now.present && now.discard) break;
                auto window = buffer->take(false);
                if (!window) continue;
                try {
                    process(*window, stream);
                } catch (const std::exception&) {
                    emit(host::events::captureDiagnostic("transcription-failed"));
                    withController([](AppController& c) { c.failCapture(liveFailureText); });
                    failed = true;
                    break;
                }
            }
            if (failed) {
                pause();
                continue;
            }

            deliverFresh();
            pause();
        }
    }

    void drain() {
        stopCapture();

        const std::pair<const char*, std::shared_ptr<RollingAudio>> buffers[] = {{"mic", capture_->mic},
                                                                                  {"remote", capture_->remote}};
        for (const auto& [stream, buffer] : buffers) {
            const Flags now = flags();
            if (!now.present) break;
            if (now.discard) continue;
            while (auto window = buffer->take(true)) {
                try {
                    process(*window, stream);
                } catch (const std::exception&) {
                    emit(host::events::captureDiagnostic("final-transcription-failed"));
                    withController([](AppController& c) { c.addWarning(finalFailureText); });
                }
                // Window by window, so that a meeting ended by a signal has them if its time bound passes first.
                deliverFresh();
            }
        }
        capture_->mic->clear();
        capture_->remote->clear();

        const Flags end = flags();
        if (end.present && end.discard) {
            withController([](AppController& c) { c.completeCancellation(); });
            return;
        }
        // Without its meeting (the controller is gone or a later meeting took over the processor) there is no one
        // to hand the words to, and finishing would disturb the processor's current meeting.
        if (!end.present) return;

        std::vector<TranscriptWord> finalWords;
        std::vector<std::string> processorWarnings;
        if (speech_) {
            try {
                finalWords = speech_->finish();
            } catch (const std::exception&) {
                emit(host::events::captureDiagnostic("speaker-finalization-failed"));
                withController([](AppController& c) { c.addWarning(finalizationFailureText); });
                finalWords = speech_->words();
            }
            processorWarnings = speech_->warnings();
        }
        withController([&](AppController& c) { c.finished(std::move(finalWords), std::move(processorWarnings)); });
    }

    // `Capture::stop` belongs to the main thread; wait there for its end (a second stop returns at once).
    void stopCapture() {
        auto stopped = std::make_shared<std::promise<void>>();
        auto future = stopped->get_future();
        auto settled = std::make_shared<std::atomic<bool>>(false);
        auto settle = [stopped, settled] {
            if (!settled->exchange(true)) stopped->set_value();
        };
        const bool ran = runOnMainAndWait(*loop_, [&] { capture_->stop(settle); });
        if (!ran) return;
        future.wait();
    }

    std::weak_ptr<AppController> controller_;
    std::shared_ptr<Capture> capture_;
    std::shared_ptr<SpeechProcessor> speech_;
    std::shared_ptr<MainLoop> loop_;
    double pause_;
    std::size_t delivered_ = 0;  // words of the processor already in the controller's live words
};

}  // namespace

bool runOnMainAndWait(MainLoop& loop, std::function<void()> work) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    auto guard = std::make_shared<Settle>(promise);
    auto error = std::make_shared<std::exception_ptr>();
    loop.post([guard, work = std::move(work), error]() mutable {
        try {
            work();
        } catch (...) {
            *error = std::current_exception();
        }
        guard->ran();
    });
    guard.reset();
    const bool ran = future.get();
    if (*error) std::rethrow_exception(*error);
    return ran;
}

nlohmann::json encodeTranscriptWords(const std::vector<TranscriptWord>& words) {
    for (const TranscriptWord& word : words) {
        if (!std::isfinite(word.start) || !std::isfinite(word.end))
            throw CorvaneError::invalidAudio("A transcript word has a time that is not a finite number.");
    }
    // Round-trip through text, as the host will read it.
    return nlohmann::json::parse(toJson(words).dump());
}

bool isOwnApplication(const platform::desktop::RunningApplication& application, pid_t ownProcess) {
    if (application.processIdentifier == ownProcess) return true;
    return application.bundleIdentifier && application.bundleIdentifier->rfind("app.corvane", 0) == 0;
}

std::shared_ptr<MeetingWorker> MeetingWorker::launch(std::weak_ptr<AppController> controller,
                                                     std::shared_ptr<Capture> capture,
                                                     std::shared_ptr<SpeechProcessor> speech,
                                                     std::shared_ptr<MainLoop> loop, double pause) {
    std::shared_ptr<MeetingWorker> worker(new MeetingWorker());
    auto state = worker->state_;
    // The run outlives the worker object: the controller lets go of it in `finished`, which the run itself posts
    // before its last step. The executor's thread finishes the queued run after the executor has gone.
    worker->executor_.post([state, job = std::make_shared<AppController::BackgroundJob>(),
                            run = Run(std::move(controller), std::move(capture), std::move(speech), std::move(loop),
                                      pause)]() mutable {
        run();
        state->ended = true;
        job.reset();
    });
    return worker;
}

MeetingWorker::~MeetingWorker() = default;

bool MeetingWorker::ended() const { return state_->ended.load(); }

}  // namespace corvane
