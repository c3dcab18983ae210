// The hub road of the Parakeet model set: loading each bundle through the model hub's load-with-recovery, the
// repository download and the vocabulary fetch.
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModel;
using platform::MLModelConfiguration;

namespace {
// One bundle through the hub's load-with-recovery; null when the hub's map lacks it.
std::shared_ptr<MLModel> hubBundle(Repo repo, const std::string& name, const fs::path& parent, MLComputeUnits units,
                                   const std::optional<std::string>& variant,
                                   const DownloadProgressHandler& progressHandler) {
    // The hub is asked for a single bundle, with the default download settings and the caller's
    // variant and progress handler; the result is a map keyed by bundle name.
    auto loaded = ModelHub::loadModels(repo, {name}, parent, units, variant, DownloadConfig::defaults(),
                                       progressHandler);
    // A name absent from the map becomes null, and each caller decides whether that is fatal.
    auto it = loaded.find(name);
    return it == loaded.end() ? nullptr : it->second;
}

// The optional CTC head of the fused model: the copy beside the model, else the hub's copy in the CTC repository.
// Nothing here may end the load, and the CTC repository's folder belongs to other engines too: it is only ever
// filled, never purged.
std::shared_ptr<MLModel> optionalCtcHead(const fs::path& parent, MLComputeUnits units,
                                         const DownloadProgressHandler& progressHandler) {
    const std::string name(ModelNames::ASR::ctcHeadFile);
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    // The first choice is a copy inside the parakeetTdtCtc110m repository folder, beside the fused
    // model's other bundles.
    const fs::path local = parent / Repo(Repo::parakeetTdtCtc110m).folderName() / name;
    if (platform::fs::exists(local)) {
        try {
            // If this load throws, the error is only logged and control falls through to the
            // shared copy below.
            return MLModel::load(local, configuration);
        } catch (const std::exception& e) {
            AsrModels::logger().warning(std::string("Local CTC head failed to load: ") + e.what());
        }
    }
    try {
        const fs::path sharedFolder = parent / Repo(Repo::parakeetCtc110m).folderName();
        const fs::path shared = sharedFolder / name;
        // Only the head file is requested, and only when the cache reports it incomplete. The rest
        // of the shared folder is left as it is.
        if (!ModelCache::incompleteFiles(sharedFolder, {name}).empty()) {
            ModelHub::download(Repo::parakeetCtc110m, parent, std::nullopt, {name}, DownloadConfig::defaults(),
                               progressHandler);
        }
        // A failed download or load lands in the handlers below, so the result is null rather than
        // an exception.
        return MLModel::load(shared, configuration);
    } catch (const std::exception& e) {
        AsrModels::logger().warning(std::string("CTC head unavailable: ") + e.what());
    } catch (...) {
        AsrModels::logger().warning("CTC head unavailable");
    }
    return nullptr;
}

void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                const fs::path& targetDir) {
    // The vocabulary file name depends on both the version and the encoder precision.
    const std::string file = AsrModelFileLayout::of(version, precision).vocabulary;
    const fs::path path = AsrModels::repositoryFolder(targetDir, version) / file;
    // Any file already at the path counts as present; its contents are not checked.
    if (platform::fs::exists(path)) return;
    const Repo repo = AsrModelVersions::repo(version);
    // Always the "main" revision: the vocabulary is not pinned with the bundles.
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), file, "main");
    // The whole body is fetched before anything touches the disk. Because the existence check
    // above accepts any file, writing only after a full fetch keeps a failed fetch from leaving a
    // file behind.
    const std::string bytes = ModelHub::fetchFile(url, file, 4, 1.0);
    // The repository folder may not exist yet when only the vocabulary is missing.
    platform::fs::createDirectories(path.parent_path());
    platform::fs::atomicWrite(path, bytes);
}
}  // namespace

