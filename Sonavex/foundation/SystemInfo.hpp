#pragma once
// Host and process facts for the model loaders, and the per-stage timing record a recognition result can carry.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

namespace SystemInfo {
// Fixed by the build's target architecture.
extern const bool isArm64;   // true on arm64 builds
extern const bool isX86_64;  // true on x86_64 builds
// "Linux <os>, arch=<arch>, chip=<cpu>, cores=<active>/<count>, mem=<physical>".
std::string summary();
std::optional<uint64_t> currentResidentMemoryBytes();
std::optional<uint64_t> peakResidentMemoryBytes();
// Describes the host once per process (the first model load computes the summary; later calls do nothing).
void logOnce(const AppLogger& logger);
}  // namespace SystemInfo

class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    void logIfNeeded(const AppLogger& logger);
    // For tests: how many times the summary was computed by this reporter.
    int summariesComputed() const;

private:
    mutable std::mutex mutex_;
    bool didLog_ = false;
    int computed_ = 0;
};

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    std::string summary() const;
    bool operator==(const ASRPerformanceMetrics&) const = default;
};

// Keyed serialisation: every key required except "gpuUtilization" (written only when present).
void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m);
void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m);  // throws platform::json::DecodingError

}  // namespace sonavex
