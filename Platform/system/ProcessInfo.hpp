#pragma once
// Facts about this process and machine, read from /proc and /sys.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::process {

struct MemoryFigures {
    uint64_t residentBytes = 0;      // VmRSS
    uint64_t peakResidentBytes = 0;  // VmHWM
};
// Memory of a process (pid 0 = this one); absent when /proc cannot be read.
std::optional<MemoryFigures> memoryFigures(int pid = 0);

// Operating-system version text, e.g. "Debian GNU/Linux 12 (bookworm), kernel 6.1.0".
std::string osVersionString();
// The platform level this build's stand-ins provide, in the numbering the engines test against
// (15.0: stateful models and multifunction bundles are available). Never the kernel's version.
// Tests may override it with OperatingSystemVersionOverride.
struct OperatingSystemVersion {
    int major = 15;
    int minor = 0;
    int patch = 0;
    friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};
OperatingSystemVersion operatingSystemVersion();
bool isOperatingSystemAtLeast(OperatingSystemVersion version);

// Replaces the reported level for its lifetime (process-wide; restores the previous one).
class OperatingSystemVersionOverride {
public:
    explicit OperatingSystemVersionOverride(OperatingSystemVersion version);
    ~OperatingSystemVersionOverride();
    OperatingSystemVersionOverride(const OperatingSystemVersionOverride&) = delete;
    OperatingSystemVersionOverride& operator=(const OperatingSystemVersionOverride&) = delete;

private:
    std::optional<OperatingSystemVersion> previous_;
};

// The CPU model name from /proc/cpuinfo ("model name", else "Hardware"/"Processor"); absent when unknown.
std::optional<std::string> cpuModelName();
// The machine model from DMI (/sys/devices/virtual/dmi/id/product_name, else the device tree model); absent when unknown.
std::optional<std::string> machineModel();
unsigned activeProcessorCount();  // processors this process may run on
unsigned threadCount();           // threads of this process now (0 when /proc cannot be read)
unsigned processorCount();        // processors configured in the system
uint64_t physicalMemoryBytes();
// The architecture this build targets ("x86_64", "arm64", ...).
std::string buildArchitecture();
// Base-1024 byte count in the style of the platform's byte-count formatter ("24 GB", "1.5 MB", "512 bytes").
std::string formatByteCountBinary(uint64_t bytes);

}  // namespace platform::process
