// The Parakeet model set, its layout and the local loader.
#include "Sonavex/asr/parakeet/AsrModels.hpp"

#include <charconv>
#include <exception>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModel;
using platform::MLModelConfiguration;

namespace {
// A decimal id: an optional sign and at least one ASCII digit, nothing else, within the 64-bit range.
std::optional<int64_t> parseTokenId(const std::string& key) {
    // An empty key is rejected before anything indexes into it.
    if (key.empty()) return std::nullopt;
    // A leading sign is skipped for the digit check, so "+12" and "-12" both check only "12", and
    // a lone "+" or "-" leaves no digits and is rejected on the next line.
    size_t start = (key[0] == '+' || key[0] == '-') ? 1 : 0;
    if (start == key.size()) return std::nullopt;
    for (size_t i = start; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    }
    // from_chars takes a leading '-' but not '+'.
    const char* first = key.data() + (key[0] == '+' ? 1 : 0);
    int64_t value = 0;
    // from_chars reports result_out_of_range for digit strings beyond the int64_t range, and the
    // end-pointer test refuses a parse that stops short of the key's end.
    auto [ptr, ec] = std::from_chars(first, key.data() + key.size(), value);
    if (ec != std::errc() || ptr != key.data() + key.size()) return std::nullopt;
    return value;
}
}  // namespace

// The names come from the hub name tables of each version; only v3 depends on `precision`, which
// selects the encoder file name and becomes the variant, and v3 alone uses the separate v3 joint
// file.
AsrModelFileLayout AsrModelFileLayout::of(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    namespace A = ModelNames::ASR;
    namespace J = ModelNames::TDTJa;
    AsrModelFileLayout layout;
    switch (version) {
        case AsrModelVersion::v2:
            layout = {std::string(A::preprocessorFile), std::string(A::encoderFile), std::string(A::decoderFile),
                      std::string(A::jointFile), std::string(A::vocabularyFile), std::nullopt};
            break;
        case AsrModelVersion::v3:
            layout = {std::string(A::preprocessorFile), std::string(precision.encoderFileName()),
                      std::string(A::decoderFile), std::string(A::jointV3File), std::string(A::vocabularyFile),
                      std::string(precision.rawValue())};
            break;
        case AsrModelVersion::tdtCtc110m:
            // tdtCtc110m has no encoder entry, which is what makes `loadLocal` and `isModelValid`
            // skip the encoder for it.
            layout = {std::string(A::preprocessorFile), std::nullopt, std::string(A::decoderFile),
                      std::string(A::jointFile), std::string(A::vocabularyFile), std::nullopt};
            break;
        case AsrModelVersion::tdtJa:
            layout = {std::string(J::preprocessorFile), std::string(J::encoderFile), std::string(J::decoderFile),
                      std::string(J::jointFile), std::string(J::vocabularyFile), std::nullopt};
            break;
    }
    return layout;
}

// v2 breaks out of the switch and shares the fall-through return with any value the cases do not
// name, so it gets the base ASR set.
std::set<std::string> AsrModelFileLayout::requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
        case AsrModelVersion::v2: break;
    }
    return ModelNames::ASR::requiredModels();
}

AsrModels::AsrModels(std::shared_ptr<MLModel> encoder, std::shared_ptr<MLModel> preprocessor,
                     std::shared_ptr<MLModel> decoder, std::shared_ptr<MLModel> joint,
                     std::shared_ptr<MLModel> ctcHead, MLModelConfiguration configuration, TokenVocabulary vocabulary,
                     AsrModelVersion version)
    : encoder(std::move(encoder)), preprocessor(std::move(preprocessor)), decoder(std::move(decoder)),
      joint(std::move(joint)), ctcHead(std::move(ctcHead)), configuration(std::move(configuration)),
      vocabulary(std::move(vocabulary)), version(version) {}

const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

MLModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

