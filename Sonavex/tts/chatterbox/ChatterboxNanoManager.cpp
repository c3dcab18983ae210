/*
 * Implements the Nano facade with the same pattern as the multilingual one: a mutex around every
 * public call, and a load that happens once and stays. The capacity fixed at construction is
 * passed to the loader and named in the ready log. A synthesis converts the caller's options, logs
 * the stage timings and returns the samples at the Nano rate.
 */
#include "Sonavex/tts/chatterbox/ChatterboxNanoManager.hpp"

#include <cmath>
#include <string>

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoSynthesizer.hpp"

namespace sonavex {

namespace {

const AppLogger& chatterboxNanoManagerLogger() {
    static const AppLogger instance("ChatterboxNanoManager");
    return instance;
}

// Truncates toward zero to whole milliseconds, e.g. 0.0419 s → "41".
std::string nanoWholeMilliseconds(double seconds) { return std::to_string(static_cast<int64_t>(std::trunc(seconds * 1000))); }

}  // namespace

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    initializeLocked(progressHandler);
}

// Call only with mutex_ held. A throwing load leaves models_ empty, so the next call retries.
void ChatterboxNanoManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
    if (models_) return;
    // The capacity selects which flow and vocoder bundles are loaded.
    models_ = ChatterboxNanoModels::load(std::nullopt, outputCapacity_, progressHandler);
    chatterboxNanoManagerLogger().info("Chatterbox Nano models ready (" + std::string(outputCapacity_.rawValue()) + " capacity)");
}

bool ChatterboxNanoManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text, std::uint64_t seed,
                                                               const SamplingOptions& options) {
    std::lock_guard lock(mutex_);
    // Loads without progress reporting; load errors propagate from here.
    if (!models_) initializeLocked({});
    if (!models_) throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxNanoSynthesizer synthesizer(*models_);
    // Builds the synthesizer's sampling values positionally: temperature, topK, topP,
    // repetitionPenalty.
    auto result = synthesizer.synthesize(
        text, {options.temperature, options.topK, options.topP, options.repetitionPenalty}, seed);
    // Milliseconds per decode step, with the step count floored at 1; for example, 1.5 s over 300
    // steps → 5.0 ms.
    const double perStep = result.decodeSeconds * 1000 / static_cast<double>(std::max<int64_t>(result.decodeSteps, 1));
    chatterboxNanoManagerLogger().info("Synthesized " +
                  platform::text::formatFixed(static_cast<double>(result.samples.size()) / ChatterboxNanoConstants::sampleRate, 2) +
                  "s (" + std::to_string(result.speechTokenCount) + " tokens): prefill " +
                  nanoWholeMilliseconds(result.prefillSeconds) + "ms, decode " + platform::text::formatFixed(perStep, 1) +
                  "ms/step, flow " + nanoWholeMilliseconds(result.flowSeconds) + "ms, vocoder " +
                  nanoWholeMilliseconds(result.vocoderSeconds) + "ms");
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace sonavex
