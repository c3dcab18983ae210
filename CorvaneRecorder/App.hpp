#pragma once
// The process entry: reads the command line, runs a built-in check mode or starts the live application.

#include <string>
#include <vector>

namespace corvane {

struct CorvaneMain {
    /// The whole dispatch; returns the process's exit status (paths that end the process themselves never return).
    static int main(int argc, char** argv);
};

/// The check-mode switch that wins for these arguments, in dispatch order; empty for the live application.
/// ("--models", "--self-test" and "--soak-test" share one mode; the first of them in that order is given.)
std::string checkModeSwitch(const std::vector<std::string>& arguments);

}  // namespace corvane
