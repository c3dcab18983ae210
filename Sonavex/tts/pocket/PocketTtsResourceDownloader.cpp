/*
 * Puts a PocketTTS language pack, its voices and its Mimi encoders on disk and returns where they
 * are. Every path starts from the caller's directory, or else from the synthesis cache.
 * ensureModels asks ModelCache which required entries are incomplete. A complete pack only gets
 * its unused flow-LM variant removed and missing side files backfilled; an incomplete one is
 * downloaded as a subdirectory filtered by shouldSkipAsset, or reported missing when offline.
 * Voices are fetched into memory, parsed, then written. The per-language Mimi encoder is retried
 * once, and otherwise turns into nothing so callers can use the shared encoder.
 */
#include "Sonavex/tts/pocket/PocketTtsResourceDownloader.hpp"

#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "Sonavex/hub/names/PocketTtsNames.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"

namespace sonavex::PocketTtsResourceDownloader {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;

namespace {

// A function-local static, built on first use; C++ makes that first initialization thread-safe.
const AppLogger& pocketTtsResourceDownloaderLogger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

std::string raw(PocketTtsLanguage language) { return std::string(language.rawValue()); }

// The hub address of a file of the repository, always at "main".
std::string remoteURL(const std::string& remotePath) {
    return ModelRegistry::resolveModel(Repo(Repo::pocketTts).remotePath(), remotePath, "main");
}

fs::path constantsFolder(const fs::path& languageRoot) { return languageRoot / Names::constantsBinDir; }

// One file from the hub into memory, then atomically to disk; returns the byte count.
size_t fetchInto(const std::string& remotePath, const std::string& description, const fs::path& file) {
    // Nothing is caught here. ensureBosBeforeVoice lets a failure reach its caller, while
    // ensureSpeakerProjWeight and tryEnsureEncoderRecoverPinv catch it and log it.
    return AssetDownloader::fetchToFile(remoteURL(remotePath), description, file, HFClient::session(),
                                        pocketTtsResourceDownloaderLogger());
}

// Backfills a file that packs cached earlier may lack. Only an absent file is fetched, so a file
// already present is never fetched again. It throws on failure; ensureModels catches that and logs
// it.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    const fs::path file = constantsFolder(languageRoot) / "bos_before_voice.bin";
    if (platform::fs::exists(file)) return;
    // The constants folder itself may be absent in such a pack, so it is created before the write.
    platform::fs::createDirectories(file.parent_path());
    pocketTtsResourceDownloaderLogger().info("Backfilling bos_before_voice.bin for cached " + raw(language) + " pack...");
    const size_t n = fetchInto(language.repoSubdirectory() + "/constants_bin/bos_before_voice.bin",
                               "bos_before_voice.bin (" + raw(language) + ")", file);
    pocketTtsResourceDownloaderLogger().info("Wrote bos_before_voice.bin (" + std::to_string(n) + " bytes)");
}

// Every failure is logged as a warning instead of thrown, so a pack without this file still loads.
// ensureModels calls it only for 24-layer languages.
void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& languageRoot) noexcept {
    try {
        const fs::path file = constantsFolder(languageRoot) / Names::speakerProjWeightFile;
        if (platform::fs::exists(file)) return;
        platform::fs::createDirectories(file.parent_path());
        const size_t n = fetchInto(language.repoSubdirectory() + "/constants_bin/" + std::string(Names::speakerProjWeightFile),
                                   "speaker_proj_weight.bin (" + raw(language) + ")", file);
        pocketTtsResourceDownloaderLogger().info("Backfilled speaker_proj_weight.bin for " + raw(language) + " (" + std::to_string(n) + " bytes)");
    } catch (...) {
        pocketTtsResourceDownloaderLogger().warning("No speaker_proj_weight.bin for " + raw(language) + " (" + describe(std::current_exception()) +
                         "); voice cloning there is unaffected or unsupported.");
    }
}

