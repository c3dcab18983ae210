/*
 * Locates, downloads and loads the CTC mel-spectrogram and encoder models and their JSON
 * vocabulary. It also maps the model variant to its string, display name and hub repo. download
 * has the model hub fill the folder under a folder lock. load asks the hub for both models and
 * reads the vocabulary from the given folder. loadDirect bypasses the hub and opens the two
 * bundles from the folder itself, compiling any that will not load as they are. Both loaders end
 * by building a CtcModels value from the two models, the configuration, the vocabulary and the
 * variant.
 */
#include "Sonavex/vocabulary/CtcModels.hpp"

#include <charconv>

#include "Platform/ml/ComputeUnitsName.hpp"
#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/asr/AsrModelsError.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/ParakeetNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;

namespace {

const std::string melFile(ModelNames::CTC::melSpectrogramPath);
const std::string encoderFile(ModelNames::CTC::audioEncoderPath);
const std::string vocabularyFile(ModelNames::CTC::vocabularyPath);

// A folder path without a trailing separator, so that its parent is the folder above it.
fs::path folderPath(const fs::path& directory) {
    fs::path p = directory.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename: "a/b/" stays "a/b/", whose
    // parent_path is "a/b". Dropping the separator makes the parent "a". A root path has no
    // relative part and is left unchanged.
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

fs::path hubDirectoryOf(const fs::path& folder) {
    // The hub works on the folder above the model folder. A bare name such as "models" has an
    // empty parent, so the current directory stands in.
    fs::path parent = folderPath(folder).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A signed decimal integer: optional sign, at least one digit, nothing else, within the 64-bit range.
std::optional<int64_t> parseTokenId(const std::string& key) {
    if (key.empty()) return std::nullopt;
    // A lone sign is rejected, and every remaining character must be a decimal digit.
    const size_t digits = (key[0] == '+' || key[0] == '-') ? 1 : 0;
    if (digits == key.size()) return std::nullopt;
    for (size_t i = digits; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    }
    // from_chars accepts a leading '-' but not a leading '+', so the '+' is skipped before
    // parsing.
    const char* first = key.data() + (key[0] == '+' ? 1 : 0);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(first, key.data() + key.size(), value);
    // Values outside the int64 range fail with an error code and give nullopt.
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

std::shared_ptr<platform::MLModel> loadOrCompile(const fs::path& bundle,
                                                 const platform::MLModelConfiguration& configuration) {
    // A CancellationError is rethrown so a cancelled load is not retried as a compilation. Any
    // other failure of the direct load is dropped, and the bundle is compiled and loaded once.
    try {
        return platform::MLModel::load(bundle, configuration);
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        // A bundle that does not open as it is gets one compilation; that step's error is the one reported.
    }
    const fs::path compiled = platform::MLModel::compileModel(bundle);
    return platform::MLModel::load(compiled, configuration);
}

}  // namespace

const std::vector<CtcModelVariant>& CtcModelVariant::allCases() {
    static const std::vector<CtcModelVariant> cases{ctc110m, ctc06b};
    return cases;
}

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view raw) {
    if (raw == "ctc110m") return CtcModelVariant(ctc110m);
    if (raw == "ctc06b") return CtcModelVariant(ctc06b);
    return std::nullopt;
}

// Any value other than ctc110m reads as ctc06b, here and in displayName and repo.
std::string_view CtcModelVariant::rawValue() const { return case_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::string_view CtcModelVariant::displayName() const {
    return case_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return case_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

CtcModels::CtcModels(std::shared_ptr<platform::MLModel> melSpectrogram_, std::shared_ptr<platform::MLModel> encoder_,
                     platform::MLModelConfiguration configuration_, CtcVocabulary vocabulary_,
                     CtcModelVariant variant_)
    : melSpectrogram(std::move(melSpectrogram_)),
      encoder(std::move(encoder_)),
      configuration(std::move(configuration_)),
      vocabulary(std::move(vocabulary_)),
      variant(variant_) {}

const AppLogger& CtcModels::logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory() / variant.repo().folderName();
}

platform::MLModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuAndNeuralEngine);
}

// Returns true only when every required model and the vocabulary file are present. The first
// missing item ends the check.
bool CtcModels::modelsExist(const fs::path& directory) {
    for (const auto& name : ModelNames::CTC::requiredModels()) {
        if (!ModelCache::isPresent(directory, name)) return false;
    }
    return ModelCache::isPresent(directory, vocabularyFile);
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force) {
    // Without a directory, the variant's default cache folder is used. The hub is given the parent
    // of the target, and the repo's folder under that parent is what gets locked and, with force,
    // removed.
    const fs::path target = directory ? *directory : defaultCacheDirectory(variant);
    logger().info("Preparing CTC models (" + std::string(variant.displayName()) + ") at: " + target.string());
    const Repo repo = variant.repo();
    const fs::path hubDirectory = hubDirectoryOf(target);
    // Held across the removal and the refill, so a concurrent load of the same folder never sees it half gone.
    ModelHub::FolderLock lock(hubDirectory / repo.folderName());
    if (force) {
        // Only the folder the hub refills is removed: a caller's folder that merely sits beside it is left alone.
        platform::fs::removeAll(hubDirectory / repo.folderName());
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    // One hub call per model file, mel first and then the encoder. The models the hub returns are
    // not kept here, and the function returns the target path.
    for (const std::string& name : {melFile, encoderFile}) {
        ModelHub::loadModels(repo, {name}, hubDirectory, platform::MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                             DownloadConfig::defaults(), {});
    }
    logger().info("Successfully downloaded CTC models (" + std::string(variant.displayName()) + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models (" + std::string(variant.displayName()) + ") from: " + directory.string());
    const platform::MLModelConfiguration configuration = defaultConfiguration();
    // The models come through the hub from the parent of directory, while the vocabulary is read
    // from directory itself.
    auto models = ModelHub::loadModels(variant.repo(), {melFile, encoderFile}, hubDirectoryOf(directory),
                                       configuration.computeUnits, std::nullopt, DownloadConfig::defaults(), {});
    auto mel = models.find(melFile);
    auto encoder = models.find(encoderFile);
    // A missing key or a null model in the hub's map becomes a single loading error.
    if (mel == models.end() || encoder == models.end() || !mel->second || !encoder->second) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    CtcVocabulary vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models (" + std::string(variant.displayName()) + ") and vocabulary");
    return CtcModels(mel->second, encoder->second, configuration, std::move(vocabulary), variant);
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant) {
    return load(download(directory, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    const platform::MLModelConfiguration configuration = defaultConfiguration();
    std::shared_ptr<platform::MLModel> loaded[2];
    const std::pair<std::string, std::string> bundles[2] = {{melFile, "MelSpectrogram"}, {encoderFile, "AudioEncoder"}};
    for (int i = 0; i < 2; ++i) {
        const fs::path file = directory / bundles[i].first;
        // Existence is checked before loading, so a missing bundle reports modelNotFound with its
        // path and display label instead of a load failure.
        if (!platform::fs::exists(file)) throw AsrModelsError::modelNotFound(bundles[i].second, file);
        loaded[i] = loadOrCompile(file, configuration);
        logger().info("Loaded " + bundles[i].second + " directly from: " + file.string());
    }
    logger().info("CTC models loaded with computeUnits: " + platform::computeUnitsName(configuration.computeUnits));
    CtcVocabulary vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return CtcModels(loaded[0], loaded[1], configuration, std::move(vocabulary), variant);
}

CtcVocabulary CtcModels::parseVocabulary(std::string_view jsonText) {
    const platform::json::Json document = platform::json::parse(jsonText);
    CtcVocabulary vocabulary;
    // A document that is not an object gives an empty vocabulary.
    if (!document.is_object()) return vocabulary;
    // A first pass rejects the whole document if any value is not a string, before anything is
    // inserted. In the second pass, keys that are not decimal integers are skipped without error.
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) return {};
    }
    // Members come in key order, so of two keys naming one id ("07" and "7") the later one wins.
    for (const auto& [key, value] : document.items()) {
        if (auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    return vocabulary;
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / vocabularyFile;
    // A missing file throws modelNotFound. A present file whose JSON is not an object of strings
    // yields an empty vocabulary instead.
    if (!platform::fs::exists(file)) throw AsrModelsError::modelNotFound(vocabularyFile, file);
    CtcVocabulary vocabulary = parseVocabulary(platform::fs::readFile(file));
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace sonavex
