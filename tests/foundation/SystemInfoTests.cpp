/*
 * Checks the host report and the ASR performance metrics. The summary must begin with the OS name
 * and contain each labelled field, and the peak resident memory must be at least the current
 * value. Concurrent logOnce calls must compute the summary only once, and the metrics must print
 * fixed lines and round-trip through keyed JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/text/Json.hpp"
#include "Sonavex/foundation/SystemInfo.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::caughtError;

TEST(SystemInfo, SummaryDescribesThisMachine) {
    auto s = SystemInfo::summary();
    // rfind with start position 0 can match only at the front, so this checks the prefix.
    EXPECT_EQ(s.rfind("Linux ", 0), 0u) << s;
    for (const char* part : {", arch=", ", chip=", ", cores=", ", mem="})
        EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
    auto rss = SystemInfo::currentResidentMemoryBytes();
    auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(rss && peak);
    EXPECT_GE(*peak, *rss);
}

TEST(SystemInfo, LogsOncePerProcessEvenFromConcurrentLoads) {
    AppLogger logger("Test");
    std::vector<std::thread> loads;
    for (int i = 0; i < 8; ++i) loads.emplace_back([&] { SystemInfo::logOnce(logger); });
    for (auto& t : loads) t.join();
    SystemInfo::logOnce(logger);
    EXPECT_EQ(SystemInfoReporter::shared().summariesComputed(), 1);
}

TEST(ASRPerformanceMetrics, SummaryLines) {
    // Fields run preprocessor, encoder, decoder, total, RTFx, peak memory and GPU. Times print
    // with three decimals, so 0.1234 shows as 0.123s and 4.0004 as 4.000s.
    ASRPerformanceMetrics m{0.1234, 1, 2.5, 4.0004, 37.5f, 512, std::nullopt};
    EXPECT_EQ(m.summary(),
              "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 1.000s\n- Decoder: 2.500s\n"
              "- Total: 4.000s\n- RTFx: 37.5x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    m.gpuUtilization = 42;
    auto s = m.summary();
    EXPECT_EQ(s.substr(s.rfind('\n') + 1), "- GPU Utilization: 42.0%");
}

TEST(ASRPerformanceMetrics, KeyedCodingRoundTripsAndRequiresKeys) {
    ASRPerformanceMetrics m{0.5, 1.25, 2, 4, 30, 100, std::nullopt};
    nlohmann::json j = m;
    // With no GPU value, the key is left out rather than written as null.
    EXPECT_FALSE(j.contains("gpuUtilization"));
    EXPECT_EQ(j.get<ASRPerformanceMetrics>(), m);
    m.gpuUtilization = 12.5f;
    j = m;
    EXPECT_EQ(j.get<ASRPerformanceMetrics>(), m);
    // Removing a required key must make decoding fail with keyNotFound and name that key.
    j.erase("rtfx");
    if (auto e = caughtError<platform::json::DecodingError>([&] { (void)j.get<ASRPerformanceMetrics>(); })) {
        EXPECT_EQ(e->kind(), platform::json::DecodingError::Kind::keyNotFound);
        EXPECT_EQ(e->key(), "rtfx");
        EXPECT_EQ(e->description(), "The data couldn\u2019t be read because it is missing.");
    }
}