// This file sits at the repository root and is shared by all languages. Its remote path is the
// bare file name, and the folder created is the repository folder, not a constants folder.
void ensureEncoderRecoverPinv(const fs::path& repoDir) {
    const fs::path file = repoDir / Names::encoderRecoverPinvFile;
    if (platform::fs::exists(file)) return;
    platform::fs::createDirectories(repoDir);
    const size_t n = fetchInto(std::string(Names::encoderRecoverPinvFile), std::string(Names::encoderRecoverPinvFile), file);
    pocketTtsResourceDownloaderLogger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(n) + " bytes)");
}

// Makes the encoder backfill best-effort: any exception becomes a warning.
void tryEnsureEncoderRecoverPinv(const fs::path& repoDir) noexcept {
    try {
        ensureEncoderRecoverPinv(repoDir);
    } catch (...) {
        pocketTtsResourceDownloaderLogger().warning(describe(std::current_exception()) +
                         ". Non-English live voice cloning will not have the encoder recovery matrix.");
    }
}

// A bundle counts only when complete (its layout is valid, no ".partial" item is left in it and no cut download
// still holds it): a transfer cut part-way leaves the bundle's folder behind, which existence alone would take as
// cached for good.
std::vector<std::string> incomplete(const fs::path& languageRoot, const ModelNames::NameSet& required) {
    // ensureModels treats an empty result as a cache hit. Otherwise it passes the list to the
    // offline error, or downloads the pack.
    return ModelCache::incompleteFiles(languageRoot, required);
}

// The shared encoder bundle, when complete.
bool mimiEncoderComplete(const fs::path& repoDir) {
    // The single-entry set makes an empty report mean the bundle is complete. ensureMimiEncoder
    // checks it both before and after downloading.
    return ModelCache::incompleteFiles(repoDir, {std::string(Names::mimiEncoderFile)}).empty();
}

}  // namespace

// TtsCacheDirectory::ensure() is only called when the caller gives no directory. For example, a
// given "/data" becomes "/data" / defaultModelsSubdirectory.
fs::path modelsDirectory(const std::optional<fs::path>& directory) {
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
    return base / PocketTtsConstants::defaultModelsSubdirectory;
}

fs::path repositoryDirectory(const std::optional<fs::path>& directory) {
    return modelsDirectory(directory) / Repo(Repo::pocketTts).folderName();
}

// Splits the path on '/' and then applies the filters in order. For example, "a/b.mlmodelc/c.bin"
// is kept when "b.mlmodelc" is in the required set, and skipped when it is not.
bool shouldSkipAsset(const std::string& path, const ModelNames::NameSet& required) {
    std::vector<std::string> parts;
    // The loop runs while start <= size, so the segment after the last slash is still taken. Empty
    // segments from leading, trailing or doubled slashes are dropped, and an empty path yields no
    // parts.
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    const std::string last = parts.empty() ? std::string() : parts.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // Catches an uncompiled package both as the listed path itself and as a folder anywhere above
    // a file.
    if (path.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string::npos) return true;
    // Only the first ".mlmodelc" segment decides the outcome. A bundle nested inside another is
    // judged by its outer bundle, and a required outer bundle goes on to the "constants" check.
    for (const std::string& part : parts) {
        if (part.ends_with(".mlmodelc")) {
            if (!required.count(part)) return true;
            break;
        }
    }
    // Matches the segment exactly, so "constants_bin" is not skipped.
    for (const std::string& part : parts)
        if (part == "constants") return true;
    return false;
}

// Keeping int8 removes the fp16 flowlmStepFile. Any other precision removes flowlmStepV2File.
void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) noexcept {
    const std::string name(keeping == PocketTtsPrecision::int8 ? Names::flowlmStepFile(PocketTtsPrecision::fp16)
                                                               : Names::flowlmStepV2File);
    try {
        const fs::path target = languageRoot / name;
        if (!platform::fs::exists(target)) return;
        // removeAll takes the whole bundle folder, not just one file.
        platform::fs::removeAll(target);
        pocketTtsResourceDownloaderLogger().info("Removed unused PocketTTS variant on disk: " + name);
    } catch (...) {
        pocketTtsResourceDownloaderLogger().warning("Failed to remove unused PocketTTS variant " + name + ": " + describe(std::current_exception()));
    }
}

fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      const DownloadProgressHandler& progressHandler) {
    // is24Layer gates the two side files that only 24-layer languages use.
    const fs::path repoDir = repositoryDirectory(directory);
    const fs::path languageRoot = repoDir / language.repoSubdirectory();
    const ModelNames::NameSet required = Names::requiredModels(precision, placement);
    const bool is24Layer = language.transformerLayers() == 24;

    const std::vector<std::string> lacking = incomplete(languageRoot, required);
    // Cache hit: nothing is downloaded. Each backfill below fails on its own, without blocking the
    // return of languageRoot.
    if (lacking.empty()) {
        pocketTtsResourceDownloaderLogger().info("PocketTTS " + raw(language) + " (" + std::string(precisionName(precision)) +
                      ") models found in cache");
        removeUnusedFlowlmVariant(languageRoot, precision);
        try {
            // The caught failure does not stop loading: the pack is still returned, and
            // cloned-voice prefill raises the error later (see the session's bos_before_voice
            // check).
            ensureBosBeforeVoice(language, languageRoot);
        } catch (...) {
            pocketTtsResourceDownloaderLogger().warning("Failed to backfill bos_before_voice.bin for " + raw(language) + ": " +
                             describe(std::current_exception()) + ". Cloned-voice v1 prefill will fail.");
        }
        if (is24Layer) {
            ensureSpeakerProjWeight(language, languageRoot);
            tryEnsureEncoderRecoverPinv(repoDir);
        }
        return languageRoot;
    }

    // Offline, an incomplete pack is a missing model, as it is for every model the hub loads.
    if (ModelHub::offlineMode())
        throw DownloadError::modelMissing(Repo(Repo::pocketTts).folderName() + "/" + language.repoSubdirectory(),
                                          lacking);
    pocketTtsResourceDownloaderLogger().info("Downloading PocketTTS " + raw(language) + " (" + std::string(precisionName(precision)) +
                  ") language pack from HuggingFace (" + language.repoSubdirectory() + ")...");
    // The predicate captures required by value, so it holds its own copy of the set while
    // ModelHub::download calls it for each listed path.
    ModelHub::download(Repo::pocketTts, ModelHub::Subdirectory{language.repoSubdirectory()}, repoDir,
                       DownloadConfig::defaults(), progressHandler,
                       [required](const std::string& path) { return shouldSkipAsset(path, required); });
    // Also run after a download, because a pack cached before may still hold the other precision's
    // bundle.
    removeUnusedFlowlmVariant(languageRoot, precision);
    // The state artifact is not in the repository, so it is checked only after the download. Its
    // absence throws with the path where it must be installed.
    if (placement == PocketTtsModelPlacement::aneState && !platform::fs::exists(languageRoot / Names::pocketStateFile)) {
        throw PocketTTSError::modelNotFound(
            std::string(Names::pocketStateFile) + " is required for the \"ane-state\" placement but is not published "
            "in the model repository. Install the multifunction state artifact (pocket_flowlm_mf_state.mlmodelc) at " +
            (languageRoot / Names::pocketStateFile).string() + ".");
    }
    // Only the subdirectory was downloaded, and this file lives at the repository root, so it is
    // fetched separately.
    if (is24Layer) tryEnsureEncoderRecoverPinv(repoDir);
    return languageRoot;
}

