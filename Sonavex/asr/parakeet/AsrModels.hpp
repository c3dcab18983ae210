#pragma once
// One loaded Parakeet TDT model set, the per-version file layout, and the operations that put a set on disk, check
// it and load it: `loadLocal` reads one folder and never touches the network; the hub road loads each bundle through
// the model hub's load-with-recovery; `download` fetches a version's bundles and vocabulary.
//
// Folder convention: the hub-backed operations, the existence and validity checks use only the given folder's
// parent (the models directory) and read and write the version's files in the repository folder inside it
// (`Repo::folderName` of `AsrModelVersions::repo(version)`). Only `loadLocal` reads the given folder itself.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/AsrModelVersion.hpp"
#include "Sonavex/asr/AsrModelsError.hpp"
#include "Sonavex/asr/Language.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/hub/names/ParakeetNames.hpp"

namespace sonavex {

// The exact bundle and file names of one version (and, for v3, encoder precision) inside its model folder.
struct AsrModelFileLayout {
    std::string preprocessor;
    std::optional<std::string> encoder;  // absent for the fused front end
    std::string decoder;
    std::string joint;
    std::string vocabulary;
    // The variant handed to every hub call: the precision's raw value for v3, absent otherwise.
    std::optional<std::string> variant;

    static AsrModelFileLayout of(AsrModelVersion version,
                                 ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
    // The name set a complete folder holds (the hub's required set of the version), without the vocabulary.
    static std::set<std::string> requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
};

struct AsrModels {
    std::shared_ptr<platform::MLModel> encoder;  // null for tdtCtc110m
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> decoder;
    std::shared_ptr<platform::MLModel> joint;
    std::shared_ptr<platform::MLModel> ctcHead;  // null unless a CTC head was found and loaded
    platform::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    AsrModels(std::shared_ptr<platform::MLModel> encoder, std::shared_ptr<platform::MLModel> preprocessor,
              std::shared_ptr<platform::MLModel> decoder, std::shared_ptr<platform::MLModel> joint,
              std::shared_ptr<platform::MLModel> ctcHead, platform::MLModelConfiguration configuration,
              TokenVocabulary vocabulary, AsrModelVersion version);

    // True unless the version has a fused front end (a separate encoder runs after the preprocessor).
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }
    // The four bundles of the v2 layout.
    static const std::set<std::string>& requiredModelNames();

    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    static platform::MLModelConfiguration defaultConfiguration();
    // CPU only when the environment holds "CI" (any value), else CPU and Neural Engine; low precision = enableFP16.
    static platform::MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    // Options with an empty output-backings map.
    static platform::MLPredictionOptions optimizedPredictionOptions();
    // The version's repository folder in the toolkit's models directory.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Reads `folder` only: the vocabulary (which must cover every id below the version's blank id), the encoder
    // (not for tdtCtc110m), a CTC head when "CtcHead.mlmodelc" exists there, preprocessor, decoder and joint.
    // Throws AsrModelsError (modelNotFound, loadingFailed) or the runtime's error for a bundle that fails to open.
    static AsrModels loadLocal(const std::filesystem::path& folder, AsrModelVersion version = AsrModelVersion::v3,
                               const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt);

    // Each bundle through the model hub's load-with-recovery (missing files are downloaded; a cache that fails to
    // load is purged and fetched again), then the vocabulary from the repository folder. For tdtCtc110m an optional
    // CTC head is looked for without letting any failure end the load.
    static AsrModels load(const std::filesystem::path& folder,
                          const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {});
    // `load` from `defaultCacheDirectory(version)` with the int8 encoder.
    static AsrModels loadFromCache(const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    // `load` of v3 with the int8 encoder from `folder`, or from the default v3 folder.
    static AsrModels loadWithAutoRecovery(
        const std::optional<std::filesystem::path>& folder = std::nullopt,
        const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
        std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});

    // Fetches every bundle of the version through the hub (which proves each opens), then the vocabulary when the
    // repository download left it out; returns the folder. `force` first removes the repository folder it refills.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          const DownloadProgressHandler& progressHandler = {});
    // `download` (not forced) followed by `load`.
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                     const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<platform::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = {});
    // Every required bundle and the vocabulary exist in the repository folder; nothing is opened.
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The version is inferred from the path (the first repository folder name it contains, else v3; int8 encoder).
    static bool modelsExist(const std::filesystem::path& folder);
    // Opens every bundle of the default folder on the CPU; false at the first that is missing or fails.
    static bool isModelValid(AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8) noexcept;

    // A JSON array of pieces (index = id) or an object of decimal id keys to pieces (keys that do not parse are
    // skipped; of two keys naming one id the later in key order wins).
    static TokenVocabulary parseVocabulary(const std::filesystem::path& file);
    // The version's vocabulary from the repository folder next to `folder`; no coverage check.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& folder, AsrModelVersion version);
    // The repository folder of the version inside the parent of `folder`.
    static std::filesystem::path repositoryFolder(const std::filesystem::path& folder, AsrModelVersion version);
    // The models directory a folder names: its parent ("models/x/" counts as "models/x").
    static std::filesystem::path modelsDirectory(const std::filesystem::path& folder);
    // The loaders' logger (category "AsrModels").
    static const AppLogger& logger();
};

}  // namespace sonavex
