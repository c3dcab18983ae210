/*
 * Builds the meeting controller's test world and its teardown. DesignedMicrophones keeps the state
 * of every session it opens and hands each test buffer to the newest session still running. The
 * constructor prepares a real SpeechProcessor over synthetic models and gives the controller a
 * capture factory over the fakes; each capture it makes is kept in `captures`. runUntil notes each
 * controller worker it sees, so settle and the destructor can wait for those workers. The
 * destructor tears down in a fixed order: controller, workers, captures, hardware worker, sample
 * queues, loop.
 */
#include "tests/support/meeting/MeetingHarness.hpp"

#include <QLabel>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <future>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace corvane::testing {

using platform::audio::FormatDescription;
using platform::audio::MediaTime;
using platform::audio::MediaType;
using platform::audio::SampleBuffer;
using platform::audio::StreamDescription;

namespace {

// The only device the snapshot reports, and also its selected id.
const MicrophoneDevice builtIn{1, "builtin", "Built-in Microphone"};
// 1600 samples at 16000 Hz is 0.1 s. feed slices both streams into pieces this long, and the last
// piece may be shorter.
constexpr std::size_t block = 1600;  // 100 ms

// Answers every alert with 1 without showing anything, so no dialog can block a test.
class QuietAlerts final : public Alerts {
public:
    int show(const Alert&) override { return 1; }
};

}  // namespace

std::shared_ptr<SampleBuffer> samplesBuffer(const float* samples, std::size_t count, double hostSeconds) {
    StreamDescription d;
    d.sampleRate = 16000;
    d.formatId = StreamDescription::formatLinearPCM;
    d.channelsPerFrame = 1;
    d.framesPerPacket = 1;
    d.bitsPerChannel = 32;
    d.formatFlags = StreamDescription::flagIsFloat | StreamDescription::flagIsPacked;
    d.bytesPerFrame = 4;
    d.bytesPerPacket = 4;
    std::vector<std::byte> bytes(count * 4);
    // The copy is skipped when count is 0, so memcpy never receives a pointer that may be null.
    if (count > 0) std::memcpy(bytes.data(), samples, count * 4);
    return SampleBuffer::makeAudio(FormatDescription{MediaType::audio, d}, static_cast<std::int64_t>(count),
                                   MediaTime::make(std::llround(hostSeconds * 1e9), 1000000000), std::move(bytes));
}

// ---- designed microphones ----