AsrModels AsrModels::load(const fs::path& folder, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler) {
    // The caller's configuration wins, else the default. Its compute units serve the decoder, the
    // joint and the CTC head.
    const MLModelConfiguration base = configuration.value_or(defaultConfiguration());
    const fs::path parent = AsrModels::modelsDirectory(folder);
    const Repo repo = AsrModelVersions::repo(version);
    const AsrModelFileLayout layout = AsrModelFileLayout::of(version, encoderPrecision);
    const bool fused = AsrModelVersions::hasFusedEncoder(version);

    // Split-frontend versions run the preprocessor on the CPU only. Fused versions use the base
    // units, because there the preprocessor bundle does the encoding too.
    auto preprocessor = hubBundle(repo, layout.preprocessor, parent,
                                  fused ? base.computeUnits : MLComputeUnits::cpuOnly, layout.variant,
                                  progressHandler);
    std::shared_ptr<MLModel> encoder;
    // Only split-frontend layouts name an encoder. The optional encoder units override the base
    // units for this one bundle.
    if (layout.encoder) {
        encoder = hubBundle(repo, *layout.encoder, parent, encoderComputeUnits.value_or(base.computeUnits),
                            layout.variant, progressHandler);
    }
    // The preprocessor is checked only after the encoder load, so both bundles are fetched before
    // either failure is reported.
    if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (layout.encoder && !encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    auto decoder = hubBundle(repo, layout.decoder, parent, base.computeUnits, layout.variant, progressHandler);
    if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    auto joint = hubBundle(repo, layout.joint, parent, base.computeUnits, layout.variant, progressHandler);
    // A missing joint is fatal. For v3 the message adds a hint about forcing a fresh download.
    if (!joint) {
        std::string detail = "Failed to load joint model " + layout.joint;
        if (version == AsrModelVersion::v3) {
            detail += " (required for v3; delete the models directory to force a fresh download)";
        }
        throw AsrModelsError::loadingFailed(detail);
    }
    std::shared_ptr<MLModel> ctcHead;
    // The CTC head is tried only for fused versions and may stay null; no error from it ends the
    // load.
    if (fused) ctcHead = optionalCtcHead(parent, base.computeUnits, progressHandler);
    // The vocabulary is read from the given folder; load itself never downloads it, only download
    // does.
    TokenVocabulary vocabulary = loadVocabulary(folder, version);
    return AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint),
                     std::move(ctcHead), base, std::move(vocabulary), version);
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler) {
    // The directory is chosen by version, and the precision is always int8.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler) {
    // The version is always v3 with int8 precision; without a folder, the default directory of the
    // parakeetV3 repository is used.
    return load(folder.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3)), configuration,
                AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

fs::path AsrModels::download(const std::optional<fs::path>& folder, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             const DownloadProgressHandler& progressHandler) {
    const Repo repo = AsrModelVersions::repo(version);
    // Without a folder, the target is the default models directory of the version's repository.
    const fs::path target = folder.value_or(MLModelConfigurationUtils::defaultModelsDirectory(repo));
    const fs::path parent = AsrModels::modelsDirectory(target);
    const AsrModelFileLayout layout = AsrModelFileLayout::of(version, encoderPrecision);

    // A forced download holds the repository folder from the removal until it is filled again, so no other load
    // or download sees it half gone.
    std::optional<ModelHub::FolderLock> lock;
    // A forced download always refetches. Otherwise a complete set of models returns early with no
    // hub traffic.
    if (force) {
        // The repository folder is what the hub refills and what the loaders read; the given folder may be any
        // folder beside it and is never removed.
        const fs::path repositoryFolder = parent / repo.folderName();
        // The lock is taken before the removal, so the folder is held for the whole removal and
        // refill.
        lock.emplace(repositoryFolder, progressHandler);
        if (platform::fs::exists(repositoryFolder)) platform::fs::removeAll(repositoryFolder);
    } else if (modelsExist(target, version, encoderPrecision)) {
        return target;
    }

    // Units come from the default configuration, because download takes no configuration of its
    // own.
    const MLComputeUnits units = defaultConfiguration().computeUnits;
    std::vector<std::pair<std::string, MLComputeUnits>> bundles;
    // Fused versions have no separate encoder. Split versions fetch the preprocessor with CPU-only
    // units, as load picks for it.
    if (AsrModelVersions::hasFusedEncoder(version)) {
        bundles = {{layout.preprocessor, units}, {layout.decoder, units}, {layout.joint, units}};
    } else {
        bundles = {{layout.preprocessor, MLComputeUnits::cpuOnly}, {*layout.encoder, units},
                   {layout.decoder, units}, {layout.joint, units}};
    }
    for (const auto& [name, bundleUnits] : bundles) {
        // The loaded model is discarded and a null result goes unchecked here; a missing bundle
        // surfaces when load runs.
        hubBundle(repo, name, parent, bundleUnits, layout.variant, progressHandler);
    }
    // The vocabulary goes under the target's repository folder, which is where loading reads it.
    ensureVocabularyDownloaded(version, encoderPrecision, target);
    return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& folder,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler) {
    // This call is never forced, so models already present are reused; load then reads from the
    // folder download returned.
    const fs::path target = download(folder, false, version, encoderPrecision, progressHandler);
    return load(target, configuration, version, encoderPrecision, encoderComputeUnits, progressHandler);
}

}  // namespace sonavex
