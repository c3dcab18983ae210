#pragma once
// The command-line switches that change how the live application behaves, read once per process.

#include <string>
#include <vector>

namespace corvane {

struct LaunchOptions {
    bool controlTest = false;  // "--control-test": windows are built and laid out but never ordered to the front
    bool uiTest = false;       // "--ui-test": pointer hover is ignored and transitions are not animated
    bool smokeTest = false;    // "--smoke-test"

    /// The switches among `arguments` (the program name included or not; exact matches only).
    static LaunchOptions fromArguments(const std::vector<std::string>& arguments);
    /// This process's options: those given to `setCurrent`, else read once from the process's command line.
    static const LaunchOptions& current();
    static void setCurrent(const LaunchOptions& options);

    friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

}  // namespace corvane
