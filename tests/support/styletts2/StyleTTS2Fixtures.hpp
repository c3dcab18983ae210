#pragma once
// StyleTTS2 fixture bundles: loadable stand-ins for the eight stage bundles and the six bucket bundles, each an echo
// of one small array, so the store's folder handling, downloads and per-bundle settings can be checked.
#include <filesystem>
#include <vector>

namespace sonavex::testsupport::styletts2 {

struct StoreFolderOptions {
    bool defaults = true;
    std::vector<int> buckets{64, 128, 256};  // BERT and sampler bundles of these buckets
};

// Writes the bundles into `folder` (created when missing) and registers the kernels they name.
void writeStoreFolder(const std::filesystem::path& folder, const StoreFolderOptions& options = {});

}  // namespace sonavex::testsupport::styletts2
