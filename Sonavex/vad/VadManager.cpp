/*
 * Runs the voice-activity network over audio chunk by chunk and returns one probability per chunk.
 * The constructors either load the network through the model hub or accept one that is already
 * loaded. Each public operation takes the mutex and then hands off to an unlocked step.
 * processAudioSamplesUnlocked cuts the samples into 4096-sample chunks and feeds each chunk's
 * output state into the next. processChunkUnlocked fits one chunk to exactly one window and keeps
 * the window's last 64 samples as the next context. processUnifiedModel fills three pooled arrays
 * from that context, window and recurrent state, runs one prediction and reads back the
 * probability and the new state.
 */
#include "Sonavex/vad/VadManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/VadNames.hpp"

namespace sonavex {

namespace {

// The network's audio input is the previous context followed by one window: 64 + 4096 = 4160
// values. This matches the {1, audioInputLength} shape of the pooled audio array.
constexpr int64_t audioInputLength = VadState::contextLength + VadManager::chunkSize;  // 4160

// Lowers through unsigned char, because std::tolower has undefined behaviour for negative char
// values other than EOF.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An output array by exact name first, then by a case-insensitive substring of its name (names in the provider's
// sorted order, so the choice is deterministic).
std::shared_ptr<platform::MLMultiArray> featureValue(const platform::MLFeatureProvider& provider,
                                                     const std::vector<std::string>& matchingSubstrings) {
    // First pass: an output whose name equals the wanted name exactly and which holds a
    // multi-array.
    for (const auto& substring : matchingSubstrings) {
        if (auto value = provider.featureValue(substring); value && value->multiArrayValue()) {
            return value->multiArrayValue();
        }
    }
    // Second pass, used only when no exact name matched. Each wanted text is tried against the
    // provider's names in turn.
    const auto names = provider.featureNames();
    for (const auto& substring : matchingSubstrings) {
        const auto wanted = lowered(substring);
        for (const auto& name : names) {
            if (lowered(name).find(wanted) == std::string::npos) continue;
            if (auto value = provider.featureValue(name); value && value->multiArrayValue()) {
                return value->multiArrayValue();
            }
            // Only the first name containing the text is tried. If it holds no multi-array, the
            // search moves on to the next wanted text and does not go on to later names.
            break;
        }
    }
    // Null means no usable output; every caller turns this into a VadError.
    return nullptr;
}

// The first `count` values of an output, read in logical order through its strides, after checking that it holds
// Float32 values and at least that many of them.
std::vector<float> readLeading(const platform::MLMultiArray& array, int64_t count, const char* what) {
    if (array.dataType() != platform::MLMultiArrayDataType::float32) {
        throw VadError::modelProcessingFailed(std::string(what) + " is not a Float32 array");
    }
    // A larger array is accepted; only its first `count` values are read.
    if (array.count() < count) {
        throw VadError::modelProcessingFailed(std::string(what) + " holds " + std::to_string(array.count()) +
                                              " values, fewer than " + std::to_string(count));
    }
    std::vector<float> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.get(i));
    return values;
}

}  // namespace

// Loading runs in the constructor, so a load or download error propagates out and no detector is
// built. The log shows the elapsed seconds with one decimal.
VadManager::VadManager(VadConfig config, const DownloadProgressHandler& progressHandler) : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    loadUnifiedModel(std::nullopt, progressHandler);
    logger_.info("VAD system initialized in " + platform::text::formatFixed(platform::secondsSince(start), 1) + "s");
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const DownloadProgressHandler& progressHandler)
    : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    loadUnifiedModel(modelDirectory, progressHandler);
    logger_.info("VAD system initialized in " + platform::text::formatFixed(platform::secondsSince(start), 1) + "s");
}

// Takes the network as given; a null pointer is accepted here and only fails once processing
// starts.
VadManager::VadManager(VadConfig config, std::shared_ptr<platform::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

std::shared_ptr<platform::MLModel> VadManager::vadModel() const {
    std::lock_guard lock(mutex_);
    return vadModel_;
}

std::filesystem::path VadManager::getDefaultBaseDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory().parent_path();
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const DownloadProgressHandler& progressHandler) {
    // With no directory given, the base is the parent of the hub's default models folder. The
    // network is then looked for under base/"Models".
    const auto base = baseDirectory ? *baseDirectory : getDefaultBaseDirectory();
    const std::string fileName(ModelNames::VAD::sileroVadFile);
    // Requests the single network file, using the compute units from the configuration and
    // forwarding the progress handler to the download.
    auto models = ModelHub::loadModels(Repo::vad, {fileName}, base / "Models", config_.computeUnits, std::nullopt,
                                       DownloadConfig::defaults(), progressHandler);
    auto it = models.find(fileName);
    // A missing key and a null model both throw modelLoadingFailed. vadModel_ is assigned only
    // after this check, so a failed load leaves it untouched.
    if (it == models.end() || !it->second) throw VadError::modelLoadingFailed();
    vadModel_ = it->second;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard lock(mutex_);
    return processChunkUnlocked(chunk, inputState);
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processAudioSamplesUnlocked(samples);
}

std::vector<VadResult> VadManager::process(const std::vector<float>& samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    std::lock_guard lock(mutex_);
    // Conversion runs under the lock, so the shared converter is never used by two calls at once.
    // A conversion error is thrown before any chunk is processed.
    const auto samples = audioConverter_.resampleAudioFile(audioFile);
    return processAudioSamplesUnlocked(samples);
}

std::vector<VadResult> VadManager::process(const platform::audio::AudioPcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamplesUnlocked(samples);
}

std::vector<VadResult> VadManager::processAudioSamplesUnlocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    // Empty input returns no results and never calls the network.
    if (samples.empty()) return results;
    // Ceiling division gives the chunk count. For example, 10000 samples give (10000 + 4095) /
    // 4096 = 3 chunks of 4096, 4096 and 1808 samples.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    std::optional<VadState> state = VadState::initial();
    for (size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const size_t length = std::min<size_t>(chunkSize, samples.size() - offset);
        results.push_back(processChunkUnlocked(samples.subspan(offset, length), state));
        // Each chunk's output state becomes the next chunk's input. If any chunk throws, the
        // results gathered so far are discarded.
        state = results.back().outputState;
    }
    return results;
}

VadResult VadManager::processChunkUnlocked(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    // An absent state is treated as the zeroed initial state.
    const VadState state = inputState ? *inputState : VadState::initial();

    // Exactly one window: cut a longer chunk, extend a shorter one with its last sample (silence when empty).
    std::vector<float> window(chunk.begin(), chunk.begin() + std::min<size_t>(chunk.size(), chunkSize));
    // The fill value is read before resize runs, so it is the chunk's own last sample. For
    // example, a 1808-sample chunk gets 2288 copies of that sample. An empty chunk has no last
    // sample, so it becomes 4096 zeros.
    window.resize(chunkSize, chunk.empty() ? 0.0f : window.back());
    // The next context is the last 64 values of the padded window. After a short chunk it can
    // therefore consist partly or wholly of repeated padding.
    std::vector<float> nextContext(window.end() - VadState::contextLength, window.end());

    const auto output = processUnifiedModel(window, state, *vadModel_);
    // A chunk counts as speech when its probability is at or above the detector threshold. The
    // reported time covers padding, prediction and output reading.
    return VadResult{output.probability, output.probability >= config_.defaultThreshold, platform::secondsSince(start),
                     VadState(output.hiddenState, output.cellState, std::move(nextContext))};
}

VadManager::NetworkOutput VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                          const platform::MLModel& model) {
    try {
        // Arrays are fetched from the pool by key, so the same keys always ask for the same three
        // buffers.
        auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, audioInputLength},
                                                      platform::MLMultiArrayDataType::float32);
        auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength},
                                                       platform::MLMultiArrayDataType::float32);
        auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength},
                                                     platform::MLMultiArrayDataType::float32);
        // Pooled arrays keep what the previous chunk left: clear, then fill through the strides.
        reset(*audio, 0.0);
        // A context shorter than 64 values leaves zeros between its end and the window at offset
        // 64. A longer context is cut to 64.
        const std::span<const float> context(inputState.context);
        memoryOptimizer_.optimizedCopy(context.first(std::min<size_t>(context.size(), VadState::contextLength)), *audio,
                                       0, false);
        // The window goes right after the context, at offset 64.
        memoryOptimizer_.optimizedCopy(chunk.first(std::min<size_t>(chunk.size(), chunkSize)), *audio,
                                       VadState::contextLength, false);
        reset(*hidden, 0.0);
        const std::span<const float> hiddenValues(inputState.hiddenState);
        memoryOptimizer_.optimizedCopy(
            hiddenValues.first(std::min<size_t>(hiddenValues.size(), VadState::stateLength)), *hidden, 0, false);
        reset(*cell, 0.0);
        const std::span<const float> cellValues(inputState.cellState);
        memoryOptimizer_.optimizedCopy(cellValues.first(std::min<size_t>(cellValues.size(), VadState::stateLength)),
                                       *cell, 0, false);

        // These three input names must match the network's input names exactly.
        const platform::MLDictionaryFeatureProvider input(
            {{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
        const auto provider = model.prediction(input);

        // Each output is found by exact name first, then by case-insensitive substring, through
        // featureValue.
        const auto probability = featureValue(*provider, {"vad_output"});
        if (!probability) throw VadError::modelProcessingFailed("No VAD output");
        const auto newHidden = featureValue(*provider, {"new_hidden_state"});
        if (!newHidden) throw VadError::modelProcessingFailed("No new hidden state output");
        const auto newCell = featureValue(*provider, {"new_cell_state"});
        if (!newCell) throw VadError::modelProcessingFailed("No new cell state output");

        NetworkOutput output;
        // Only the first value of the probability output is used.
        output.probability = readLeading(*probability, 1, "The VAD output")[0];
        output.hiddenState = readLeading(*newHidden, VadState::stateLength, "The new hidden state");
        output.cellState = readLeading(*newCell, VadState::stateLength, "The new cell state");
        return output;
    } catch (const VadError& error) {
        logger_.error(error.description());
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger_.error("Model processing failed: " + describe(error));
        throw VadError::modelProcessingFailed(describe(error));
    }
}

}  // namespace sonavex
