#pragma once
// The process entry: reads the command line, runs a built-in check mode or starts the live application.

#include <string>
#include <typeinfo>
#include <vector>

namespace corvane {

struct CorvaneMain {
    /// The whole dispatch; returns the process's exit status (paths that end the process themselves never return).
    static int main(int argc, char** argv);
};

/// The check-mode switch that wins for these arguments, in dispatch order; empty for the live application.
/// ("--models", "--self-test" and "--soak-test" share one mode; the first of them in that order is given.)
std::string checkModeSwitch(const std::vector<std::string>& arguments);

/// A thrown error's dynamic type as the host reads it: its module and the names of its enclosing types and itself,
/// joined by points. The first namespace names the module (`corvane` → "CorvaneRecorder", `sonavex` → "Sonavex",
/// `platform` → "Platform"); inner namespaces, which are not types, are left out
/// (`sonavex::ModelRegistry::Error` → "Sonavex.ModelRegistry.Error", `platform::net::URLError` → "Platform.URLError").
std::string errorTypeName(const std::type_info& type);

}  // namespace corvane
