#include "CorvaneRecorder/app/App.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#include <unistd.h>

#include "CorvaneRecorder/checks/CoreChecks.hpp"
#include "CorvaneRecorder/checks/HandoffTest.hpp"
#include "CorvaneRecorder/checks/SoakCheck.hpp"
#include "CorvaneRecorder/checks/SyntheticCheck.hpp"
#include "CorvaneRecorder/checks/UiCheckSettings.hpp"
#include "CorvaneRecorder/checks/UiTest.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/core/Storage.hpp"
#include "CorvaneRecorder/host/HostPipe.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/host/InstanceLock.hpp"
#include "CorvaneRecorder/host/TerminationSignals.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/text/Json.hpp"

namespace corvane {

namespace {

bool has(const std::vector<std::string>& arguments, const char* flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// Reports a failed model-backed check with the thrown error's type.
void emitModelCheckFailure(std::exception_ptr error) {
    host::events::Check check;
    check.ok = false;
    check.code = "model-or-synthetic-check-failed";
    // The event names the type only; the reason (for a full disk: where, and how much more is needed) goes to the
    // standard error, where the person who ran the check reads it.
    std::string reason = platform::describe(error);
    try {
        std::rethrow_exception(error);
    } catch (const CorvaneError& e) {
        check.errorType = errorTypeName(typeid(e));
        if (!e.detail().empty()) reason += ": " + e.detail();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        check.errorType = type ? errorTypeName(*type) : std::string("unknown");
    }
    emit(host::events::check(check));
    std::fprintf(stderr, "Model check failed: %s\n", reason.c_str());
}

void emitModelCheckSuccess(const std::vector<std::string>& arguments) {
    host::events::Check check;
    check.ok = true;
    check.mode = arguments.empty() ? std::string() : arguments.back();
    emit(host::events::check(check));
}

// The processor's preparation, then the synthetic check and/or the soak check, in that order, on the check loop.
checks::CheckTask<void> speechChecks(checks::CheckEnvironment environment, SpeechProcessor& processor, bool download,
                                     bool selfTest, bool soakTest) {
    auto step = checks::offMain(*environment.loop, *environment.worker, [&processor, download] {
        processor.prepare(download);
        if (platform::env::get("CORVANE_TRANSCRIPTION_MODE") == "frontier")
            processor.setMode(TranscriptionMode::frontier, download);
    });
    co_await step;
    if (selfTest) co_await checks::SyntheticCheck::run(environment, processor);
    if (soakTest) co_await checks::SoakCheck::run(environment, processor);
}

// The model-backed check modes: "--models" prepares the speech models (downloading what is missing) and reports;
// "--self-test" and "--soak-test" run their checks over the prepared processor. They run on the check loop of the
// main thread; the processor's blocking work runs on a worker.
int runModelChecks(const std::vector<std::string>& arguments) {
    const bool download = has(arguments, "--models");
    const auto loop = std::make_shared<checks::CheckLoop>();
    checks::CheckEnvironment environment;
    environment.loop = loop;
    environment.root = storageURL();
    SpeechProcessor processor(environment.root);
    checks::startCheck(
        speechChecks(environment, processor, download, has(arguments, "--self-test"), has(arguments, "--soak-test")),
        [loop, &arguments](std::exception_ptr error) {
            if (error) {
                emitModelCheckFailure(error);
                loop->stop(1);
            } else {
                emitModelCheckSuccess(arguments);
                loop->stop(0);
            }
        });
    return loop->run();
}

// The interface snapshot and hand-off test modes build their own objects: no controller, no host and no lock.
// Without a display the application object cannot exist, so the mode fails with its usual event.
int runUiTestMode(int argc, char** argv) {
    if (!platform::desktop::Application::displayAvailable()) {
        host::events::Check check;
        check.ok = false;
        check.mode = "ui-test";
        emit(host::events::check(check));
        return 1;
    }
    platform::desktop::Application application(argc, argv);
    UiTestEnvironment environment;
    environment.root = storageURL();
    // The checks switch settings back and forth; their scratch store keeps that away from the user's file.
    environment.defaults = &uiCheckSettings();
    return runUiTest(std::move(environment));
}

int runHandoffTestMode(int argc, char** argv, const std::vector<std::string>& arguments) {
    if (!platform::desktop::Application::displayAvailable()) {
        host::events::Check check;
        check.ok = false;
        check.mode = "desktop-handoff-test";
        check.code = "handoff-failed";
        emit(host::events::check(check));
        return 1;
    }
    platform::desktop::Application application(argc, argv);
    application.setAccessory();
    HandoffTestEnvironment environment;
    environment.chatgpt = has(arguments, "--chatgpt");
    auto test = startHandoffTest(std::move(environment), [&application](int status) { application.exit(status); });
    const int status = application.run();
    test.reset();  // the hand-off's timers go while the application object still exists
    return status;
}

int showAndExit(Alerts& alerts, Alert alert, int status) {
    alerts.show(alert);
    return status;
}

// The storage root cannot hold the lock files at all (no "tmp" folder, no access, not mounted). This is not an
// update and not a second instance, so it is named as what it is and the start fails.
int storageUnavailable(Alerts& alerts, const std::filesystem::path& root) {
    emit(host::events::error("storage-unavailable"));
    const bool portable = environmentIsOne("CORVANE_PORTABLE");
    return showAndExit(alerts,
                       {"Corvane’s storage is unavailable",
                        portable ? "Check available disk space and that Corvane can write to its folder, then reopen "
                                   "the app."
                                 : "Check that the storage folder " + folderForPeople(root) +
                                       " is there and that its tmp folder exists, then try again.",
                        {"OK"}},
                       1);
}

int runLiveApplication(int argc, char** argv, const std::vector<std::string>& arguments) {
    if (platform::env::get("CORVANE_PIPE") != "1" || ::isatty(STDOUT_FILENO)) {
        emit(host::events::error("launch-with-mise-run-start"));
        return 1;
    }
    const bool smokeTest = has(arguments, "--smoke-test");
    if (!platform::desktop::Application::displayAvailable()) {
        // Without a display the toolkit would abort the process; say why instead.
        emit(host::events::error("display-unavailable"));
        return 1;
    }
    platform::desktop::Application application(argc, argv);
    const std::shared_ptr<Alerts> alerts = Alerts::makeDefault();
    const auto root = storageURL();

    if (!smokeTest) {
        // The host holds this lock while it installs an update; the probe keeps nothing.
        const auto probe = InstanceLock::attempt(root / "tmp" / "update.lock");
        if (!probe.lock) {
            if (probe.failure == InstanceLock::Failure::unusable) return storageUnavailable(*alerts, root);
            return showAndExit(*alerts,
                               {"Corvane is updating", "Wait for the update to finish, then open the app again.",
                                {"OK"}},
                               0);
        }
    }

    auto instance = InstanceLock::attempt(root / "tmp" / "corvane.lock", root);
    if (!instance.lock) {
        if (smokeTest) {
            host::events::Check check;
            check.ok = false;
            check.code = "already-running-or-lock-unavailable";
            emit(host::events::check(check));
            return 1;
        }
        if (instance.failure == InstanceLock::Failure::unusable) return storageUnavailable(*alerts, root);
        const bool portable = environmentIsOne("CORVANE_PORTABLE");
        return showAndExit(*alerts,
                           {"Corvane is already open, or its storage is unavailable",
                            portable ? "Use the existing Corvane window. If there is none, check available disk space "
                                       "and reopen the app."
                                     : "Use the existing overlay. If there is none, check that the storage folder " +
                                           folderForPeople(root) + " is there before trying again.",
                            {"OK"}},
                           0);
    }
    // Held for the life of the process; the system releases it when the process ends.
    [[maybe_unused]] static std::unique_ptr<InstanceLock> heldForLife = std::move(instance.lock);

    // Made once and never replaced; it lives until the event loop ends, and goes before the application object.
    const auto controller = std::make_shared<AppController>(alerts, Settings::standard());
    application.setDelegate(controller);
    // From here a SIGTERM or SIGINT is handled on the main loop: during a meeting the words heard so far reach the
    // host before the process ends.
    const TerminationSignals terminationSignals([weak = std::weak_ptr<AppController>(controller)](int) {
        if (auto c = weak.lock()) c->terminationSignalled();
    });
    const int status = application.run();
    if (AppController::BackgroundJob::running() > 0) {
        // A model load, mode switch or meeting worker is still running on its own thread and holds the processor;
        // tearing the application and the program's statics down under it would crash. The host has every event
        // written so far; end here.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace

std::string errorTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    const std::string name = status == 0 && demangled ? demangled.get() : type.name();
    // Split at "::" outside template arguments; the first namespace names the module.
    std::vector<std::string> parts;
    int depth = 0;
    std::string current;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            parts.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
    }
    parts.push_back(current);
    static const std::pair<const char*, const char*> modules[] = {
        {"corvane", "CorvaneRecorder"}, {"sonavex", "Sonavex"}, {"platform", "Platform"}};
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part = parts[i];
        const bool last = i + 1 == parts.size();
        if (i == 0 && !last) {
            for (const auto& [space, module] : modules)
                if (part == space) part = module;
        } else if (!last && (part == "(anonymous namespace)" || (!part.empty() && std::islower(static_cast<unsigned char>(part[0]))))) {
            continue;  // an inner namespace, not an enclosing type
        }
        if (!result.empty()) result += '.';
        result += part;
    }
    return result;
}

std::string checkModeSwitch(const std::vector<std::string>& arguments) {
    for (const char* flag : {"--core-test", "--desktop-handoff-test", "--ui-test"})
        if (has(arguments, flag)) return flag;
    for (const char* flag : {"--models", "--self-test", "--soak-test"})
        if (has(arguments, flag)) return flag;
    return {};
}

int CorvaneMain::main(int argc, char** argv) {
    ignoreBrokenPipeSignal();
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const std::string mode = checkModeSwitch(arguments);
    // The check modes come first, in dispatch order; none of them starts the live application.
    if (mode == "--core-test") return CoreChecks::main(argc, argv);
    if (mode == "--models" || mode == "--self-test" || mode == "--soak-test") return runModelChecks(arguments);
    if (mode == "--ui-test") return runUiTestMode(argc, argv);
    if (mode == "--desktop-handoff-test") return runHandoffTestMode(argc, argv, arguments);
    return runLiveApplication(argc, argv, arguments);
}

}  // namespace corvane
