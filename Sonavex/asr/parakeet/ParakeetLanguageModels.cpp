/*
 * Resolves, checks, fetches and loads one language's Parakeet model set, then reads its
 * vocabulary. Every entry point first maps the caller's folder through locate. That gives both the
 * set's folder, which is checked, removed and read for the vocabulary, and the models directory
 * the hub is handed. download builds a list of model names, has the hub load them, and discards
 * the result. load asks the hub again with the chosen compute units and keeps the returned models.
 * downloadAndLoad chains the two, so both calls resolve to the same folder.
 */
#include "Sonavex/asr/parakeet/ParakeetLanguageModels.hpp"

#include <charconv>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/asr/AsrModelsError.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModelConfiguration;

namespace {

struct Location {
    fs::path folder;           // the set's folder
    fs::path modelsDirectory;  // the folder the hub addresses it from: folder = modelsDirectory / folderName
};

// With folderName "a/b" and given "/x/a/b/", the path normalises to "/x/a/b" and its last two
// parts match the name, so folder is "/x/a/b" and the directory is "/x". Given "/x", folder is
// "/x/a/b" and the directory is "/x".
Location locate(const ParakeetLanguageModelConfig& config, const fs::path& given) {
    fs::path normal = given.lexically_normal();
    // A trailing separator leaves an empty filename, which would add an empty last part and stop
    // the name from matching.
    if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();
    const fs::path relative = fs::path(config.repo.folderName()).lexically_normal();
    std::vector<fs::path> tail(relative.begin(), relative.end());
    std::vector<fs::path> parts(normal.begin(), normal.end());
    // The match must be strictly longer, so a relative path equal to the name alone, "a/b", counts
    // as a models directory and resolves to "a/b/a/b".
    bool endsWithName = parts.size() > tail.size() &&
                        std::equal(tail.rbegin(), tail.rend(), parts.rbegin());
    if (endsWithName) {
        fs::path directory = normal;
        // One parent is stripped per part of the name, leaving the directory the hub joins the
        // name back onto.
        for (size_t i = 0; i < tail.size(); ++i) directory = directory.parent_path();
        return {normal, directory};
    }
    return {normal / relative, normal};
}

// The fp32 file is chosen only when the set has one and int8 was declined; a set flagged
// hasFp32Encoder with no fp32 name falls back to encoderFile.
std::string chosenEncoder(const ParakeetLanguageModelConfig& config, bool useInt8Encoder) {
    if (!config.hasFp32Encoder || useInt8Encoder) return config.encoderFile;
    return config.fp32EncoderFile.value_or(config.encoderFile);
}

// A decimal integer with an optional leading sign, fitting 64 bits.
std::optional<int64_t> decimalId(const std::string& key) {
    // A lone sign is rejected here, and the digit loop rules out spaces. "+" is stripped because
    // from_chars accepts "-" but not "+". So "-12" gives -12, "+7" and "07" give 7, and overflow
    // such as "99999999999999999999" gives nullopt.
    size_t start = !key.empty() && (key[0] == '+' || key[0] == '-') ? 1 : 0;
    if (start == key.size()) return std::nullopt;
    for (size_t i = start; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    }
    std::string_view digits = key;
    if (key[0] == '+') digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The hub gets the models directory, not the set's folder, and load looks its results up by the
// names passed here.
std::map<std::string, std::shared_ptr<platform::MLModel>> loadThroughHub(
    const ParakeetLanguageModelConfig& config, const std::vector<std::string>& names, const fs::path& directory,
    MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    return ModelHub::loadModels(config.repo, names, directory, computeUnits, std::nullopt, DownloadConfig::defaults(),
                                progressHandler);
}

}  // namespace

MLModelConfiguration ParakeetLanguageModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

fs::path ParakeetLanguageModels::defaultCacheDirectory(const ParakeetLanguageModelConfig& config) {
    return MLModelConfigurationUtils::defaultModelsDirectory(config.repo);
}

fs::path ParakeetLanguageModels::setFolder(const ParakeetLanguageModelConfig& config, const fs::path& given) {
    return locate(config, given).folder;
}

// A resolved folder resolves to itself again, since it ends in the name with parts before it. That
// lets download pass location.folder straight back in.
bool ParakeetLanguageModels::modelsExist(const ParakeetLanguageModelConfig& config, const fs::path& given) {
    const fs::path folder = setFolder(config, given);
    auto present = [&](const std::string& name) { return ModelCache::isPresent(folder, name); };
    if (!present(config.preprocessorFile) || !present(config.decoderFile)) return false;
    if (config.hasFp32Encoder && config.fp32EncoderFile) {
        if (!present(config.encoderFile) && !present(*config.fp32EncoderFile)) return false;
    } else if (!present(config.encoderFile)) {
        return false;
    }
    if (config.jointFile && !present(*config.jointFile)) return false;
    return present(config.vocabularyFile);
}

fs::path ParakeetLanguageModels::download(const ParakeetLanguageModelConfig& config,
                                          const std::optional<fs::path>& to, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const DownloadProgressHandler& progressHandler) {
    const Location location = locate(config, to.value_or(defaultCacheDirectory(config)));
    // A forced download holds the folder from the removal until it is filled again.
    std::optional<ModelHub::FolderLock> lock;
    if (force) {
        lock.emplace(location.folder);
        if (platform::fs::exists(location.folder)) platform::fs::removeAll(location.folder);
    } else if (modelsExist(config, location.folder)) {
        return location.folder;
    }
    // The encoder is pushed last so names.back() below is the chosen one. Download always
    // test-loads with CPU and Neural Engine, whatever load later uses.
    std::vector<std::string> names{config.preprocessorFile, config.decoderFile, chosenEncoder(config, useInt8Encoder)};
    if (downloadBothEncoders && config.hasFp32Encoder && config.fp32EncoderFile) {
        // The second encoder is whichever name the first is not: with useInt8Encoder false the
        // fp32 file is first, so encoderFile is added.
        names.push_back(names.back() == config.encoderFile ? *config.fp32EncoderFile : config.encoderFile);
    }
    if (config.jointFile) names.push_back(*config.jointFile);
    // The models are fetched and test-loaded, then let go: the caller loads them when it needs them.
    loadThroughHub(config, names, location.modelsDirectory, MLComputeUnits::cpuAndNeuralEngine, progressHandler);
    return location.folder;
}

ParakeetLanguageModels ParakeetLanguageModels::load(const ParakeetLanguageModelConfig& config, const fs::path& from,
                                                    bool useInt8Encoder,
                                                    const std::optional<MLModelConfiguration>& configuration,
                                                    const DownloadProgressHandler& progressHandler) {
    const Location location = locate(config, from);
    // Only computeUnits reach the hub; the whole chosen configuration is just recorded on the set.
    const MLModelConfiguration chosen = configuration.value_or(defaultConfiguration());
    const std::string encoderName = chosenEncoder(config, useInt8Encoder);
    std::vector<std::string> names{config.preprocessorFile, encoderName, config.decoderFile};
    if (config.jointFile) names.push_back(*config.jointFile);
    auto models = loadThroughHub(config, names, location.modelsDirectory, chosen.computeUnits, progressHandler);

    // A name the hub did not return gives null instead of throwing, so the checks below decide
    // which absences are fatal.
    auto find = [&](const std::string& name) -> std::shared_ptr<platform::MLModel> {
        auto it = models.find(name);
        return it == models.end() ? nullptr : it->second;
    };
    ParakeetLanguageModels set;
    set.preprocessor = find(config.preprocessorFile);
    set.encoder = find(encoderName);
    set.decoder = find(config.decoderFile);
    if (!set.preprocessor || !set.encoder || !set.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + config.languageName +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    // joint stays null when the config names no joint file.
    if (config.jointFile) {
        set.joint = find(*config.jointFile);
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + config.languageName + " joint model");
    }
    set.configuration = chosen;
    // The vocabulary is read from the set's folder, never the models directory.
    set.vocabulary = loadVocabulary(config, location.folder);
    set.blankId = config.blankTokenId;
    return set;
}

ParakeetLanguageModels ParakeetLanguageModels::downloadAndLoad(const ParakeetLanguageModelConfig& config,
                                                               const std::optional<fs::path>& to, bool useInt8Encoder,
                                                               const std::optional<MLModelConfiguration>& configuration,
                                                               const DownloadProgressHandler& progressHandler) {
    // Never forced and fetches only the chosen encoder; load re-resolves the returned folder to
    // the same place.
    fs::path folder = download(config, to, useInt8Encoder, false, false, progressHandler);
    return load(config, folder, useInt8Encoder, configuration, progressHandler);
}

TokenVocabulary ParakeetLanguageModels::loadVocabulary(const ParakeetLanguageModelConfig& config,
                                                       const fs::path& given) {
    const fs::path file = setFolder(config, given) / config.vocabularyFile;
    // Checked first so a missing file gives modelNotFound, not a parse error.
    if (!platform::fs::exists(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
    const std::string bytes = platform::fs::readFile(file);
    const auto parseError = [] {
        return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    };
    auto json = platform::json::tryParse(bytes);
    if (!json) throw parseError();
    TokenVocabulary vocabulary;
    // An array qualifies only if every element is a string; ids are positions, so ["x","y"] maps 0
    // to x and 1 to y, and an empty array gives an empty vocabulary.
    if (json->is_array() && std::all_of(json->begin(), json->end(), [](const auto& v) { return v.is_string(); })) {
        int64_t id = 0;
        for (const auto& piece : *json) vocabulary[id++] = piece.template get<std::string>();
        return vocabulary;
    }
    // Keys that are not decimal ids are skipped silently; "+1" and "1" land on the same id, one
    // overwriting the other.
    if (json->is_object() && std::all_of(json->begin(), json->end(), [](const auto& v) { return v.is_string(); })) {
        for (const auto& [key, piece] : json->items()) {
            if (auto id = decimalId(key)) vocabulary[*id] = piece.template get<std::string>();
        }
        return vocabulary;
    }
    throw parseError();
}

}  // namespace sonavex
