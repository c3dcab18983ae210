#pragma once
// A loader for Parakeet TDT model sets of one language: preprocessor, encoder (optionally in two precisions),
// decoder, optional joint network and vocabulary, described by a language configuration the caller supplies.
//
// Folders: a set lives directly in one folder named after its repository's local folder name. Every operation
// resolves the folder it is given the same way (`setFolder`): a folder whose path ends in that name is the set's
// folder; any other folder is taken as a models directory holding the set in a sub-folder of that name. So the folder
// that is checked, downloaded into, read and (on a forced download) removed is always the same, and always one the
// toolkit named.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/Language.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

struct ParakeetLanguageModelConfig {
    int64_t blankTokenId = 0;
    Repo repo = Repo::parakeetJa;
    std::string languageName;    // the set's name in messages
    std::string loggerCategory;
    std::string preprocessorFile;
    std::string encoderFile;     // the 8-bit encoder when the set offers a choice
    std::string decoderFile;
    std::string vocabularyFile;
    std::optional<std::string> jointFile;
    bool hasFp32Encoder = false;
    std::optional<std::string> fp32EncoderFile;
};

struct ParakeetLanguageModels {
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> encoder;
    std::shared_ptr<platform::MLModel> decoder;
    std::shared_ptr<platform::MLModel> joint;  // null when the set has none
    platform::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
    int64_t blankId = 0;

    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    static platform::MLModelConfiguration defaultConfiguration();
    // The repository's folder in the toolkit's models directory.
    static std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelConfig& config);
    // The set's folder for a folder given by a caller (see the header comment).
    static std::filesystem::path setFolder(const ParakeetLanguageModelConfig& config,
                                           const std::filesystem::path& given);

    // Whether the folder holds the whole set (either encoder suffices when the set offers two).
    static bool modelsExist(const ParakeetLanguageModelConfig& config, const std::filesystem::path& folder);
    // Fetches and test-loads the set through the hub's load-or-redownload policy; returns the set's folder. With
    // `force` the set's folder is removed first (a failure to remove it is thrown); without it a complete folder is
    // returned at once.
    static std::filesystem::path download(const ParakeetLanguageModelConfig& config,
                                          const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Loads the set (fetching what is missing) and reads its vocabulary.
    static ParakeetLanguageModels load(const ParakeetLanguageModelConfig& config, const std::filesystem::path& from,
                                       bool useInt8Encoder = true,
                                       const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = {});
    static ParakeetLanguageModels downloadAndLoad(
        const ParakeetLanguageModelConfig& config, const std::optional<std::filesystem::path>& to = std::nullopt,
        bool useInt8Encoder = true, const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});
    // The vocabulary file: a JSON array of pieces (id = position) or an object of decimal id to piece.
    static TokenVocabulary loadVocabulary(const ParakeetLanguageModelConfig& config,
                                          const std::filesystem::path& folder);
};

}  // namespace sonavex
