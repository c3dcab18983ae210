/*
 * Keeps one process-wide set of launch switches behind a single mutex. The first call to `current`
 * parses /proc/self/cmdline and caches the result, unless `setCurrent` already stored a set;
 * `setCurrent` may replace the cache at any time, so the stored set always wins over the command
 * line.
 */
#include "CorvaneRecorder/core/LaunchOptions.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace corvane {
namespace {

// Function-local statics are created on first use, which avoids any dependence on static
// initialisation order.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::optional<LaunchOptions>& stored() {
    static std::optional<LaunchOptions> options;
    return options;
}

// The process's own arguments, NUL-separated in /proc/self/cmdline.
std::vector<std::string> processArguments() {
    // If the file cannot be opened, the stream yields no bytes, so no arguments are returned and
    // every switch stays off.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            // Each NUL ends one argument, so an empty argument between two NULs is kept as an
            // empty string.
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // This only catches a final argument that has no terminating NUL.
    if (!current.empty()) arguments.push_back(current);
    return arguments;
}

}  // namespace

// Unknown arguments and the program name match none of the switches and are ignored; a repeated
// switch just sets the same flag again.
LaunchOptions LaunchOptions::fromArguments(const std::vector<std::string>& arguments) {
    LaunchOptions options;
    for (const std::string& a : arguments) {
        if (a == "--control-test") options.controlTest = true;
        if (a == "--ui-test") options.uiTest = true;
        if (a == "--smoke-test") options.smokeTest = true;
    }
    return options;
}

const LaunchOptions& LaunchOptions::current() {
    std::lock_guard guard(lock());
    if (!stored()) stored() = fromArguments(processArguments());
    return *stored();
}

void LaunchOptions::setCurrent(const LaunchOptions& options) {
    std::lock_guard guard(lock());
    stored() = options;
}

}  // namespace corvane
