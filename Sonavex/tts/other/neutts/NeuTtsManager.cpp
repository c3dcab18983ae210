/*
 * Serializes all NeuTTS work through one mutex and loads the model set lazily, either on an
 * explicit initialize or on the first synthesize. Each synthesize call holds the lock for the
 * whole run, builds a synthesizer over the loaded models, logs duration and timing figures, and
 * returns the samples tagged with the engine's sample rate.
 */
#include "Sonavex/tts/other/neutts/NeuTtsManager.hpp"

#include <cmath>
#include <string>

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsConstants.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsPrompt.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsSynthesizer.hpp"

namespace sonavex {

namespace {

const AppLogger& neuTtsManagerLogger() {
    static const AppLogger instance("NeuTtsManager");
    return instance;
}

// Truncates toward zero: 0.0456 s becomes "45".
std::string wholeMilliseconds(double seconds) { return std::to_string(static_cast<int64_t>(std::trunc(seconds * 1000))); }

}  // namespace

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    initializeLocked(progressHandler);
}

// Callers must already hold mutex_; a no-op once loaded, and a load that throws leaves models_
// empty so the next call tries again.
void NeuTtsManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
    if (models_) return;
    models_ = NeuTtsModels::load(std::nullopt, progressHandler);
}

bool NeuTtsManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::string_view speaker,
                                               std::string_view emotion, float temperature, std::int64_t topK,
                                               std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    // Loads without a progress handler when initialize was never called.
    if (!models_) initializeLocked({});
    if (!models_) throw NeuTtsPrompt::PromptError::missingSpecialToken("models unavailable");
    // Holding the lock through synthesis keeps concurrent calls strictly one after another.
    const NeuTtsSynthesizer synthesizer(*models_);
    auto result = synthesizer.synthesize(text, speaker, emotion, temperature, topK, seed);
    // The max with 1 avoids dividing by zero when no token was generated; 1.2 s over 60 tokens
    // gives 20.0 ms/token.
    const double perToken =
        result.decodeSeconds * 1000 / static_cast<double>(std::max<int64_t>(result.generatedTokenCount, 1));
    // Audio length is the sample count over 24000, with two decimals: 48000 samples log as
    // "2.00s".
    neuTtsManagerLogger().info("Synthesized " +
                  platform::text::formatFixed(static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate, 2) +
                  "s (" + std::to_string(result.codeCount) + " codes): prefill " +
                  wholeMilliseconds(result.prefillSeconds) + "ms, decode " + platform::text::formatFixed(perToken, 1) +
                  "ms/token, codec " + wholeMilliseconds(result.codecSeconds) + "ms");
    return {std::move(result.samples), NeuTtsConstants::sampleRate};
}

}  // namespace sonavex
