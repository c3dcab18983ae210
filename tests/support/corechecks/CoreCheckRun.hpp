#pragma once
// Runs the recorder's core checks as the host would start them: pipes on standard input and output, a storage root
// the test prepares, private XDG folders, offscreen Qt. Standard error goes to a file the run reads back.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

struct CoreCheckRun {
    std::vector<std::string> lines;  // standard output, line by line
    std::string standardError;
    std::optional<int> status;       // none when the run did not end in time
    std::filesystem::path configHome;  // the run's XDG_CONFIG_HOME
};

/// A storage root under a fresh temporary folder with the "tmp" and "logs" folders the checks need, either of them
/// left out on request. The folder is removed when the value goes.
class CoreCheckStorage {
public:
    CoreCheckStorage(bool withTmp = true, bool withLogs = true);
    ~CoreCheckStorage();
    CoreCheckStorage(const CoreCheckStorage&) = delete;
    CoreCheckStorage& operator=(const CoreCheckStorage&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path folder_, root_;
};

/// "corvane <arguments...>" (normally "--core-test") with the storage root; waits for it to end.
CoreCheckRun runCoreChecks(const std::filesystem::path& storage, const std::vector<std::string>& arguments = {"--core-test"});

}  // namespace corvane::test
