// Flow decoding, Mimi decoding, the small builders, chunk generation and the store context.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex::PocketTtsSynthesizer {

namespace fs = std::filesystem;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Logs under the PocketTtsSynthesizer category, created once on first use.
const AppLogger& pocketTtsGenerationLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Allocates a float32 array of the given shape and copies count floats into it; count must not
// exceed the shape's element count, and with count 0 the contents stay as allocated.
MLMultiArrayPtr filled(std::vector<int64_t> shape, const float* values, size_t count) {
    auto a = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    if (count) std::memcpy(a->data<float>(), values, count * sizeof(float));
    return a;
}

// Copies the first latentDim values into a new array of the given shape and ignores any beyond
// them; fewer values throw.
MLMultiArrayPtr first32(const std::vector<float>& values, std::vector<int64_t> shape, const char* what) {
    if (values.size() < static_cast<size_t>(PocketTtsConstants::latentDim))
        throw PocketTTSError::processingFailed(std::string("PocketTTS ") + what + " holds fewer than 32 values");
    return filled(std::move(shape), values.data(), static_cast<size_t>(PocketTtsConstants::latentDim));
}

// Per-thread store pointer, set and restored by ModelStoreBinding and read by Context::modelStore;
// null while no binding is active on the thread.
thread_local PocketTtsModelStore* currentStore = nullptr;

}  // namespace

// Int32 arrays are rejected; a contiguous float32 array is copied with memcpy, and any other type
// or layout is read element by element through get(i). At least count elements must exist; extras
// are ignored.
std::vector<float> readFloats(const MLMultiArray& array, int64_t count, const std::string& what) {
    const MLMultiArrayDataType type = array.dataType();
    if (type == MLMultiArrayDataType::int32)
        throw PocketTTSError::processingFailed("PocketTTS " + what + " is not a float array");
    if (array.count() < count)
        throw PocketTTSError::processingFailed("PocketTTS " + what + " has " + std::to_string(array.count()) +
                                               " values, expected at least " + std::to_string(count));
    std::vector<float> out(static_cast<size_t>(count));
    if (type == MLMultiArrayDataType::float32 && array.isContiguous()) {
        if (count) std::memcpy(out.data(), array.data<float>(), static_cast<size_t>(count) * sizeof(float));
        return out;
    }
    for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.get(i));
    return out;
}

std::vector<float> readFloatArray(const MLMultiArray& array, int64_t count) {
    return readFloats(array, count, "Mimi audio output");
}

// Takes the first dim values whatever the input's shape and repacks them as a contiguous [1, dim]
// float32 array, the layout the flow decoder is fed.
MLMultiArrayPtr reshapeToFlat(const MLMultiArray& array, int64_t dim) {
    const std::vector<float> values = readFloats(array, dim, "flowlm_step transformer output");
    return filled({1, dim}, values.data(), values.size());
}

// Runs the flow decoder once on the transformer output and 32 noise values drawn from rng with the
// temperature. If no output is named latent_final, the first name in featureNames is used; with no
// outputs at all the name is empty and the missing-latent error is thrown.
std::vector<float> flowDecode(const MLMultiArray& transformerOut, float temperature, const platform::MLModel& model,
                              SeededRNG& rng) {
    const std::array<float, 32> noise = rng.noise(temperature);
    FeatureMap inputs{
        {"transformer_out", MLFeatureValue(reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim))},
        {"latent_init", MLFeatureValue(filled({1, 32}, noise.data(), noise.size()))}};
    const auto output = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    std::string name = "latent_final";
    if (!output->featureValue(name)) {
        const auto names = output->featureNames();
        name = names.empty() ? std::string() : *names.begin();
    }
    const std::optional<MLFeatureValue> value = output->featureValue(name);
    const MLMultiArrayPtr latent = value ? value->multiArrayValue() : nullptr;
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    return readFloats(*latent, PocketTtsConstants::latentDim, "flow decoder latent_final output");
}

// Makes one float32 tensor per state name; it takes values from mimi_init_state/<name>.bin only if
// that file exists, is not a directory and holds exactly count*4 bytes, e.g. shape [1, 512, 6]
// needs 12288 bytes; otherwise the tensor keeps the contents it was created with.
MimiState loadMimiInitialState(const fs::path& languageRoot, const PocketTtsMimiKeys& keys) {
    const fs::path folder = languageRoot / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : keys.stateShapes) {
        auto tensor = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        const int64_t count = tensor->count();
        // Names come from the model: only a single safe component is looked up, anything else starts at zero.
        if (count > 0 && platform::fs::isSafeComponent(name + ".bin")) {
            const fs::path file = folder / (name + ".bin");
            if (platform::fs::exists(file) && !platform::fs::isDirectory(file)) {
                const std::string bytes = platform::fs::readFile(file);
                if (static_cast<int64_t>(bytes.size()) == count * 4)
                    std::memcpy(tensor->data<float>(), bytes.data(), bytes.size());
            }
        }
        state.tensors[name] = std::move(tensor);
    }
    return state;
}

// Feeds the latent plus every mapped state input to the Mimi decoder, reads samplesPerFrame
// samples, then stores each state output under its input name so the next call continues from this
// frame.
std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const platform::MLModel& model,
                                  const PocketTtsMimiKeys& keys) {
    FeatureMap inputs{{"latent", MLFeatureValue(first32(latent, {1, 32}, "latent"))}};
    for (const auto& pair : keys.stateMapping) {
        auto it = state.tensors.find(pair.input);
        if (it == state.tensors.end() || !it->second)
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs.insert_or_assign(pair.input, MLFeatureValue(it->second));
    }
    const auto output = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    const std::optional<MLFeatureValue> audioValue = output->featureValue(keys.audioOutput);
    const MLMultiArrayPtr audio = audioValue ? audioValue->multiArrayValue() : nullptr;
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    std::vector<float> samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
    // State is swapped in only after the audio has been read from this prediction's output.
    for (const auto& pair : keys.stateMapping) {
        const std::optional<MLFeatureValue> v = output->featureValue(pair.output);
        MLMultiArrayPtr next = v ? v->multiArrayValue() : nullptr;
        if (!next)
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
        state.tensors[pair.input] = std::move(next);
    }
    return samples;
}

// Maps each id to its embeddingDim-wide table row; out-of-range ids are logged and clamped, e.g.
// with 100 rows id -3 uses row 0 and id 250 uses row 99.
std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants) {
    const int64_t dim = PocketTtsConstants::embeddingDim;
    const int64_t rows = static_cast<int64_t>(constants.textEmbedTable.size()) / dim;
    std::vector<std::vector<float>> out;
    out.reserve(ids.size());
    for (int id : ids) {
        int64_t row = id;
        if (row < 0 || row >= rows) {
            pocketTtsGenerationLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) + "), clamping");
            row = std::min<int64_t>(std::max<int64_t>(row, 0), rows - 1);
        }
        // Checked inside the loop, so an empty id list returns an empty result even with an empty
        // table.
        if (rows < 1) throw PocketTTSError::processingFailed("PocketTTS text embedding table is empty");
        const float* start = constants.textEmbedTable.data() + row * dim;
        out.emplace_back(start, start + dim);
    }
    return out;
}

// Counts runs of non-space characters as words (only ' ' separates) and allows 12.5 frames per
// word plus two words, truncated: "hello big world" gives (3+2)*12.5 = 62.5, so 62 frames.
int64_t estimateMaxFrames(std::string_view text) {
    int64_t words = 0;
    bool inWord = false;
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return static_cast<int64_t>(static_cast<double>(words + 2) * 12.5);
}

// A [1, 1, 32] array filled with NaN, the starting sequence when the flow model has no vCacheKeys.
MLMultiArrayPtr createNaNSequence() {
    auto a = MLMultiArray::make({1, 1, 32}, MLMultiArrayDataType::float32);
    const float nan = std::bit_cast<float>(0x7FC00000u);
    std::fill(a->data<float>(), a->data<float>() + 32, nan);
    return a;
}

MLMultiArrayPtr createSequenceFromLatent(const std::vector<float>& latent) { return first32(latent, {1, 1, 32}, "latent"); }

MLMultiArrayPtr createBosEmbedding(const std::vector<float>& bos) { return first32(bos, {32}, "BOS embedding"); }