// Sanitizes the name first; a name that sanitizes to empty is rejected. A cached file is loaded
// from disk; otherwise the bytes are fetched, parsed and only then written.
PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string name = PocketTtsConstantsLoader::sanitizeVoiceName(voice);
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const fs::path file = constantsFolder(languageRoot) / (name + ".safetensors");
    // loadVoice gets the caller's original voice string, not the sanitized name.
    if (platform::fs::exists(file)) return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);

    const std::string url = remoteURL(language.repoSubdirectory() + "/constants_bin/" + name + ".safetensors");
    pocketTtsResourceDownloaderLogger().info("Downloading voice '" + name + "' for " + raw(language) + " from HuggingFace (" + name +
                  ".safetensors)...");
    const std::string bytes =
        AssetDownloader::fetchData(url, name + " voice prompt (" + raw(language) + ")", HFClient::session(), pocketTtsResourceDownloaderLogger());
    // Bytes that do not load as a voice are never cached: a later call fetches again instead of failing forever.
    auto snapshot = std::make_shared<PocketTtsVoiceCacheSnapshot>(PocketTtsConstantsLoader::voiceSnapshot(bytes, name));
    // The write comes after voiceSnapshot has parsed the bytes, so a throw there leaves no file.
    platform::fs::atomicWrite(file, bytes);
    // Integer division: 5000 bytes are logged as 4 KB.
    pocketTtsResourceDownloaderLogger().info("Downloaded voice '" + name + "' (" + std::to_string(bytes.size() / 1024) + " KB)");
    // Only cacheSnapshot is set; every other field keeps its default. The session's state path
    // prefers cacheSnapshot when it is present.
    PocketTtsVoiceData data;
    data.cacheSnapshot = std::move(snapshot);
    return data;
}

// Unlike the per-language encoder, this bundle is mandatory. Offline and incomplete throws
// modelMissing, and a download that still leaves it incomplete throws downloadFailed.
fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repoDir = repositoryDirectory(directory);
    const fs::path bundle = repoDir / Names::mimiEncoderFile;
    if (mimiEncoderComplete(repoDir)) return bundle;
    if (ModelHub::offlineMode())
        throw DownloadError::modelMissing(Repo(Repo::pocketTts).folderName(), {std::string(Names::mimiEncoderFile)});
    platform::fs::createDirectories(repoDir);
    // Called with no progress handler and no skip filter, so the whole bundle subdirectory is
    // fetched.
    ModelHub::download(Repo::pocketTts, ModelHub::Subdirectory{std::string(Names::mimiEncoderFile)}, repoDir);
    if (mimiEncoderComplete(repoDir)) return bundle;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

// The relative path is language subdirectory + mimiEncoderV3File. After one retry it gives up and
// returns nullopt, and so do errors other than cancellation.
std::optional<fs::path> ensurePackMimiEncoder(PocketTtsLanguage language, const std::optional<fs::path>& directory) {
    try {
        const fs::path repoDir = repositoryDirectory(directory);
        const std::string relative = language.repoSubdirectory() + "/" + std::string(Names::mimiEncoderV3File);
        const fs::path bundle = repoDir / relative;
        // A lambda, so completeness is checked again after each download attempt.
        const auto complete = [&] { return ModelCache::incompleteFiles(repoDir, {relative}).empty(); };
        if (complete()) return bundle;
        platform::fs::createDirectories(repoDir);
        pocketTtsResourceDownloaderLogger().info("Downloading per-language Mimi encoder for " + raw(language) + " voice cloning...");
        ModelHub::download(Repo::pocketTts, ModelHub::Subdirectory{relative}, repoDir);
        if (!complete()) {
            pocketTtsResourceDownloaderLogger().warning("Per-language Mimi encoder bundle for " + raw(language) +
                             " is corrupt after download; retrying once.");
            try {
                // A failed removal is ignored so that the retry still runs.
                platform::fs::removeAll(bundle);
            } catch (...) {
            }
            ModelHub::download(Repo::pocketTts, ModelHub::Subdirectory{relative}, repoDir);
            if (!complete()) {
                pocketTtsResourceDownloaderLogger().warning("Per-language Mimi encoder unavailable or incomplete for " + raw(language) +
                                 "; falling back to the shared encoder.");
                return std::nullopt;
            }
        }
        return bundle;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Cancellation is rethrown so that a stopped caller does not fall back to the shared
        // encoder.
        if (RetryPolicy::isCancellation(error)) throw;
        pocketTtsResourceDownloaderLogger().warning("Failed to fetch per-language Mimi encoder for " + raw(language) + ": " + describe(error) +
                         ". Falling back to the shared encoder.");
        return std::nullopt;
    }
}

}  // namespace sonavex::PocketTtsResourceDownloader