// Only the compute units and the low-precision flag are set; every other field keeps the
// configuration's default.
MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    configuration.computeUnits =
        platform::env::isSet("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

platform::MLPredictionOptions AsrModels::optimizedPredictionOptions() {
    platform::MLPredictionOptions options;
    options.outputBackings = {};
    return options;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(AsrModelVersions::repo(version));
}

// "models/x/" has no filename part, so it is first trimmed to "models/x"; both forms then yield
// "models". An empty path stays empty.
fs::path AsrModels::modelsDirectory(const fs::path& folder) {
    fs::path trimmed = folder;
    if (!trimmed.empty() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
    return trimmed.parent_path();
}

// For a folder "models/x" the result is "models/" followed by the version's repository folder
// name, whatever "x" was.
fs::path AsrModels::repositoryFolder(const fs::path& folder, AsrModelVersion version) {
    return modelsDirectory(folder) / AsrModelVersions::repo(version).folderName();
}

const AppLogger& AsrModels::logger() {
    // A function-local static: built once on first use, with initialization the language makes
    // thread-safe.
    static const AppLogger logger("AsrModels");
    return logger;
}

TokenVocabulary AsrModels::parseVocabulary(const fs::path& file) {
    // This check sits outside the try block, so modelNotFound reaches the caller as it is rather
    // than being turned into loadingFailed.
    if (!platform::fs::exists(file)) throw AsrModelsError::modelNotFound(file.filename().string(), file);
    try {
        auto text = platform::fs::readFile(file);
        auto json = platform::json::parse(text);
        // The document must be an array or an object; a bare scalar is not a readable vocabulary.
        if (!json.is_array() && !json.is_object()) throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
        TokenVocabulary vocabulary;
        if (json.is_array()) {
            // In the array form an element's index is its id, counted from 0; one non-string
            // element rejects the whole file.
            int64_t id = 0;
            for (const auto& element : json) {
                if (!element.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
                vocabulary.emplace(id++, element.get<std::string>());
            }
            return vocabulary;
        }
        if (json.is_object()) {
            // Every value is validated before any entry is inserted, so a non-string value rejects
            // the file even when its key would not parse as an id.
            for (const auto& [key, value] : json.items()) {
                if (!value.is_string()) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
            }
            // Members in key order: of two keys naming one id ("07", "7") the later wins.
            for (const auto& [key, value] : json.items()) {
                // Keys that are not decimal ids are skipped without error.
                if (auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
            }
            return vocabulary;
        }
        throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    } catch (const AsrModelsError&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

TokenVocabulary AsrModels::loadVocabulary(const fs::path& folder, AsrModelVersion version) {
    // The layout's default int8 precision is used here; in `of` the vocabulary name does not
    // depend on precision for any version.
    return parseVocabulary(repositoryFolder(folder, version) / AsrModelFileLayout::of(version).vocabulary);
}

AsrModels AsrModels::loadLocal(const fs::path& folder, AsrModelVersion version,
                               const std::optional<MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
    // Only the compute units and the low-precision flag of `base` reach the per-bundle
    // configurations built below; `base` itself is stored in the result.
    const MLModelConfiguration base = configuration.value_or(defaultConfiguration());
    const AsrModelFileLayout layout = AsrModelFileLayout::of(version, encoderPrecision);

    // Unlike the hub-backed operations, this reads `folder` itself, not the repository folder next
    // to it.
    TokenVocabulary vocabulary = parseVocabulary(folder / layout.vocabulary);
    const int64_t blank = AsrModelVersions::blankId(version);
    // Every id from 0 up to but not including the blank id must be present: with a blank id of 3,
    // ids 0, 1 and 2 must exist. Ids at or above the blank are not checked.
    for (int64_t id = 0; id < blank; ++id) {
        if (!vocabulary.count(id)) {
            throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
        }
    }

    // Existence is checked first so that a missing bundle raises modelNotFound with its name and
    // path instead of the runtime's load error.
    auto component = [&](const std::string& name, MLComputeUnits units) {
        const fs::path url = folder / name;
        if (!platform::fs::exists(url)) throw AsrModelsError::modelNotFound(name, url);
        MLModelConfiguration perModel;
        perModel.computeUnits = units;
        perModel.allowLowPrecisionAccumulationOnGPU = base.allowLowPrecisionAccumulationOnGPU;
        return MLModel::load(url, perModel);
    };

    std::shared_ptr<MLModel> encoder;
    // A caller-supplied encoder compute unit overrides the base only for the encoder.
    if (layout.encoder) encoder = component(*layout.encoder, encoderComputeUnits.value_or(base.computeUnits));
    std::shared_ptr<MLModel> ctcHead;
    // The CTC head is optional, but once its file exists a failure to open it ends the whole load.
    if (platform::fs::exists(folder / ModelNames::ASR::ctcHeadFile)) {
        ctcHead = component(std::string(ModelNames::ASR::ctcHeadFile), base.computeUnits);
    }
    // A separate preprocessor is pinned to the CPU; a fused front end does the encoding itself and
    // runs on the base units.
    const MLComputeUnits preprocessorUnits =
        AsrModelVersions::hasFusedEncoder(version) ? base.computeUnits : MLComputeUnits::cpuOnly;
    // Bundles load in order: encoder, CTC head, preprocessor, decoder, joint. The first failure
    // throws, and the bundles already loaded are released with their shared pointers.
    auto preprocessor = component(layout.preprocessor, preprocessorUnits);
    auto decoder = component(layout.decoder, base.computeUnits);
    auto joint = component(layout.joint, base.computeUnits);
    logger().info("Loaded Parakeet models from " + folder.string());
    return AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint),
                     std::move(ctcHead), base, std::move(vocabulary), version);
}

// Any exception, including one from the hub name tables or the cache check, turns into false.
bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    try {
        // Complete under the model cache's rule: a set whose download was cut is not taken as present.
        std::set<std::string> names = AsrModelFileLayout::requiredModels(version, encoderPrecision);
        // The vocabulary is added here because `requiredModels` leaves it out.
        names.insert(AsrModelFileLayout::of(version, encoderPrecision).vocabulary);
        // Checks the repository folder beside `folder`, not `folder` itself, unlike `loadLocal`.
        return ModelCache::incompleteFiles(repositoryFolder(folder, version), names).empty();
    } catch (...) {
        return false;
    }
}

bool AsrModels::modelsExist(const fs::path& folder) {
    const std::string path = platform::text::lowercased(folder.string());
    AsrModelVersion version = AsrModelVersion::v3;
    // Candidates are tried in this list order, and the first whose lowercased folder name occurs
    // anywhere in the lowercased path wins.
    for (AsrModelVersion candidate : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3,
                                      AsrModelVersion::tdtJa}) {
        const std::string name = platform::text::lowercased(AsrModelVersions::repo(candidate).folderName());
        if (path.find(name) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(folder, version, ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) noexcept {
    try {
        const fs::path folder = defaultCacheDirectory(version);
        if (!modelsExist(folder, version, encoderPrecision)) return false;
        // Every bundle is opened with a CPU-only configuration and then dropped at once; only
        // whether it opens matters.
        MLModelConfiguration configuration;
        configuration.computeUnits = MLComputeUnits::cpuOnly;
        const AsrModelFileLayout layout = AsrModelFileLayout::of(version, encoderPrecision);
        const fs::path repoFolder = repositoryFolder(folder, version);
        // The vocabulary is only checked for existence by `modelsExist`, never parsed here; the
        // bundles open in order preprocessor, encoder (when the layout has one), decoder, joint.
        std::vector<std::string> bundles{layout.preprocessor};
        if (layout.encoder) bundles.push_back(*layout.encoder);
        bundles.push_back(layout.decoder);
        bundles.push_back(layout.joint);
        for (const auto& name : bundles) {
            try {
                MLModel::load(repoFolder / name, configuration);
            } catch (...) {
                // The first bundle that fails is named in a warning, and no later bundle is tried.
                logger().warning("Model bundle " + name + " failed to open");
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace sonavex
