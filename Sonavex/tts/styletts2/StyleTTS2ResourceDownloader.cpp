/*
 * Makes sure the StyleTTS2 model files, per-bucket bundles, G2P assets and the lexicon cache exist
 * locally, downloading whatever is missing. Each function first checks the local cache, returns
 * early when everything is present, and otherwise calls the hub or asset downloader. Any download
 * failure is rethrown as StyleTTS2Error::downloadFailed with the cause's description. Paths
 * default to a "Models" folder under the TTS cache directory unless the caller passes a directory.
 */
#include "Sonavex/tts/styletts2/StyleTTS2ResourceDownloader.hpp"

#include <string>

#include "Platform/net/URL.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/names/KokoroNames.hpp"
#include "Sonavex/hub/names/StyleTts2Names.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonavex::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

const AppLogger& styleTTS2ResourceDownloaderLogger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    // The default root is created on demand, so callers can write into it at once.
    if (!platform::fs::exists(root)) platform::fs::createDirectories(root);
    return root;
}

constexpr const char* lexiconFile = "us_lexicon_cache.json";

}  // namespace

fs::path baseDirectory(const std::optional<fs::path>& directory) {
    return directory ? *directory : defaultCacheRoot();
}

fs::path ensureDefaultModels(const std::optional<fs::path>& directory,
                             const DownloadProgressHandler& progressHandler) {
    const fs::path base = baseDirectory(directory);
    // The hub places the repository under its folder name inside base, which is why that folder is
    // returned after a download.
    const fs::path folder = base / Repo(Repo::styletts2).folderName();
    bool complete = true;
    for (const auto name : ModelNames::StyleTTS2::requiredModels) {
        complete = complete && ModelCache::isPresent(folder, std::string(name));
    }
    if (complete) {
        styleTTS2ResourceDownloaderLogger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    try {
        // A missing file triggers a download of the whole default set from the repository.
        ModelHub::download(Repo::styletts2, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    } catch (...) {
        throw StyleTTS2Error::downloadFailed(platform::describe(std::current_exception()));
    }
    return folder;
}

void ensureBucket(int t, const fs::path& repoDirectory) {
    const auto pair = ModelNames::StyleTTS2::bucketModels(t);
    // An empty name list means t is not a known bucket size.
    if (pair.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    size_t missing = 0;
    // Only the count of missing bundles is kept; it is used only in the log message, because the
    // whole bucket is downloaded either way.
    for (const auto& name : pair) missing += ModelCache::isPresent(repoDirectory, name) ? 0 : 1;
    if (missing == 0) return;
    styleTTS2ResourceDownloaderLogger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing) + " bundles)");
    // The hub adds the repository's folder name back.
    fs::path target = repoDirectory;
    // One parent is stripped for each component of the folder name, so a two-level name such as
    // "org/repo" climbs two levels back to the base directory.
    for (const auto& component : fs::path(Repo(Repo::styletts2).folderName())) {
        (void)component;
        target = target.parent_path();
    }
    try {
        // The "t<size>" variant limits the download to that bucket's bundles.
        ModelHub::download(Repo::styletts2, target, "t" + std::to_string(t), {}, DownloadConfig::defaults(), {});
    } catch (...) {
        throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " \xE2\x80\x94 " +
                                             platform::describe(std::current_exception()));
    }
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path base = baseDirectory(directory);
    const fs::path folder = base / Repo(Repo::kokoro).folderName();
    bool complete = true;
    for (const auto& name : ModelNames::G2P::requiredModels()) complete = complete && ModelCache::isPresent(folder, name);
    if (complete) return;
    try {
        // The "g2p-only" variant fetches just the G2P assets from the kokoro repository rather
        // than the whole repository.
        ModelHub::download(Repo::kokoro, base, std::string("g2p-only"), {}, DownloadConfig::defaults(),
                           progressHandler);
    } catch (...) {
        throw StyleTTS2Error::downloadFailed("kokoro G2P assets: " + platform::describe(std::current_exception()));
    }
}

// The lexicon always lives under the default cache root. It returns the containing folder, not the
// file.
fs::path ensureLexiconCache() {
    const fs::path folder = defaultCacheRoot() / Repo(Repo::kokoro).folderName();
    platform::fs::createDirectories(folder);
    const fs::path file = folder / lexiconFile;
    if (platform::fs::exists(file)) return folder;
    try {
        // The file's address is resolved against the repository's "main" revision.
        const std::string address = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), lexiconFile, "main");
        AssetDownloader::Descriptor descriptor;
        descriptor.description = lexiconFile;
        descriptor.remoteURL = address;
        descriptor.destinationURL = file;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
        AssetDownloader::ensure(descriptor, HFClient::session(), styleTTS2ResourceDownloaderLogger());
    } catch (...) {
        throw StyleTTS2Error::downloadFailed(std::string(lexiconFile) + ": " +
                                             platform::describe(std::current_exception()));
    }
    return folder;
}

}  // namespace sonavex::StyleTTS2ResourceDownloader
