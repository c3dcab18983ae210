/*
 * Resolves and loads the Canary model set from a folder. It maps each precision to its encoder and
 * decoder names and tests for the precision's required files. The loader takes each model's
 * compiled bundle, or else compiles its package, and assigns compute units by role and precision
 * before reading the tokenizer vocabulary. defaultPrompt() copies the built-in English prompt into
 * a vector a caller may edit.
 */
#include "Sonavex/asr/canary/CanaryModels.hpp"

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/names/CanaryNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModel;
using platform::MLModelConfiguration;

// Each call returns a fresh copy, so editing it leaves the constant untouched.
std::vector<int32_t> CanaryConfig::defaultPrompt() {
    return {promptEnTranscribePnc.begin(), promptEnTranscribePnc.end()};
}

namespace {

std::shared_ptr<MLModel> loadModel(std::string_view name, const fs::path& folder,
                                   const MLModelConfiguration& configuration) {
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    // A compiled bundle is preferred, and the package is compiled only when no bundle exists.
    if (platform::fs::exists(compiled)) return MLModel::load(compiled, configuration);
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    if (platform::fs::exists(package)) {
        // The compiled copy stays in the runtime's temporary folder: a folder of packages compiles on every load.
        return MLModel::load(MLModel::compileModel(package), configuration);
    }
    // When neither form is present, the error names the missing model.
    throw ASRError::processingFailed("Canary model not found: " + std::string(name));
}

}  // namespace

std::string_view CanaryModels::encoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return ModelNames::Canary::encoderInt4;
        case CanaryPrecision::fp16: return ModelNames::Canary::encoder;
        case CanaryPrecision::int8: return ModelNames::Canary::encoderInt8;
    }
    // Reached only for a value outside the three listed precisions, which falls back to the int4
    // encoder name.
    return ModelNames::Canary::encoderInt4;
}

std::string_view CanaryModels::decoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return ModelNames::Canary::decoderInt4;
        case CanaryPrecision::fp16: return ModelNames::Canary::decoder;
        case CanaryPrecision::int8: return ModelNames::Canary::decoderInt8;
    }
    return ModelNames::Canary::decoderInt4;
}

fs::path CanaryModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    for (const auto& name : ModelNames::Canary::requiredModels(precision)) {
        // The first missing file ends the check, and an empty required list counts as present.
        if (!ModelCache::isPresent(folder, name)) return false;
    }
    return true;
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    MLModelConfiguration preprocessorConfiguration;
    preprocessorConfiguration.computeUnits = MLComputeUnits::cpuOnly;
    MLModelConfiguration encoderDecoderConfiguration;
    encoderDecoderConfiguration.computeUnits =
        precision == CanaryPrecision::int8 ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    MLModelConfiguration projectionConfiguration;
    projectionConfiguration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;

    CanaryModels models;
    // The models load in this order and any throw propagates, so a partially filled set is never
    // returned.
    models.preprocessor = loadModel(ModelNames::Canary::preprocessor, folder, preprocessorConfiguration);
    models.encoder = loadModel(encoderName(precision), folder, encoderDecoderConfiguration);
    models.decoder = loadModel(decoderName(precision), folder, encoderDecoderConfiguration);
    models.projection = loadModel(ModelNames::Canary::projection, folder, projectionConfiguration);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::Canary::vocabularyFile));
    return models;
}

}  // namespace sonavex