// Normalises and tokenises the chunk, embeds the tokens and conditions a KV cache, then steps the
// flow model frame by frame, decoding each latent through Mimi and handing the samples to sink
// with their step number.
ChunkOutcome generateChunk(const ChunkRequest& request, const ChunkModels& models, SeededRNG& rng,
                           MimiState& mimiState, const FrameSink& sink, const StopCheck& shouldStop) {
    const PocketTtsConstantsBundle& constants = *request.constants;
    const NormalizedText normalized = normalizeText(request.chunk.text, request.chunk.isMidSentence, request.language);
    pocketTtsGenerationLogger().debug("Stream chunk " + std::to_string(request.chunkIndex + 1) + "/" + std::to_string(request.chunkCount) +
                   ": '" + normalized.text + "'");
    // Empty normalised text skips the tokenizer and gives no ids.
    const std::vector<int> ids = normalized.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(normalized.text);
    const auto embeddings = embedTokens(ids, constants);
    KVCacheState cache;
    if (request.voiceCache) {
        // The voice cache is cloned so the shared copy stays as loaded for later chunks while text
        // is prefilled into the clone.
        cache = cloneKVCacheState(*request.voiceCache);
        prefillText(cache, embeddings, models.prefill);
    } else {
        cache = prefillKVCache(*request.voice, embeddings, constants.bosBeforeVoice, models.prefill);
    }

    ChunkOutcome outcome;
    const int64_t c = kvCachePosition(cache);
    outcome.conditionedPosition = c;
    // Cache room left after conditioning, never negative: capacity 1000 and position 300 leave
    // 700.
    const int64_t room = std::max<int64_t>(PocketTtsConstants::kvCacheMaxLen - c, 0);
    // The step budget is the smaller of the cache room and the word-based estimate.
    const int64_t budget = std::min(room, estimateMaxFrames(request.chunk.text));
    MLMultiArrayPtr sequence =
        models.flowLMKeys->vCacheKeys ? createSequenceFromLatent(constants.bosEmbedding) : createNaNSequence();
    // Frames still produced after the EOS step: the normaliser's frames plus a fixed margin.
    const int64_t tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;

    bool ended = false;
    for (int64_t step = 0; step < budget; ++step) {
        // Checked before each step, so a stop returns the frames already sent with stopped set,
        // and no error is thrown.
        if (shouldStop && shouldStop()) {
            outcome.stopped = true;
            return outcome;
        }
        const FlowLMStepResult result =
            runFlowLMStep(sequence, request.bosEmbedding, cache, *models.flowLM, *models.flowLMKeys);
        ++outcome.flowLMSteps;
        // Only the first EOS step is kept; later EOS logits do not move it.
        if (PocketTtsConstants::isEndOfSpeech(result.eosLogit) && !outcome.eosStep) {
            outcome.eosStep = step;
            pocketTtsGenerationLogger().debug("Stream chunk " + std::to_string(request.chunkIndex + 1) + " EOS at step " + std::to_string(step));
        }
        // Reaching eosStep + tail ends the loop before decoding, so EOS at 40 with tail 3 emits
        // steps 0..42.
        if (outcome.eosStep && step >= *outcome.eosStep + tail) {
            ended = true;
            break;
        }
        std::vector<float> latent = flowDecode(*result.transformerOut, request.temperature, *models.flowDecoder, rng);
        std::vector<float> samples = runMimiDecoder(latent, mimiState, *models.mimiDecoder, *models.mimiKeys);
        ++outcome.frames;
        sink(std::move(samples), step);
        // The decoded latent becomes the next step's input.
        sequence = createSequenceFromLatent(latent);
    }
    (void)ended;
    // Throws only when the cache room, not the estimate, set the budget and the post-EOS tail
    // could not fit: no EOS at all, or room 50 with EOS at 45 and tail 8 needing 53.
    if (budget == room && (!outcome.eosStep || room < *outcome.eosStep + tail))
        throw PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
            std::to_string(c) + ", capacity " + std::to_string(PocketTtsConstants::kvCacheMaxLen));
    return outcome;
}

// The store bound on the calling thread, or null.
PocketTtsModelStore* Context::modelStore() { return currentStore; }

// Bindings nest: each saves the previous pointer and restores it when destroyed, so on one thread
// they must end in reverse order.
ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore* store) : previous_(currentStore) { currentStore = store; }
ModelStoreBinding::~ModelStoreBinding() { currentStore = previous_; }

}  // namespace sonavex::PocketTtsSynthesizer
