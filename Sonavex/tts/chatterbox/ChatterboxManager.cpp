/*
 * Implements the multilingual facade. Every public call holds mutex_, loading happens through
 * initializeLocked, and a synthesis builds a synthesizer over the loaded models. It then logs the
 * duration and stage timings and returns the samples at the engine's rate.
 */
#include "Sonavex/tts/chatterbox/ChatterboxManager.hpp"

#include <cmath>

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"

namespace sonavex {

namespace {

const AppLogger& chatterboxManagerLogger() {
    static const AppLogger instance("ChatterboxManager");
    return instance;
}

// Truncates toward zero to whole milliseconds, e.g. 0.1239 s → "123".
std::string wholeMilliseconds(double seconds) { return std::to_string(static_cast<int64_t>(std::trunc(seconds * 1000))); }

}  // namespace

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    initializeLocked(progressHandler);
}

// Call only with mutex_ held. If load throws, models_ stays empty, so a later call tries again.
void ChatterboxManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
    if (models_) return;
    models_ = ChatterboxModels::load(std::nullopt, progressHandler);
}

bool ChatterboxManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       std::uint64_t seed, const ChatterboxSamplingOptions& options) {
    std::lock_guard lock(mutex_);
    // Loads without progress reporting; a load failure propagates from here.
    if (!models_) initializeLocked({});
    if (!models_) throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxSynthesizer synthesizer(*models_);
    ChatterboxSynthesizer::Result result = synthesizer.synthesize(text, language, seed, options);

    // Decode time per step in ms, with the step count floored at 1 to avoid dividing by zero. For
    // example, 2.0 s over 400 steps → 5.0 ms.
    const double perToken = result.decodeSeconds * 1000 / static_cast<double>(std::max<int64_t>(result.decodeSteps, 1));
    chatterboxManagerLogger().info("Synthesized " +
                  platform::text::formatFixed(static_cast<double>(result.samples.size()) / ChatterboxConstants::sampleRate,
                                              2) +
                  "s (" + std::to_string(result.speechTokenCount) + " tokens): prefill " +
                  wholeMilliseconds(result.prefillSeconds) + "ms, decode " + platform::text::formatFixed(perToken, 1) +
                  "ms/token, flow " + wholeMilliseconds(result.flowSeconds) + "ms, vocoder " +
                  wholeMilliseconds(result.vocoderSeconds) + "ms");
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

}  // namespace sonavex
