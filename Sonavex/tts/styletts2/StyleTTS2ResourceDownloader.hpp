#pragma once
// Puts the StyleTTS2 files on disk before anything loads them: the eight stage bundles, one token bucket's BERT and
// sampler bundles on demand, the English G2P files and the English lexicon. Each call checks the disk first and
// touches no network when everything is there. Stateless and blocking.
#include <filesystem>
#include <optional>

#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex::StyleTTS2ResourceDownloader {

// `directory`, or the synthesis cache root's "Models" folder (created when missing).
std::filesystem::path baseDirectory(const std::optional<std::filesystem::path>& directory);
// Returns base/styletts2. Hub failures are StyleTTS2Error::downloadFailed.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadProgressHandler& progressHandler = {});
// The missing files of bucket `t` (64, 128 or 256) into `repoDirectory`; noBucketAvailable for any other size.
void ensureBucket(int t, const std::filesystem::path& repoDirectory);
// The three G2P files into base/kokoro.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadProgressHandler& progressHandler = {});
// The folder kokoro of the default cache root, holding "us_lexicon_cache.json".
std::filesystem::path ensureLexiconCache();

}  // namespace sonavex::StyleTTS2ResourceDownloader
