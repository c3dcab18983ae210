/*
 * Fronts one model store with a default voice and an initialized flag, and routes every synthesis
 * call through the synthesizer with the store bound as its context. initialize() loads the store
 * before setting the flag. Each synthesis or session method first checks that flag and resolves
 * the voice name under the manager's mutex, then does its work outside the lock. Overloads that
 * take voice data skip the name but still require initialize(). The cloning methods go straight to
 * the store or the cloner and never check the flag.
 */
#include "Sonavex/tts/pocket/PocketTtsManager.hpp"

#include "Platform/system/Files.hpp"

namespace sonavex {

namespace S = PocketTtsSynthesizer;

// The store receives every setting; the manager keeps only the language, which it copies into each
// request and session.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits)
    : modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement, computeUnits)),
      language_(language),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

// The flag is set only after the load returns. If loading throws, isAvailable stays false and
// every synthesis call keeps throwing modelNotFound.
void PocketTtsManager::initialize() {
    modelStore_->loadIfNeeded();  // outside the manager's lock; the store shares overlapping loads
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
}

// Only the flag is cleared. The store keeps its models, so a later initialize() finds them loaded
// and returns without reloading.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// An absent voice takes the current default. The flag and the default are read in one lock hold,
// so a concurrent setDefaultVoice cannot pair a new name with a stale flag check.
std::string PocketTtsManager::checkedVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

// The language always comes from the manager, never from the options.
S::SynthesisRequest PocketTtsManager::request(const Options& options) const {
    S::SynthesisRequest r;
    r.temperature = options.temperature;
    r.maxTokensPerChunk = options.maxTokensPerChunk;
    r.deEss = options.deEss;
    r.language = language_;
    return r;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, std::optional<std::string> voice,
                                                       const Options& options) {
    // Shares the initialization check and voice resolution of synthesizeDetailed and keeps only
    // the audio bytes.
    return synthesizeDetailed(text, std::move(voice), options).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       const Options& options) {
    // The returned name is discarded; the call only enforces initialize(), since the voice comes
    // from the given data.
    checkedVoice(std::nullopt);
    return S::withModelStore(*modelStore_, [&] { return S::synthesize(text, voiceData, request(options)); }).audio;
}

S::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text, std::optional<std::string> voice,
                                                        const Options& options) {
    const std::string name = checkedVoice(voice);
    return S::withModelStore(*modelStore_, [&] { return S::synthesize(text, name, request(options)); });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(const std::string& text, std::optional<std::string> voice,
                                                           const Options& options) {
    const std::string name = checkedVoice(voice);
    return S::withModelStore(*modelStore_, [&] { return S::synthesizeStreaming(text, name, request(options)); });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                           const Options& options) {
    checkedVoice(std::nullopt);
    return S::withModelStore(*modelStore_, [&] { return S::synthesizeStreaming(text, voiceData, request(options)); });
}

PocketTtsSession PocketTtsManager::makeSession(std::optional<std::string> voice, float temperature,
                                               std::optional<uint64_t> seed) {
    const std::string name = checkedVoice(voice);
    const PocketTtsVoiceData voiceData = modelStore_->voiceData(name);  // an unknown voice fails here
    // The session is built from voice data rather than a name, so the name is resolved through the
    // store before the store is bound.
    return S::withModelStore(*modelStore_, [&] { return S::makeSession(voiceData, temperature, seed, language_); });
}

PocketTtsSession PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                               std::optional<uint64_t> seed) {
    // Called only for its throw when the manager is not initialized.
    checkedVoice(std::nullopt);
    return S::withModelStore(*modelStore_, [&] { return S::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& output,
                                        std::optional<std::string> voice, const Options& options) {
    // Synthesis finishes before anything is written. A throw here, including the not-initialized
    // error, leaves the output path untouched.
    const std::vector<std::uint8_t> bytes = synthesize(text, std::move(voice), options);
    platform::fs::atomicWrite(output, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Only the file name is logged, not the full path.
    logger_.info("Saved synthesized audio to: " + output.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// The encoder is loaded first because the store's cloneVoice takes it through mimiEncoder(), which
// throws when it is absent.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& recording) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(recording);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& recording,
                                                      const std::filesystem::path& file) {
    // Cloning runs before saving. If saveVoice throws, the cloned voice is not returned.
    PocketTtsVoiceData voice = cloneVoice(recording);
    PocketTtsVoiceCloner::saveVoice(voice, file);
    return voice;
}

// Reads the file through the cloner alone; the store and the initialized flag play no part.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonavex
