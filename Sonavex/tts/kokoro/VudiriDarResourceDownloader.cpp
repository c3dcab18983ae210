/*
 * Implements the provisioning functions, each of which resolves a folder under the models
 * directory, checks which files are already on disk and fetches only the missing ones from the
 * "main" revision through the shared hub session. ensureModels runs the cache migration repair
 * before its presence check and downloads the whole repository when anything is missing. The G2P
 * and lexicon helpers fetch single assets by URL. The jieba HMM, g2pW and English lexicon helpers
 * catch every failure, log a warning and return none. The model, voice pack, Mandarin pinyin,
 * Japanese and English G2P helpers let errors propagate to the caller.
 */
#include "Sonavex/tts/kokoro/VudiriDarResourceDownloader.hpp"

#include <exception>

#include "Platform/system/Error.hpp"
#include <vector>

#include "Platform/net/URL.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/names/KokoroNames.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseMecabDictionary.hpp"
#include "Sonavex/tts/kokoro/VudiriDarModelCacheMigration.hpp"
#include "Sonavex/tts/kokoro/VudiriDarVocab.hpp"

namespace sonavex::VudiriDarResourceDownloader {

namespace fs = std::filesystem;
namespace C = VudiriDarConstants;

namespace {

// A function-local static, so the logger is built once on first use, and C++ makes that
// initialisation thread-safe.
const AppLogger& vudiriDarResourceDownloaderLogger() {
    static const AppLogger instance("VudiriDarResourceDownloader");
    return instance;
}

// A file of the repository's "main" revision, its path percent-encoded; ModelRegistry::Error::invalidURL when the
// result is no URL.
std::string remoteAddress(const std::string& repositoryPath, const std::string& remotePath) {
    // Only the remote file path is percent-encoded; the repository path is passed on as it stands.
    return ModelRegistry::resolveModel(repositoryPath, platform::net::percentEncodePath(remotePath), "main");
}

// Tests only the first scalar of the grapheme, so a letter followed by combining marks keeps the
// whole cluster. An empty string gives false.
bool isLetterOrNumber(std::string_view character) {
    const std::vector<char32_t> scalars = platform::text::scalars(character);
    if (scalars.empty()) return false;
    return platform::text::isLetter(scalars.front()) || platform::text::isNumber(scalars.front());
}

// One asset into memory, then an atomic write.
void fetchIntoFile(const std::string& url, const std::string& description, const fs::path& local) {
    const std::size_t bytes =
        AssetDownloader::fetchToFile(url, description, local, HFClient::session(), vudiriDarResourceDownloaderLogger());
    vudiriDarResourceDownloaderLogger().info("Cached " + local.filename().string() + " (" + std::to_string(bytes / 1024) +
                                             " KB)");
}

}  // namespace

// Walks grapheme clusters rather than bytes, so multi-byte letters are kept whole. Because "." and
// "/" are dropped, the result can never carry a path separator: "af_bella" stays "af_bella", "a b"
// gives "ab" and "../x" gives "x".
std::string sanitizedVoiceName(std::string_view voice) {
    std::string out;
    for (const std::string& c : platform::text::graphemes(voice))
        if (c == "_" || isLetterOrNumber(c)) out += c;
    return out;
}

fs::path modelsDirectory(const std::optional<fs::path>& directory) {
    // A given directory is returned as it is and is not created here; only the default root is
    // created through ensure().
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / std::string(modelsSubdirectory);
}

fs::path repositoryDirectory(VudiriDarVariant variant, const std::optional<fs::path>& directory) {
    return modelsDirectory(directory) / variant.repo().folderName();
}

fs::path ensureModels(VudiriDarVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    const fs::path repoDirectory = models / variant.repo().folderName();
    ModelNames::NameSet modelSet;
    switch (variant) {
        case VudiriDarVariant::english: modelSet = ModelNames::VudiriDar::requiredModels(); break;
        case VudiriDarVariant::mandarin: modelSet = ModelNames::VudiriDar::requiredModelsZh(); break;
        case VudiriDarVariant::japanese: modelSet = ModelNames::VudiriDar::requiredModelsJa(); break;
    }
    // The repair runs first, so the presence check below sees the cache as the repair leaves it.
    VudiriDarModelCacheMigrationCoordinator::shared().repairIfNeeded(variant.repo(), models, repoDirectory,
                                                                    progressHandler);
    // Stops at the first missing file, and a single missing file is enough to trigger the download
    // of the whole repository.
    bool complete = true;
    for (const auto& name : modelSet) {
        if (!ModelCache::isPresent(repoDirectory, name)) {
            complete = false;
            break;
        }
    }
    const std::string variantName(variant.rawValue());
    if (complete) {
        vudiriDarResourceDownloaderLogger().info("VudiriDar models (" + variantName + ") found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    vudiriDarResourceDownloaderLogger().info("Downloading VudiriDar models (" + variantName + ") from HuggingFace...");
    // Fetches the whole variant repository into the models folder. The path returned is the one
    // computed above, not a path reported by the download.
    ModelHub::download(variant.repo(), models, std::nullopt, {}, DownloadConfig::defaults(), progressHandler,
                       std::nullopt);
    return repoDirectory;
}

fs::path ensureVoicePack(const std::string& voice, const fs::path& repoDirectory, VudiriDarVariant variant) {
    // The name is sanitised before it reaches any path, so a voice name cannot point outside
    // repoDirectory.
    const std::string name = sanitizedVoiceName(voice);
    if (name.empty()) throw VudiriDarError::downloadFailed("Invalid voice name: " + voice);
    // For example, "af_bella" gives "voices/af_bella.bin" for variants that use the voices
    // subfolder and "af_bella.bin" for the others.
    const std::string relative = (variant.useVoicesSubdir() ? "voices/" : "") + name + ".bin";
    const fs::path local = repoDirectory / relative;
    // A file already on disk is returned without any size check.
    if (platform::fs::exists(local)) return local;
    platform::fs::createDirectories(local.parent_path());

    const std::string variantName(variant.rawValue());
    vudiriDarResourceDownloaderLogger().info("Downloading voice pack '" + name + "' (" + variantName + ") from HuggingFace...");
    const Repo repo = variant.repo();
    // With a repository subPath "sub", the remote path becomes "sub/voices/af_bella.bin", while
    // the local path never carries the subPath.
    const std::string remotePath = repo.subPath() ? *repo.subPath() + "/" + relative : relative;
    std::optional<std::string> body;
    try {
        std::string bytes = AssetDownloader::fetchData(remoteAddress(repo.remotePath(), remotePath),
                                                       name + " voice pack", HFClient::session(), vudiriDarResourceDownloaderLogger());
        // A body of the wrong size leaves body empty, so it is handled exactly like a failed fetch
        // and never reaches disk.
        if (static_cast<int64_t>(bytes.size()) == VudiriDarVoicePack::byteCount) body = std::move(bytes);
    } catch (...) {
        // Any failure of the binary fetch counts as "not served"; the error below names the voice instead.
    }
    if (body) {
        platform::fs::atomicWrite(local, *body);
        vudiriDarResourceDownloaderLogger().info("Downloaded voice pack '" + name + "' (" + std::to_string(body->size() / 1024) + " KB)");
        return local;
    }
    // Only English has the JSON fallback; every other variant fails here with its list of known
    // voices.
    if (variant != VudiriDarVariant::english)
        throw VudiriDarError::voiceNotFound(voice, variant, variant.knownVoices());

    std::optional<VudiriDarVoicePack> converted;
    size_t jsonBytes = 0;
    try {
        const std::string bytes =
            AssetDownloader::fetchData(remoteAddress(repo.remotePath(), "voices/" + name + ".json"),
                                       name + " voice pack (json)", HFClient::session(), vudiriDarResourceDownloaderLogger());
        // Recorded before parsing and used only in the log line below.
        jsonBytes = bytes.size();
        converted.emplace(VudiriDarVoicePack::loadFromJSON(bytes));
    } catch (...) {
    }
    // A failed fetch and a failed parse both end in the same voiceNotFound error.
    if (!converted) throw VudiriDarError::voiceNotFound(voice, variant, variant.knownVoices());
    platform::fs::atomicWrite(local, converted->binaryData());
    vudiriDarResourceDownloaderLogger().info("Converted voice pack '" + name + "' from voices/" + name + ".json (" +
                  std::to_string(jsonBytes / 1024) + " KB → 510 KB)");
    return local;
}

// The pinyin assets are required, so any fetch or write error propagates. Files already present
// are skipped without validation.
fs::path ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler&) {
    const fs::path folder = repoDirectory / std::string(C::g2pSubdir);
    if (!platform::fs::exists(folder)) platform::fs::createDirectories(folder);
    for (std::string_view asset : {C::g2pPinyinPhrasesRemoteFile, C::g2pPinyinSingleRemoteFile}) {
        const std::string name(asset);
        const fs::path local = folder / name;
        if (platform::fs::exists(local)) continue;
        const std::string url = remoteAddress(C::g2pRemoteRepo(), std::string(C::g2pRemoteSubdir) + "/" + name);
        vudiriDarResourceDownloaderLogger().info("Downloading Mandarin G2P asset '" + name + "' from " + url);
        fetchIntoFile(url, "Mandarin G2P asset " + name, local);
    }
    return folder;
}

// A failure to create the folder or to fetch any one table returns none. Tables fetched earlier in
// the loop stay on disk and are skipped on the next call.
std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / std::string(C::g2pSubdir);
    try {
        if (!platform::fs::exists(folder)) platform::fs::createDirectories(folder);
    } catch (...) {
        vudiriDarResourceDownloaderLogger().warning("Could not create jieba HMM cache dir: " + platform::describe(std::current_exception()));
        return std::nullopt;
    }
    for (std::string_view asset : {C::jiebaHmmStartRemoteFile, C::jiebaHmmTransRemoteFile, C::jiebaHmmEmitRemoteFile}) {
        const std::string name(asset);
        const fs::path local = folder / name;
        if (platform::fs::exists(local)) continue;
        try {
            const std::string url = remoteAddress(C::g2pRemoteRepo(), std::string(C::g2pRemoteSubdir) + "/" + name);
            vudiriDarResourceDownloaderLogger().info("Downloading jieba HMM asset '" + name + "' from " + url);
            fetchIntoFile(url, "jieba HMM asset " + name, local);
        } catch (...) {
            vudiriDarResourceDownloaderLogger().warning("Jieba HMM asset '" + name + "' unavailable (" + platform::describe(std::current_exception()) +
                             "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

// The side files go under the g2pW subfolder, but the compiled model bundle is looked for at the
// repository root and is never fetched here.
std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / std::string(C::g2pwSubdir);
    try {
        if (!platform::fs::exists(folder)) platform::fs::createDirectories(folder);
    } catch (...) {
        vudiriDarResourceDownloaderLogger().warning("g2pW assets unavailable (could not create cache dir: " +
                         platform::describe(std::current_exception()) + ")");
        return std::nullopt;
    }
    for (std::string_view asset : {C::g2pwVocabRemoteFile, C::g2pwPolyphonicCharsRemoteFile}) {
        const std::string name(asset);
        const fs::path local = folder / name;
        if (platform::fs::exists(local)) continue;
        try {
            const std::string url = remoteAddress(C::g2pRemoteRepo(), std::string(C::g2pwRemoteSubdir) + "/" + name);
            fetchIntoFile(url, "Mandarin g2pW asset " + name, local);
        } catch (...) {
            vudiriDarResourceDownloaderLogger().warning("g2pW asset '" + name + "' unavailable (" + platform::describe(std::current_exception()) + ")");
            return std::nullopt;
        }
    }
    const fs::path bundle = repoDirectory / std::string(ModelNames::VudiriDar::g2pwModelZh);
    // Returns none even when both side files were fetched, because the side files alone do not
    // enable g2pW.
    if (!platform::fs::exists(bundle)) {
        vudiriDarResourceDownloaderLogger().warning("g2pW model bundle missing at " + bundle.string() + " — Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

fs::path ensureJapaneseG2P(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / std::string(C::g2pSubdir);
    if (!platform::fs::exists(folder)) platform::fs::createDirectories(folder);
    for (const std::string& name : C::japaneseG2PFiles()) {
        const fs::path local = folder / name;
        // Unlike the Mandarin helpers, a cached file is validated before it is reused.
        if (platform::fs::exists(local)) {
            try {
                JapaneseMecabDictionary::validateAsset(name, local);
                continue;
            } catch (...) {
                vudiriDarResourceDownloaderLogger().warning("Cached Japanese G2P asset '" + name + "' rejected (" +
                                 platform::describe(std::current_exception()) + "); re-downloading");
                std::error_code ignored;
                // remove_all also clears a directory left under the asset's name, and errors are
                // ignored so the download is still attempted.
                fs::remove_all(local, ignored);
            }
        }
        AssetDownloader::Descriptor descriptor;
        descriptor.description = "Japanese G2P asset " + name;
        descriptor.remoteURL = remoteAddress(C::g2pRemoteRepo(), std::string(C::japaneseG2PRemoteSubdir) + "/" + name);
        descriptor.destinationURL = local;
        // skipIfExists does not block the re-download, since a rejected file was removed just
        // above.
        descriptor.skipIfExists = true;
        // File mode moves the downloaded file over the destination, and errors from ensure
        // propagate to the caller.
        descriptor.transferMode = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover);
        vudiriDarResourceDownloaderLogger().info("Downloading Japanese G2P asset '" + name + "' from " + descriptor.remoteURL);
        AssetDownloader::ensure(descriptor, HFClient::session(), vudiriDarResourceDownloaderLogger());
    }
    return folder;
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    const fs::path folder = models / Repo(Repo::kokoro).folderName();
    bool complete = true;
    // Checks every required model without stopping early; any absent one sets complete to false.
    for (const auto& name : ModelNames::G2P::requiredModels())
        if (!ModelCache::isPresent(folder, name)) complete = false;
    if (complete) return;
    // The "g2p-only" selector is passed to the hub together with the shared kokoro repository and
    // the models folder.
    ModelHub::download(Repo::kokoro, models, std::string("g2p-only"), {}, DownloadConfig::defaults(), progressHandler,
                       std::nullopt);
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    // Everything, including resolving and creating the folder, sits inside the try, so any failure
    // yields none rather than an exception.
    try {
        const fs::path folder = modelsDirectory(directory) / Repo(Repo::kokoro).folderName();
        platform::fs::createDirectories(folder);
        const fs::path file = folder / "us_lexicon_cache.json";
        // An existing file is reused as it is, without validation.
        if (platform::fs::exists(file)) return folder;
        AssetDownloader::Descriptor descriptor;
        descriptor.description = "us_lexicon_cache.json";
        descriptor.remoteURL = remoteAddress(C::g2pRemoteRepo(), "us_lexicon_cache.json");
        descriptor.destinationURL = file;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
        AssetDownloader::ensure(descriptor, HFClient::session(), vudiriDarResourceDownloaderLogger());
        return folder;
    } catch (...) {
        vudiriDarResourceDownloaderLogger().warning("English lexicon cache unavailable (" + platform::describe(std::current_exception()) + ") — ");
        return std::nullopt;
    }
}

}  // namespace sonavex::VudiriDarResourceDownloader
