/*
 * Wraps one loaded model together with the input arrays it reuses. The constructor allocates those
 * arrays once from the configuration, and load and recommendedComputeUnits decide where the model
 * runs. embeddedConfig reads the export's chunk geometry from metadata. runMainModel writes the
 * inputs, runs one prediction and copies three outputs into caller-owned vectors, reading each
 * output under its suffixed name first and its plain name second.
 */
#include "Sonavex/diarization/streaming/SortformerModels.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using platform::MLComputeUnits;
using platform::MLMultiArrayDataType;

namespace {

const AppLogger& sortformerModelsLogger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

// An optional leading sign, then digits only, within the 64-bit range.
std::optional<int64_t> parseDecimal(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // A sign with no digits after it is refused.
    if (at == text.size()) return std::nullopt;
    __int128 value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Accumulating in 128 bits lets the bound be checked after every digit; the limit is max +
        // 1 so that the most negative 64-bit value survives until the sign is applied.
        if (value > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    // After negation, "-9223372036854775808" fits and is accepted, while "+9223372036854775808" is
    // refused here.
    if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

// Writes `values` into a float32 array from its first logical element on, zero-filling the rest.
void copyPadded(const std::vector<float>& values, platform::MLMultiArray& array, ANEMemoryOptimizer& optimizer) {
    // Only float32 arrays are written; for any other type the call returns without touching the
    // array.
    if (array.dataType() != MLMultiArrayDataType::float32) return;
    optimizer.optimizedCopy(values, array, 0, true);
}

int32_t checkedLength(int64_t value, const char* name) {
    // Lengths arrive as 64-bit counts but the model's length inputs are int32, so out-of-range
    // values throw instead of being truncated.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        throw SortformerError::invalidState(std::string(name) + " does not fit a 32-bit model input");
    }
    return static_cast<int32_t>(value);
}

// An output's scalars as floats into `into` (its room reused) when it is present in the wanted data type.
bool readOutput(const platform::MLFeatureProvider& outputs, const std::string& name, MLMultiArrayDataType type,
                std::vector<float>& into) {
    auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) return false;
    const auto& array = value->multiArrayValue();
    if (array->dataType() != type) return false;
    // Contiguous float32 and int32 arrays are copied directly; every other layout or type, float16
    // included, goes through toFloatVector.
    if (array->isContiguous() && type == MLMultiArrayDataType::float32) {
        const float* data = array->data<float>();
        // assign keeps the vector's existing capacity when it is large enough, which is what lets
        // a reused output record avoid reallocating per chunk.
        into.assign(data, data + array->count());
    } else if (array->isContiguous() && type == MLMultiArrayDataType::int32) {
        const int32_t* data = array->data<int32_t>();
        into.resize(static_cast<size_t>(array->count()));
        for (size_t i = 0; i < into.size(); ++i) into[i] = static_cast<float>(data[i]);
    } else {
        const auto values = array->toFloatVector();
        into.assign(values.begin(), values.end());
    }
    return true;
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::MLModel> main,
                                   double compilationDuration)
    : mainModel(std::move(main)),
      compilationDuration(compilationDuration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    // The shapes are fixed here from the configuration; runMainModel later cuts or zero-pads each
    // list to them, so different chunk or cache sizes need a new record.
    chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures},
                                                     MLMultiArrayDataType::float32);
    fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims},
                                                    MLMultiArrayDataType::float32);
    spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims},
                                                        MLMultiArrayDataType::float32);
    // Each length input is a single int32 element, rewritten on every run.
    chunkLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
    fifoLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
    spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config, uint64_t physicalMemory) {
    const auto variant = config.modelVariant();
    // A configuration that maps to no variant is never treated as high-context and gets all
    // compute units.
    const bool highContext = variant && (*variant == SortformerConfig::Variant::highContextV2 ||
                                         *variant == SortformerConfig::Variant::highContextV2_1);
    if (highContext && config.precision == SortformerConfig::ModelPrecision::fp16) {
        // Bytes to GiB (2^30 bytes each): a 6 GiB machine gives 6.0 and runs on the CPU only,
        // while exactly 8 GiB already qualifies for all units.
        const double gib = static_cast<double>(physicalMemory) / 1073741824.0;
        if (gib < 8.0) {
            sortformerModelsLogger().warning("Less than 8 GiB of memory: the fp16 high-context Sortformer model runs on the CPU only");
            return MLComputeUnits::cpuOnly;
        }
    }
    return MLComputeUnits::all;
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, platform::process::physicalMemoryBytes());
}