class DesignedMicrophones::DesignedSession final : public MicrophoneBackend::Session {
public:
    // Shares its SessionState with the backend's list, so stop() flips the same flag that deliver
    // checks.
    explicit DesignedSession(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
    // Destroying a session stops it, so a dropped session no longer receives buffers.
    ~DesignedSession() override { stop(); }
    void stop() override { state_->running = false; }
    bool running() const override { return state_->running; }

private:
    std::shared_ptr<SessionState> state_;
};

std::unique_ptr<MicrophoneBackend::Session> DesignedMicrophones::open(const MicrophoneDevice&, Callbacks callbacks) {
    std::lock_guard guard(mutex_);
    // A refused open throws before any state is recorded, so deliver has nothing new to find.
    if (refuse_) throw CorvaneError::unavailable("the device is gone");
    auto state = std::make_shared<SessionState>();
    state->callbacks = std::move(callbacks);
    // sessions_ keeps every state ever opened, including stopped ones. deliver searches from the
    // back for the newest one still running.
    sessions_.push_back(state);
    return std::make_unique<DesignedSession>(state);
}

void DesignedMicrophones::refuseOpens(bool refuse) {
    std::lock_guard guard(mutex_);
    refuse_ = refuse;
}

// The session is chosen under the mutex, but its callback runs after the lock is released. The
// callback may therefore call back into this object without waiting on a lock this call holds.
bool DesignedMicrophones::deliver(const float* samples, std::size_t count, double hostSeconds) {
    std::shared_ptr<SessionState> session;
    {
        std::lock_guard guard(mutex_);
        for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
            if ((*it)->running) {
                session = *it;
                break;
            }
    }
    // Returns false when no session runs or when the running one has no samples callback.
    if (!session || !session->callbacks.samples) return false;
    session->callbacks.samples(samplesBuffer(samples, count, hostSeconds));
    return true;
}

// ---- the harness ----

MeetingHarness::MeetingHarness(bool keepActivity) {
    hardware = std::make_unique<AudioHardwareWorker>("corvane.microphone-hardware.meeting", timeouts);
    // The one running application, with meetingPid, which also matches the default `frontmost`.
    applications->setApplications({{meetingPid, "com.example.meet", "Meet"}});

    // The speech processor runs over synthetic models written under storage/models. The recognizer
    // falls back to English at 0.99.
    testsupport::registerSpeechKernels();
    recognizer.fallback = platform::desktop::LanguageHypothesis{"en", 0.99};
    testsupport::writeModelsRoot(storage.path() / "models");
    SpeechProcessor::Options options;
    options.recognizer = &recognizer;
    speech = std::make_shared<SpeechProcessor>(storage.path(), options);
    speech->prepare(false);
    speech->reset();

    overlayHarness.make();
    controller = std::make_shared<AppController>(std::make_shared<QuietAlerts>(), settings);
    if (!keepActivity) controller->listeningActivity.reset();
    // The overlay moves from the overlay harness into the controller's shared pointer.
    controller->overlay = std::shared_ptr<Overlay>(std::move(overlayHarness.overlay));
    controller->speech = speech;
    controller->meetingLoop = loop;
    controller->workerPause = 0.002;
    controller->frontmostApplication = [this] { return frontmost; };
    // Every capture is built over the harness fakes, with the same ManualClock as host clock and
    // uptime. Each one is kept in `captures` so the destructor can stop it.
    controller->makeCapture = [this](std::optional<platform::desktop::RunningApplication> target,
                                     bool microphoneOnly) {
        Capture::Environment env;
        env.mainLoop = loop;
        env.applications = applications;
        env.permissions = permissions;
        env.hostClock = clock;
        env.uptime = clock;
        env.hardware = hardware.get();
        env.readSnapshot = [] { return MicrophoneSnapshot{{builtIn}, builtIn.id}; };
        env.microphoneBackend = microphones;
        env.preference = MicrophonePreference{};
        auto made = Capture::make(std::move(target), microphoneOnly, env);
        captures.push_back(made);
        return made;
    };
    controller->setPhase(Phase::idle);
    // events() moves what preparation wrote into events_, and the clear drops it, so tests see
    // only their own events.
    events();  // drop the model preparation's events
    events_.clear();
}

MeetingHarness::~MeetingHarness() {
    // The controller goes first (on this, the main thread); its workers then end at their next hop.
    controller.reset();
    // Waits for the workers noted so far to end once the controller is gone.
    settle();
    for (const auto& capture : captures) {
        // Captures already asked to stop are skipped; each of the others is stopped, and the loop
        // runs until its stop callback fires.
        if (capture->stopRequested()) continue;
        bool done = false;
        capture->stop([&] { done = true; });
        loop->runUntil([&] { return done; });
    }
    // What the hardware worker and the sample queues still post to the loop holds a capture, which holds the loop:
    // they finish first, then the loop runs it, so that the two do not keep each other.
    std::promise<void> hardwareIdle;
    // The wait happens on this thread, outside the loop, until the hardware worker reports it is
    // idle.
    hardware->cleanup([&hardwareIdle] { hardwareIdle.set_value(); });
    hardwareIdle.get_future().wait();
    for (const auto& capture : captures) capture->drainRemoteSamples();
    loop->drain();
    sonavex::ModelHub::setOfflineMode(false);
}

bool MeetingHarness::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return loop->runUntil(
        [&] {
            // Each distinct controller worker is recorded once, so settle can wait on workers that
            // were replaced.
            if (controller && controller->worker &&
                std::find(workers.begin(), workers.end(), controller->worker) == workers.end())
                workers.push_back(controller->worker);
            return done();
        },
        limit);
}

// Returns whether every noted worker ended within runUntil's default 30 s. The loop is drained
// either way.
bool MeetingHarness::settle() {
    const bool ended = runUntil([&] {
        return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->ended(); });
    });
    loop->drain();
    return ended;
}

bool MeetingHarness::startListening() {
    controller->toggle();
    return runUntilPhase(Phase::listening);
}

void MeetingHarness::feed(const std::vector<float>& mic, const std::vector<float>& remote, double from) {
    const std::size_t total = std::max(mic.size(), remote.size());
    auto stream = applications->lastStream();
    for (std::size_t at = 0; at < total; at += block) {
        // Host time is hostStart + from + at/16000; for example, with from 2 and at 3200 it is
        // 1002.2. Remote audio is delivered only when the application source has a stream.
        const double host = hostStart + from + static_cast<double>(at) / 16000.0;
        if (at < mic.size()) microphones->deliver(mic.data() + at, std::min(block, mic.size() - at), host);
        if (at < remote.size() && stream)
            stream->deliver(samplesBuffer(remote.data() + at, std::min(block, remote.size() - at), host));
    }
    // Draining both queues of the current capture is what makes the fed audio available before the
    // loop runs again.
    if (auto current = controller->capture) {
        current->drainMicrophoneSamples();
        current->drainRemoteSamples();
    }
}

std::vector<nlohmann::json> MeetingHarness::events() {
    // New events are appended to events_, so each call returns everything written since
    // construction.
    for (auto& event : capturedEvents.take()) events_.push_back(std::move(event));
    return events_;
}

std::vector<nlohmann::json> MeetingHarness::eventsNamed(const std::string& name) {
    std::vector<nlohmann::json> found;
    // An event without an "event" field compares as "" and never matches a non-empty name.
    for (const auto& event : events())
        if (event.value("event", "") == name) found.push_back(event);
    return found;
}

std::vector<std::string> MeetingHarness::diagnosticCodes() {
    std::vector<std::string> codes;
    for (const auto& event : eventsNamed("capture-diagnostic")) codes.push_back(event.value("code", ""));
    return codes;
}

std::string MeetingHarness::stateText() { return probe(ui()).state()->text().toStdString(); }
std::string MeetingHarness::detailText() { return probe(ui()).detail()->text().toStdString(); }

}  // namespace corvane::testing
