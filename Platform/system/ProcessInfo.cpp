/*
 * Reads facts about this process and machine from /proc, /sys, /etc/os-release and system calls,
 * each falling back to a default or to nothing when its source is missing. The text sources are
 * parsed line by line with small helpers. It also formats byte counts. It holds a process-wide,
 * mutex-guarded override for the reported platform level, which OperatingSystemVersionOverride
 * sets and restores.
 */
#include "Platform/system/ProcessInfo.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "Platform/system/Files.hpp"

namespace platform::process {

namespace {
// Strips spaces, tabs and line ends at both ends; a string made only of those gives an empty
// string.
std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    auto e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, e - b + 1);
}

std::optional<uint64_t> statusKb(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Matches only a line starting with "<key>:", so "VmRSS:   2048 kB" gives 2048; the unit
        // is not read, and a line whose value is no number is passed over.
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream v(line.substr(key.size() + 1));
            uint64_t kb = 0;
            if (v >> kb) return kb;
        }
    }
    return std::nullopt;
}
}  // namespace

std::optional<MemoryFigures> memoryFigures(int pid) {
    std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    auto text = fs::tryReadFile(path);
    if (!text) return std::nullopt;
    auto rss = statusKb(*text, "VmRSS");
    auto hwm = statusKb(*text, "VmHWM");
    if (!rss) return std::nullopt;
    // /proc reports kB, so 2048 becomes 2097152 bytes; without VmHWM the peak is the resident
    // figure.
    return MemoryFigures{*rss * 1024, (hwm ? *hwm : *rss) * 1024};
}

std::string osVersionString() {
    std::string pretty;
    if (auto rel = fs::tryReadFile("/etc/os-release")) {
        std::istringstream in(*rel);
        std::string line;
        while (std::getline(in, line)) {
            // Every PRETTY_NAME line is read and the last one wins; the quotes go only when both
            // ends have one.
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                pretty = line.substr(12);
                if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"')
                    pretty = pretty.substr(1, pretty.size() - 2);
            }
        }
    }
    utsname u{};
    std::string kernel = ::uname(&u) == 0 ? std::string(u.release) : std::string();
    // Without a name the text is "Linux"; without uname's release it has no kernel part.
    if (pretty.empty()) pretty = "Linux";
    return kernel.empty() ? pretty : pretty + ", kernel " + kernel;
}

std::optional<std::string> cpuModelName() {
    auto text = fs::tryReadFile("/proc/cpuinfo");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    std::optional<std::string> fallback;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto key = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (value.empty()) continue;
        // "model name" ends the search at once; the other keys only keep their first value, used
        // when no model name appears.
        if (key == "model name") return value;
        if (!fallback && (key == "Hardware" || key == "Processor" || key == "cpu model")) fallback = value;
    }
    return fallback;
}

std::optional<std::string> machineModel() {
    for (const char* p : {"/sys/devices/virtual/dmi/id/product_name", "/proc/device-tree/model"}) {
        if (auto t = fs::tryReadFile(p)) {
            std::string v = trim(t->c_str());  // the device tree value ends in NUL
            if (!v.empty()) return v;
        }
    }
    return std::nullopt;
}

unsigned activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors in this process's affinity mask, else the online ones, and never
    // reports fewer than 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned threadCount() {
    std::error_code error;
    unsigned count = 0;
    // Each entry of /proc/self/task is one thread; any error while listing gives 0 rather than a
    // partial count.
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
        ++count;
    return error ? 0 : count;
}

unsigned processorCount() {
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<unsigned>(n) : activeProcessorCount();
}

uint64_t physicalMemoryBytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGE_SIZE);
    // Either figure unknown gives 0.
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

std::string buildArchitecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string formatByteCountBinary(uint64_t bytes) {
    // Like the platform formatter: "Zero KB", "512 bytes", whole numbers from GB up when exact, else up to 3
    // significant digits, units KB, MB, GB, TB counted in 1024s.
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    // Divides by 1024 until below 1024 or at EB, so 1572864 bytes gives 1.5 with u 1 (MB).
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        ++u;
    }
    char buf[64];
    if (u == 0) {
        // KB shows no fraction: 1536 bytes is 1.5 KB and prints as "2 KB".
        std::snprintf(buf, sizeof buf, "%.0f %s", std::round(v), units[u]);
    } else if (u == 1) {
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f %s", v, units[u]);
    }
    std::string s = buf;
    // Drop trailing zeros of the fraction ("24.00 GB" -> "24 GB").
    auto space = s.find(' ');
    auto dot = s.find('.');
    // Only a printed fraction is trimmed: "1.50 GB" becomes "1.5 GB", and "24.00 GB" loses the dot
    // too.
    if (dot != std::string::npos && dot < space) {
        size_t end = space;
        while (end > dot + 1 && s[end - 1] == '0') --end;
        if (end == dot + 1) end = dot;
        s = s.substr(0, end) + s.substr(space);
    }
    return s;
}

namespace {
std::mutex& versionMutex() {
    static std::mutex m;
    return m;
}
std::optional<OperatingSystemVersion>& versionOverride() {
    static std::optional<OperatingSystemVersion> v;
    return v;
}
}  // namespace

OperatingSystemVersion operatingSystemVersion() {
    std::lock_guard lock(versionMutex());
    // With no override, the struct's defaults (15.0.0) are reported.
    return versionOverride().value_or(OperatingSystemVersion{});
}

bool isOperatingSystemAtLeast(OperatingSystemVersion version) { return operatingSystemVersion() >= version; }

// Keeps the level in force before it, so nested overrides undo themselves when destroyed in
// reverse order.
OperatingSystemVersionOverride::OperatingSystemVersionOverride(OperatingSystemVersion version) {
    std::lock_guard lock(versionMutex());
    previous_ = versionOverride();
    versionOverride() = version;
}

OperatingSystemVersionOverride::~OperatingSystemVersionOverride() {
    std::lock_guard lock(versionMutex());
    versionOverride() = previous_;
}

}  // namespace platform::process
