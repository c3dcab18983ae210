#include "tests/support/corechecks/CoreCheckRun.hpp"

#include <chrono>

#include "Platform/system/Files.hpp"
#include "tests/host/HostHarness.hpp"

namespace corvane::test {
namespace fs = std::filesystem;

CoreCheckStorage::CoreCheckStorage(bool withTmp, bool withLogs) {
    folder_ = platform::fs::makeTemporaryDirectory("corvane-core-checks");
    root_ = folder_ / "storage";
    fs::create_directories(root_);
    if (withTmp) fs::create_directories(root_ / "tmp");
    if (withLogs) fs::create_directories(root_ / "logs");
}

CoreCheckStorage::~CoreCheckStorage() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

CoreCheckRun runCoreChecks(const fs::path& storage, const std::vector<std::string>& arguments) {
    host::LaunchOptions options;
    options.storage = storage;
    options.createStorageTmp = false;
    options.pipeFlag = false;
    options.launchReports = true;  // every line counts: the model-stage event is part of the report
    // The recorder through a shell that sends its standard error to a file: "$0" is the program, "$1" the file.
    options.program = "/bin/sh";
    const fs::path errors = storage.parent_path() / "stderr.txt";
    options.arguments = {"-c", "f=$1; shift; exec \"$0\" \"$@\" 2>\"$f\"",
                         host::RecorderProcess::program().string(), errors.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // Beside the storage root, so the test can look at the suites after the run.
    const fs::path config = storage.parent_path() / "config";
    options.environment["XDG_CONFIG_HOME"] = config.string();
    host::RecorderProcess recorder(options);
    CoreCheckRun run;
    run.lines = recorder.remainingLines(std::chrono::seconds(240));
    run.status = recorder.waitForExit(std::chrono::seconds(60));
    run.standardError = platform::fs::tryReadFile(errors).value_or("");
    run.configHome = config;
    return run;
}

}  // namespace corvane::test
