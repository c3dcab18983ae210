// The write guard in a spawned helper (it cannot be lifted, so it never runs in the test process): writes of every
// kind fail with EACCES on every thread, while reads, read-only mappings and standard output keep working.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Platform/system/Files.hpp"
#include "tests/host/HostHarness.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>

namespace {

namespace fs = std::filesystem;

TEST(WriteGuard, DeniesEveryWriteOnEveryThreadAndKeepsReads) {
    platform::fs::TemporaryDirectory scratch("write-guard");
    platform::fs::writeFile(scratch.path() / "existing", "contents");

    corvane::host::LaunchOptions options;
    options.program = CORVANE_WRITE_GUARD_PROBE;
    options.arguments = {scratch.path().string()};
    corvane::host::RecorderProcess probe(options);
    std::map<std::string, nlohmann::json> results;
    for (const auto& line : probe.remainingLines(std::chrono::seconds(60))) {
        const auto event = nlohmann::json::parse(line);
        results[event.at("probe").get<std::string>()] = event;
    }
    EXPECT_EQ(probe.waitForExit(std::chrono::seconds(30)), 0);

    ASSERT_TRUE(results.count("guard"));
    EXPECT_EQ(results["guard"]["result"], 0);
    EXPECT_EQ(results["second-guard"]["result"], 0);
    for (const char* denied : {"thread-create", "create", "open-read-write", "open-append", "open-truncate", "truncate",
                               "unlink", "rename", "mkdir", "symlink", "chmod", "remove-all"}) {
        ASSERT_TRUE(results.count(denied)) << denied;
        EXPECT_EQ(results[denied]["result"], -1) << denied;
        EXPECT_EQ(results[denied]["errno"], EACCES) << denied;
    }
    for (const char* allowed : {"read", "mmap-read"}) EXPECT_EQ(results[allowed]["result"], 0) << allowed;

    // Nothing changed on disk.
    EXPECT_EQ(platform::fs::readFile(scratch.path() / "existing"), "contents");
    for (const char* name : {"from-thread", "created", "renamed", "made", "link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / name))) << name;
}

}  // namespace
