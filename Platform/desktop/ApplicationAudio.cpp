/*
 * Turns the sound server's sink-input listing into capturable applications, then captures one of
 * them through a monitor stream. Pure helpers parse the pid, group sink-inputs into applications
 * and pick the sink-input to record. `PulseApplicationSource` posts every blocking server call
 * onto one `SerialExecutor` that all its streams share. Each `PulseApplicationStream` shares a
 * mutex-guarded stop flag and record stream between that executor and the server's callback
 * thread. A stop request is final: once `stopCapture` has run, `start` only throws and failure
 * callbacks are dropped.
 */
#include "Platform/desktop/ApplicationAudio.hpp"

#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>

#include "Platform/desktop/PulseAudio.hpp"
#include "Platform/system/ThreadPool.hpp"

// Last: Xlib defines short macro names (None, Bool, Status).
#include <X11/Xlib.h>

namespace platform::desktop {

ApplicationAudioError::ApplicationAudioError(std::string description)
    : platform::Error(std::move(description), "corvane.application-audio", 1) {}

std::optional<pid_t> parseProcessIdentifier(std::string_view text) {
    // Empty text and text longer than 19 characters are rejected before any digit is read.
    if (text.empty() || text.size() > 19) return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Zero and values above the largest `pid_t` are none: "0" gives none and "4242" gives 4242.
    if (value < 1 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

namespace {

// A key whose value is empty counts as absent, so the fallbacks below take over.
std::optional<std::string> property(const PulseSinkInput& input, const char* key) {
    const auto found = input.properties.find(key);
    if (found == input.properties.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

ShareableApplication applicationOf(const PulseSinkInput& input) {
    ShareableApplication application;
    // A process id that does not parse leaves `processIdentifier` at 0, the "no process" value.
    if (auto pid = property(input, "application.process.id")) application.processIdentifier = parseProcessIdentifier(*pid).value_or(0);
    application.bundleIdentifier = property(input, "application.id");
    if (!application.bundleIdentifier) application.bundleIdentifier = property(input, "application.process.binary");
    // The name falls back to the bundle identifier, which itself came from "application.id" or
    // else the binary name, and ends as an empty string when neither is set.
    application.applicationName =
        property(input, "application.name").value_or(application.bundleIdentifier.value_or(std::string()));
    return application;
}

// One application per process, or per client when the process is not named; streams without either are no
// application's.
std::optional<std::string> applicationKey(const PulseSinkInput& input, const ShareableApplication& application) {
    // Keys look like "pid:1234" or "client:7". A positive pid always wins over the client index,
    // so several clients of one process share a single entry.
    if (application.processIdentifier > 0) return "pid:" + std::to_string(application.processIdentifier);
    if (input.client) return "client:" + std::to_string(*input.client);
    return std::nullopt;
}

bool belongsTo(const PulseSinkInput& input, const ShareableApplication& application) {
    const ShareableApplication owner = applicationOf(input);
    // With a process, only the pid decides. Without one, the bundle identifiers must match, and an
    // application that has neither matches no sink-input.
    if (application.processIdentifier > 0) return owner.processIdentifier == application.processIdentifier;
    return application.bundleIdentifier && owner.bundleIdentifier == application.bundleIdentifier;
}

}  // namespace

std::vector<ShareableApplication> shareableApplications(const std::vector<PulseSinkInput>& inputs) {
    std::vector<ShareableApplication> result;
    std::map<std::string, std::size_t> seen;
    for (const PulseSinkInput& input : inputs) {
        ShareableApplication application = applicationOf(input);
        const auto key = applicationKey(input, application);
        // Inputs with no key are skipped. For a repeated key the first sink-input's application is
        // kept, which preserves first-seen order.
        if (!key || seen.count(*key)) continue;
        seen.emplace(*key, result.size());
        result.push_back(std::move(application));
    }
    return result;
}

std::optional<std::uint32_t> newestSinkInput(const std::vector<PulseSinkInput>& inputs,
                                             const ShareableApplication& application) {
    // `playing` tracks the highest index among uncorked inputs, `any` the highest index overall.
    std::optional<std::uint32_t> playing, any;
    for (const PulseSinkInput& input : inputs) {
        if (!belongsTo(input, application)) continue;
        // The server numbers sink-inputs in creation order.
        if (!any || input.index > *any) any = input.index;
        if (!input.corked && (!playing || input.index > *playing)) playing = input.index;
    }
    // For owned indices 3 (corked), 7 (playing) and 9 (corked), `playing` is 7 and `any` is 9, so
    // 7 is returned. If all were corked, 9 would be returned.
    return playing ? playing : any;
}

// Only opens and closes a connection to the default display, so nothing is shown to the user.
bool screenCaptureAccessPreflight() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

namespace {

// Timeout handed to each listing and record call on the server.
constexpr double serverTimeout = 5.0;

class PulseApplicationStream final : public ApplicationAudioStream,
                                     public std::enable_shared_from_this<PulseApplicationStream> {
public:
    PulseApplicationStream(std::shared_ptr<SerialExecutor> executor, ShareableApplication application,
                           ApplicationAudioConfiguration configuration, Callbacks callbacks)
        : executor_(std::move(executor)), application_(std::move(application)), configuration_(configuration),
          callbacks_(std::move(callbacks)) {}

    // Stops any record stream still held, so its callbacks, which capture `this`, cannot outlive
    // the object.
    ~PulseApplicationStream() override {
        if (record_) record_->stop();
    }

    void startCapture(std::function<void(std::exception_ptr)> completion) override {
        // Capturing `shared_from_this()` keeps the stream alive until the posted work has run. It
        // requires the object to be owned by a `shared_ptr`, as `makeStream` ensures.
        executor_->post([self = shared_from_this(), completion = std::move(completion)] {
            std::exception_ptr error;
            try {
                self->start();
            } catch (...) {
                error = std::current_exception();
            }
            // Runs on the executor thread with a null pointer on success, including when capture
            // was already running.
            completion(error);
        });
    }

    void stopCapture(std::function<void(std::exception_ptr)> completion) override {
        executor_->post([self = shared_from_this(), completion = std::move(completion)] {
            std::unique_ptr<PulseRecordStream> record;
            {
                // The flag is set and the record stream taken under the lock, but `stop` is called
                // after releasing it. This lets a `failed` callback that is waiting on the lock
                // finish and see the flag.
                std::lock_guard guard(self->lock_);
                self->stopRequested_ = true;
                record = std::move(self->record_);
            }
            if (record) record->stop();
            completion(nullptr);
        });
    }

private:
    // On the executor.
    void start() {
        {
            std::lock_guard guard(lock_);
            // A stop that ran first makes any later start fail; the flag is never cleared.
            if (stopRequested_) throw ApplicationAudioError("The application audio stream was stopped.");
            if (record_) return;
        }
        // Blocks the executor, and every other stream's queued work, for up to `serverTimeout`.
        auto inputs = PulseAudio::shared().listSinkInputs(serverTimeout);
        if (!inputs) throw ApplicationAudioError("The sound server cannot be reached.");
        const auto sinkInput = newestSinkInput(*inputs, application_);
        if (!sinkInput) throw ApplicationAudioError("The application plays no audio stream.");
        // The server's thread calls these; they only hand on. `this` stays valid: the record stream is stopped
        // (which waits out a running callback) before this object goes.
        PulseAudio::RecordCallbacks record;
        record.samples = [this](std::shared_ptr<platform::audio::SampleBuffer> buffer) {
            if (callbacks_.samples) callbacks_.samples(std::move(buffer));
        };
        record.failed = [this] {
            {
                std::lock_guard guard(lock_);
                if (stopRequested_) return;
            }
            if (callbacks_.stopped)
                callbacks_.stopped(std::make_exception_ptr(ApplicationAudioError("The application audio stream ended.")));
        };
        // The record stream is created outside the lock. The flag is then checked again under the
        // lock, so a stop requested meanwhile still wins and the new stream is stopped, not kept.
        auto stream = PulseAudio::shared().recordSinkInput(*sinkInput, configuration_.sampleRate,
                                                           configuration_.channelCount, std::move(record), serverTimeout);
        std::lock_guard guard(lock_);
        if (stopRequested_) {
            stream->stop();
            throw ApplicationAudioError("The application audio stream was stopped.");
        }
        record_ = std::move(stream);
    }

    const std::shared_ptr<SerialExecutor> executor_;
    const ShareableApplication application_;
    const ApplicationAudioConfiguration configuration_;
    const Callbacks callbacks_;
    std::mutex lock_;
    // Read and written under `lock_` from both the executor and the server's callback thread.
    bool stopRequested_ = false;
    // Non-null exactly while capture runs; `stopCapture` takes it, and `start` sets it only once.
    std::unique_ptr<PulseRecordStream> record_;
};

class PulseApplicationSource final : public ApplicationAudioSource {
public:
    void shareableApplications(
        std::function<void(std::vector<ShareableApplication>, std::exception_ptr)> completion) override {
        executor_->post([completion = std::move(completion)] {
            auto inputs = PulseAudio::shared().listSinkInputs(serverTimeout);
            if (!inputs) {
                completion({}, std::make_exception_ptr(ApplicationAudioError("The sound server cannot be reached.")));
                return;
            }
            completion(platform::desktop::shareableApplications(*inputs), nullptr);
        });
    }

    std::shared_ptr<ApplicationAudioStream> makeStream(const ShareableApplication& application,
                                                       const ApplicationAudioConfiguration& configuration,
                                                       ApplicationAudioStream::Callbacks callbacks) override {
        // Checks run synchronously on the caller's thread and throw before any server work; a zero
        // rate or channel count is refused.
        if (!configuration.capturesAudio) throw ApplicationAudioError("The stream captures no audio.");
        if (configuration.sampleRate == 0 || configuration.channelCount == 0)
            throw ApplicationAudioError("The stream's audio format is not supported.");
        // Refused only when the application is this very process. An application without a pid (0)
        // never matches `getpid()`.
        if (configuration.excludesCurrentProcessAudio && application.processIdentifier == getpid())
            throw ApplicationAudioError("This application's own audio is not captured.");
        return std::make_shared<PulseApplicationStream>(executor_, application, configuration, std::move(callbacks));
    }

private:
    // Blocking server calls of every stream, one at a time, off the caller's thread.
    std::shared_ptr<SerialExecutor> executor_ = std::make_shared<SerialExecutor>();
};

}  // namespace

std::shared_ptr<ApplicationAudioSource> ApplicationAudioSource::pulseAudio() {
    // A function-local static gives one source for the whole process, created on first call.
    static const std::shared_ptr<ApplicationAudioSource> source = std::make_shared<PulseApplicationSource>();
    return source;
}

}  // namespace platform::desktop
