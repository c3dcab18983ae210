// "corvane --core-test" as a host starts it: the three report lines, the files it leaves and does not leave, a second
// run over the same storage, and the failures when a folder the checks need is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QByteArray>
#include <QImage>

#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "tests/support/corechecks/CoreCheckRun.hpp"

using corvane::test::CoreCheckRun;
using corvane::test::CoreCheckStorage;
using corvane::test::runCoreChecks;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool emptyOrMissing(const fs::path& folder) { return !fs::exists(folder) || fs::is_empty(folder); }

// The three lines of a passing run, in order, each with its keys sorted.
void expectPassingReport(const CoreCheckRun& run, const fs::path& storage) {
    ASSERT_EQ(run.status, 0) << run.standardError;
    ASSERT_EQ(run.lines.size(), 3u) << run.standardError;
    for (const auto& line : run.lines) EXPECT_EQ(json::parse(line).dump(), line);  // compact, keys sorted

    const json screenshot = json::parse(run.lines[0]);
    EXPECT_EQ(screenshot["event"], "screenshot-encoding-check");
    EXPECT_EQ(screenshot["limit"], 100);
    EXPECT_EQ(screenshot["maxBytes"], 200000);
    EXPECT_GE(screenshot["textWidth"].get<int>(), 1280);
    EXPECT_LE(screenshot["textWidth"].get<int>(), 1920);
    EXPECT_LE(screenshot["detailWidth"].get<int>(), 1919);
    EXPECT_LT(screenshot["textCompactBytes"].get<int>(), screenshot["textOriginalBytes"].get<int>());
    EXPECT_LE(screenshot["detailCompactBytes"].get<int>(), 200000);

    EXPECT_EQ(json::parse(run.lines[1]), (json{{"event", "model-stage"}, {"stage", "loading-canary-v2"}}));
    EXPECT_EQ(json::parse(run.lines[2]), (json{{"event", "core-checks"}, {"passed", 31}}));

    // The kept file is the compact text image; nothing else stays behind.
    const auto jpeg = platform::fs::tryReadFile(storage / "logs" / "synthetic-screenshot-text.jpg");
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(static_cast<long long>(jpeg->size()), screenshot["textCompactBytes"].get<long long>());
    const QImage decoded = QImage::fromData(QByteArray(jpeg->data(), static_cast<qsizetype>(jpeg->size())), "JPEG");
    EXPECT_EQ(decoded.width(), screenshot["textWidth"].get<int>());
    EXPECT_TRUE(emptyOrMissing(storage / "tmp"));  // no lock file, no scratch storage root
    EXPECT_TRUE(emptyOrMissing(run.configHome / "corvane" / "suites"));
}

}  // namespace

TEST(CoreCheckRun, PassesTwiceOverOneStorageRootAndLeavesOnlyTheScreenshot) {
    CoreCheckStorage storage;
    const CoreCheckRun first = runCoreChecks(storage.root());
    expectPassingReport(first, storage.root());
    const CoreCheckRun second = runCoreChecks(storage.root());  // fresh scratch names; the screenshot is replaced
    expectPassingReport(second, storage.root());
}

TEST(CoreCheckRun, WinsOverTheInterfaceChecks) {
    CoreCheckStorage storage;
    const CoreCheckRun run = runCoreChecks(storage.root(), {"--core-test", "--ui-test"});
    expectPassingReport(run, storage.root());
}

TEST(CoreCheckRun, AMissingFolderStopsTheRunAtTheFirstCheckThatNeedsIt) {
    const struct {
        bool withTmp, withLogs;
        const char* failedCheck;
    } cases[] = {{true, false, "testScreenshotEncodingPreservesTextAndBoundsDetailedImages"},
                 {false, true, "testInstanceLockReleasesAfterOwnerExits"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failedCheck);
        CoreCheckStorage storage(c.withTmp, c.withLogs);
        const CoreCheckRun run = runCoreChecks(storage.root());
        ASSERT_TRUE(run.status);
        EXPECT_NE(*run.status, 0);
        for (const auto& line : run.lines) EXPECT_EQ(json::parse(line).value("event", ""), "screenshot-encoding-check");
        EXPECT_NE(run.standardError.find(c.failedCheck), std::string::npos) << run.standardError;
        EXPECT_NE(run.standardError.find("CorvaneRecorder/CoreChecks:"), std::string::npos) << run.standardError;
        // Nothing was written in the missing folder's place.
        EXPECT_EQ(fs::exists(storage.root() / "tmp"), c.withTmp);
        EXPECT_EQ(fs::exists(storage.root() / "logs"), c.withLogs);
    }
}
