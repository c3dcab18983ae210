/*
 * Builds a one-line host description, reads the process's current and peak resident memory, logs
 * the host description at most once per process, and formats and converts per-stage timing metrics
 * to and from JSON. Host facts come from the platform process helpers, and memory figures from a
 * fresh task VM-info read on every call. SystemInfo::logOnce forwards to a process-wide reporter
 * whose mutex and flag make only the first call compute and log the summary.
 */
#include "Sonavex/foundation/SystemInfo.hpp"

#include <cstdio>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"
#include "Platform/system/ProcessInfo.hpp"
#include "Platform/text/Json.hpp"

namespace sonavex {

namespace SystemInfo {

#if defined(__aarch64__)
const bool isArm64 = true;
const bool isX86_64 = false;
#elif defined(__x86_64__)
const bool isArm64 = false;
const bool isX86_64 = true;
#else
// Any other target architecture leaves both flags false.
const bool isArm64 = false;
const bool isX86_64 = false;
#endif

std::string summary() {
    namespace p = platform::process;
    // The chip name falls back from the CPU model name to the machine model, then to
    // "UnknownChip".
    std::string chip = p::cpuModelName().value_or(p::machineModel().value_or("UnknownChip"));
    return "Linux " + p::osVersionString() + ", arch=" + p::buildArchitecture() + ", chip=" + chip +
           ", cores=" + std::to_string(p::activeProcessorCount()) + "/" + std::to_string(p::processorCount()) +
           ", mem=" + p::formatByteCountBinary(p::physicalMemoryBytes());
}

namespace {
std::optional<sonavex_task_vm_info> vmInfo() {
    sonavex_task_vm_info info{};
    // A nonzero status from the read means failure and yields no value, so both memory queries
    // give nullopt together.
    if (sonavex_task_vm_info_read(get_current_task_port(), &info) != 0) return std::nullopt;
    return info;
}
}  // namespace

std::optional<uint64_t> currentResidentMemoryBytes() {
    auto i = vmInfo();
    if (!i) return std::nullopt;
    return i->resident_size;
}

std::optional<uint64_t> peakResidentMemoryBytes() {
    auto i = vmInfo();
    if (!i) return std::nullopt;
    return i->resident_size_peak;
}

void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

}  // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
    // A function-local static is built once, on first use, even with concurrent first calls.
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    std::lock_guard l(mutex_);
    // The lock is held through the summary and the log line, so a concurrent caller waits and then
    // returns here. The flag is set before the summary is built, so a call whose summary or
    // logging throws still counts as done.
    if (didLog_) return;
    didLog_ = true;
    ++computed_;
    logger.info("Host environment: " + SystemInfo::summary());
}

int SystemInfoReporter::summariesComputed() const {
    std::lock_guard l(mutex_);
    return computed_;
}

namespace {
// snprintf writes at most 63 characters plus the terminator, cutting anything longer.
std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}
}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string s = "Performance Metrics:\n";
    s += "- Preprocessor: " + fmt("%.3f", preprocessorTime) + "s\n";
    s += "- Encoder: " + fmt("%.3f", encoderTime) + "s\n";
    s += "- Decoder: " + fmt("%.3f", decoderTime) + "s\n";
    s += "- Total: " + fmt("%.3f", totalProcessingTime) + "s\n";
    s += "- RTFx: " + fmt("%.1f", static_cast<double>(rtfx)) + "x real-time\n";
    s += "- Peak Memory: " + fmt("%.1f", static_cast<double>(peakMemoryMB)) + " MB\n";
    // The last line has no trailing newline; "%%" prints a literal percent sign.
    s += "- GPU Utilization: " + (gpuUtilization ? fmt("%.1f%%", static_cast<double>(*gpuUtilization)) : "N/A");
    return s;
}

void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m) {
    j = nlohmann::json::object();
    j["preprocessorTime"] = m.preprocessorTime;
    j["encoderTime"] = m.encoderTime;
    j["decoderTime"] = m.decoderTime;
    j["totalProcessingTime"] = m.totalProcessingTime;
    j["rtfx"] = m.rtfx;
    j["peakMemoryMB"] = m.peakMemoryMB;
    if (m.gpuUtilization) j["gpuUtilization"] = *m.gpuUtilization;
}

void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m) {
    namespace js = platform::json;
    // Decoding into a local and assigning only at the end leaves m untouched when a required key
    // throws.
    ASRPerformanceMetrics out;
    out.preprocessorTime = js::requireDouble(j, "preprocessorTime");
    out.encoderTime = js::requireDouble(j, "encoderTime");
    out.decoderTime = js::requireDouble(j, "decoderTime");
    out.totalProcessingTime = js::requireDouble(j, "totalProcessingTime");
    out.rtfx = static_cast<float>(js::requireDouble(j, "rtfx"));
    out.peakMemoryMB = static_cast<float>(js::requireDouble(j, "peakMemoryMB"));
    if (auto g = js::decodeOptionalDouble(j, "gpuUtilization")) out.gpuUtilization = static_cast<float>(*g);
    m = out;
}

}  // namespace sonavex
