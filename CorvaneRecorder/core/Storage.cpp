/*
 * Picks the storage root from the environment on each call, in this order: the explicit override,
 * then the portable data-home folder, then the fixed development root.
 */
#include "CorvaneRecorder/core/Storage.hpp"

#include "Platform/system/Env.hpp"
#include "Platform/system/Paths.hpp"

namespace corvane {

bool environmentIsOne(const char* name) { return platform::env::get(name) == "1"; }

std::filesystem::path storageURL() {
    if (auto storage = platform::env::get("CORVANE_STORAGE")) return std::filesystem::path(*storage);
    if (environmentIsOne("CORVANE_PORTABLE")) return platform::paths::dataHome() / "Corvane";
    return kDevelopmentStorageRoot;
}

}  // namespace corvane
