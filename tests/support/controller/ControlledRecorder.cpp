/*
 * Starts the fixture recorder with its own temporary storage and config folders, then exchanges
 * JSON with it: commands go out through send, and every event any wait reads is appended to
 * events, so seen and eventNames can look back at what earlier waits consumed. control and
 * eventsBeforeBarrier tag each request with an id from the shared nextRequest_ counter and wait
 * for the control-reply carrying that id. The constructor writes models, tmp and settings before
 * the child starts, so they already exist when it launches.
 */
#include "tests/support/controller/ControlledRecorder.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "tests/support/app/SpeechFixtures.hpp"

namespace corvane::testsupport {

ControlledRecorder::ControlledRecorder(ControlledLaunch launch) {
    settingsFile_ = config_.path() / "corvane" / "settings.json";
    // With storageIsSettingsFolder, the models and tmp folders go inside $XDG_CONFIG_HOME/corvane
    // beside settings.json; otherwise they go in the separate storage temporary folder.
    const std::filesystem::path root = launch.storageIsSettingsFolder ? settingsFile_.parent_path() : storage_.path();
    if (launch.models) writeModelsRoot(root / "models");
    std::filesystem::create_directories(root / "tmp");
    if (launch.settings) {
        std::filesystem::create_directories(settingsFile_.parent_path());
        platform::fs::writeFile(settingsFile_, *launch.settings);
    }
    // Runs after the settings file is written, so the callback can inspect or replace it, and
    // before the process exists.
    if (launch.beforeStart) launch.beforeStart(settingsFile_);
    host::LaunchOptions options;
    options.program = CORVANE_RECORDER_FIXTURES;
    options.launchReports = true;
    options.arguments = launch.arguments;
    options.storage = root;
    options.environment = launch.environment;
    // Set after copying launch.environment, so it always overrides a test's value; the config home
    // is config_, and settingsFile_ lies under it.
    options.environment["XDG_CONFIG_HOME"] = config_.path().string();
    // emplace inserts only when the name is absent, so a value the test put in launch.environment
    // survives; any other listed name gets an empty optional.
    for (const char* name : {"CORVANE_MODELS", "CORVANE_TRANSCRIPTION_MODE", "REGISTRY_URL", "MODEL_REGISTRY_URL"})
        options.environment.emplace(name, std::nullopt);
    if (!launch.diskFull) {
        process_ = std::make_unique<host::RecorderProcess>(options);
        return;
    }
    // The child inherits the limit and the ignored signal; the test process gets its own back at once (the harness
    // only makes folders before it starts the child).
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Only the soft limit drops to 0 and the hard limit stays, so the later setrlimit can raise it
    // back.
    rlimit none = previous;
    none.rlim_cur = 0;
    // With SIGXFSZ ignored, a write past the limit fails instead of ending the process with the
    // signal's default action.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &none);
    // Both the limit and the handler are restored on every path, including a throwing launch;
    // otherwise later file writes by the test process itself would fail.
    try {
        process_ = std::make_unique<host::RecorderProcess>(options);
    } catch (...) {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        throw;
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
}

ControlledRecorder::~ControlledRecorder() = default;

nlohmann::json ControlledRecorder::settings() const {
    const auto text = platform::fs::tryReadFile(settingsFile_);
    if (!text) return nlohmann::json::object();
    return nlohmann::json::parse(*text);
}

void ControlledRecorder::send(const nlohmann::json& command) { process_->send(command); }

std::optional<nlohmann::json> ControlledRecorder::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                          std::chrono::milliseconds timeout) {
    // The timeout covers the whole wait, not each read: with 60 s and two non-matching events at
    // 20 s and 50 s, the next read gets only the 10 s that remain.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = process_->nextEvent(left);
        // No event means the output ended or time ran out; the events read before that stay in
        // events.
        if (!event) return std::nullopt;
        // Each event is stored before matching, so the matched event is also the last entry in
        // events.
        events.push_back(*event);
        if (match(*event)) return event;
    }
}

std::optional<nlohmann::json> ControlledRecorder::waitForEvent(const std::string& name,
                                                               std::chrono::milliseconds timeout) {
    // Events without an "event" key compare as an empty name and never match a non-empty name.
    return waitFor([&](const nlohmann::json& e) { return e.value("event", "") == name; }, timeout);
}

std::optional<nlohmann::json> ControlledRecorder::seen(const std::string& name) const {
    // Searching from the back returns the most recent event with that name.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->value("event", "") == name) return *it;
    return std::nullopt;
}

std::string ControlledRecorder::eventNames() const {
    std::string names;
    // Names are joined by single spaces, and an event without a name shows as "?".
    for (const auto& event : events) names += (names.empty() ? "" : " ") + event.value("event", "?");
    return names;
}

nlohmann::json ControlledRecorder::control(const std::string& action, const nlohmann::json& extra) {
    // The counter is shared with eventsBeforeBarrier, so ids never repeat: a first control gives
    // request-1, and a following barrier gives barrier-2.
    const std::string requestId = "request-" + std::to_string(nextRequest_++);
    nlohmann::json command = extra;
    command["command"] = "control";
    command["action"] = action;
    command["requestId"] = requestId;
    send(command);
    const auto reply = waitFor([&](const nlohmann::json& e) {
        return e.value("event", "") == "control-reply" && e.value("requestId", "") == requestId;
    });
    // With no reply within the default 60 s, the result is a null JSON value; a reply lacking
    // "result" makes at throw.
    return reply ? reply->at("result") : nlohmann::json();
}

nlohmann::json ControlledRecorder::control(const std::string& action) {
    return control(action, nlohmann::json::object());
}

std::vector<nlohmann::json> ControlledRecorder::eventsBeforeBarrier() {
    // The event count is taken before sending, so the slice holds only events read during this
    // call.
    const std::size_t first = events.size();
    const std::string requestId = "barrier-" + std::to_string(nextRequest_++);
    send({{"command", "control"}, {"action", "status"}, {"requestId", requestId}});
    const auto reply = waitFor([&](const nlohmann::json& e) {
        return e.value("event", "") == "control-reply" && e.value("requestId", "") == requestId;
    });
    // A non-fatal expectation: the test goes on, and the slice then holds everything read until
    // the wait ended.
    EXPECT_TRUE(reply.has_value()) << "the recorder did not answer the barrier request";
    if (!reply) return {events.begin() + static_cast<std::ptrdiff_t>(first), events.end()};
    // The reply is the last entry in events because waitFor returns right after pushing the match,
    // so end() - 1 drops it.
    return {events.begin() + static_cast<std::ptrdiff_t>(first), events.end() - 1};
}

}  // namespace corvane::testsupport