platform::MLModelConfiguration SortformerModels::defaultConfiguration() {
    platform::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The CI environment variable switches to CPU plus Neural Engine; otherwise all units are
    // allowed.
    configuration.computeUnits =
        platform::env::isSet("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    // The measured time spans compilation as well as loading and is stored as compilationDuration.
    const auto start = std::chrono::steady_clock::now();
    // The model is compiled from the uncompiled bundle on every call.
    const auto compiled = platform::MLModel::compileModel(mainModelPath);
    platform::MLModelConfiguration configuration;
    // A fresh configuration in which only the compute units are set; explicit units take
    // precedence over the memory-based recommendation.
    configuration.computeUnits = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    auto model = platform::MLModel::load(compiled, configuration);
    sortformerModelsLogger().info("Loaded Sortformer model from " + mainModelPath.string());
    return SortformerModels(config, std::move(model), platform::secondsSince(start));
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    // A record without a model, or a model without creator-defined metadata, reports no embedded
    // configuration.
    if (!mainModel) return std::nullopt;
    const auto& creatorDefined = mainModel->modelDescription().metadata.creatorDefined;
    if (!creatorDefined) return std::nullopt;
    int64_t values[5] = {};
    // Key order matches the field order of EmbeddedConfig, which is how values[0..4] map onto its
    // members.
    const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        auto it = creatorDefined->find(keys[i]);
        if (it == creatorDefined->end()) return std::nullopt;
        auto parsed = parseDecimal(it->second);
        // Every key has to be present and parse; a single failure makes the whole result absent
        // rather than partial.
        if (!parsed) return std::nullopt;
        values[i] = *parsed;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(const std::vector<float>& chunk,
                                                                 int64_t chunkLength,
                                                                 const std::vector<float>& spkcache,
                                                                 int64_t spkcacheLength,
                                                                 const std::vector<float>& fifo, int64_t fifoLength,
                                                                 const SortformerConfig& /*config*/) const {
    MainModelOutput result;
    // Convenience overload: the configuration argument is ignored and a fresh output record is
    // allocated on every call.
    runMainModel(chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength, result);
    return result;
}

void SortformerModels::runMainModel(const std::vector<float>& chunk, int64_t chunkLength,
                                    const std::vector<float>& spkcache, int64_t spkcacheLength,
                                    const std::vector<float>& fifo, int64_t fifoLength,
                                    MainModelOutput& result) const {
    // All three lengths are checked before any array is written, so a refused call leaves the
    // shared input arrays as they were.
    const int32_t chunkLength32 = checkedLength(chunkLength, "chunk length");
    const int32_t fifoLength32 = checkedLength(fifoLength, "FIFO length");
    const int32_t spkcacheLength32 = checkedLength(spkcacheLength, "speaker cache length");
    copyPadded(chunk, *chunkArray, *memoryOptimizer);
    copyPadded(fifo, *fifoArray, *memoryOptimizer);
    copyPadded(spkcache, *spkcacheArray, *memoryOptimizer);
    chunkLengthArray->set(int64_t{0}, chunkLength32);
    fifoLengthArray->set(int64_t{0}, fifoLength32);
    spkcacheLengthArray->set(int64_t{0}, spkcacheLength32);

    // The dictionary refers to the record's shared arrays, which is why overlapping calls on one
    // record or its copies would corrupt each other's inputs.
    platform::MLDictionaryFeatureProvider inputs({
        {"chunk", chunkArray},
        {"chunk_lengths", chunkLengthArray},
        {"spkcache", spkcacheArray},
        {"spkcache_lengths", spkcacheLengthArray},
        {"fifo", fifoArray},
        {"fifo_lengths", fifoLengthArray},
    });
    const auto outputs = mainModel->prediction(inputs);

    // Predictions are read under the suffixed name first and the plain name second; if both are
    // missing, inference counts as failed.
    if (!readOutput(*outputs, "speaker_preds_out", MLMultiArrayDataType::float32, result.predictions) &&
        !readOutput(*outputs, "speaker_preds", MLMultiArrayDataType::float32, result.predictions))
        throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");

    std::vector<float> lengths;
    // The length output is read as int32 and widened to float; an empty array counts as missing.
    bool haveLength = readOutput(*outputs, "chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32, lengths) &&
                      !lengths.empty();
    if (!haveLength) {
        haveLength = readOutput(*outputs, "chunk_pre_encoder_lengths", MLMultiArrayDataType::int32, lengths) &&
                     !lengths.empty();
    }
    if (!haveLength) {
        throw SortformerError::inferenceFailed(
            "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    // Only the first element is used as the count of valid chunk frames; it went through float,
    // which is exact for counts up to 2^24.
    result.chunkLength = static_cast<int64_t>(lengths[0]);

    // Half-precision embeddings are accepted under the suffixed name only, widened element by element.
    if (!readOutput(*outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32, result.chunkEmbeddings) &&
        !readOutput(*outputs, "chunk_pre_encoder_embs", MLMultiArrayDataType::float32, result.chunkEmbeddings) &&
        !readOutput(*outputs, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16, result.chunkEmbeddings))
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
}

}  // namespace sonavex
