/*
 * Runs LuxTTS synthesis from text, phonemes or token ids, and each path ends in fromTokenIds. Text
 * becomes phonemes through the G2P, phonemes become ids through the store's tokenizer, and the
 * synthesizer combines the id lists with the resampled prompt audio. initialize builds the store
 * and synthesizer outside mutex_ and publishes both under it. Each synthesis copies shared_ptr
 * snapshots under mutex_ and then runs unlocked, so cleanup drops only the manager's own
 * references. The G2P loads on first request under its own mutex, and cleanup leaves it in place.
 */
#include "Sonavex/tts/other/luxtts/LuxTtsManager.hpp"

#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/hub/names/OtherTtsNames.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsModelStore.hpp"

namespace sonavex::luxtts {

namespace {
// Function-local static, built on first use.
const AppLogger& luxTtsManagerLogger() {
    static const AppLogger log("LuxTtsManager");
    return log;
}
}  // namespace

// The default variant is resolved here, once, and kept in the const field.
LuxTtsManager::LuxTtsManager(std::optional<std::filesystem::path> directory, std::optional<std::string> variant,
                             std::optional<platform::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)),
      variant_(variant ? std::move(*variant) : ModelNames::LuxTts::defaultVariant()),
      computeUnitsOverride_(computeUnitsOverride) {}

// Runs initialize with an empty progress handler; a throw propagates and no manager is returned.
std::shared_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, std::optional<std::string> variant,
    std::optional<platform::MLComputeUnits> computeUnitsOverride) {
    auto manager = std::make_shared<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
    manager->initialize();
    return manager;
}

// Locks mutex_, which is not recursive, so it must not be called while mutex_ is held; initialize
// calls it holding only initializeMutex_.
bool LuxTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// A concurrent second caller waits on initializeMutex_ and then returns at the availability check.
// Loading happens before mutex_ is taken, so readers are not blocked meanwhile. A throw from
// loadIfNeeded or the synthesizer leaves store_ and synthesizer_ untouched.
void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    std::lock_guard initializing(initializeMutex_);
    if (isAvailable()) return;
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    store->loadIfNeeded(progressHandler);
    auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(store);
    {
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    luxTtsManagerLogger().info("LuxTTS ready (variant: " + variant_ + ")");
}

// g2pMutex_ serialises loads, so a caller that waited finds g2p_ set and returns it. A load that
// throws leaves g2p_ empty, and the next call tries again.
std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    std::lock_guard loading(g2pMutex_);
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;
    }
    // Loading takes a while; the field lock is not held meanwhile.
    auto g2p = std::make_shared<const LuxTtsG2p>();
    std::lock_guard lock(mutex_);
    g2p_ = g2p;
    return g2p;
}

// Takes the store out under the lock and unloads it after releasing the lock; syntheses already
// holding snapshots keep their own references.
void LuxTtsManager::cleanup() {
    std::shared_ptr<LuxTtsModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::currentStore() const {
    std::lock_guard lock(mutex_);
    return store_;
}

// Resamples the prompt file to the mel sample rate; any failure, of whatever type, becomes
// invalidPromptAudio naming the path.
std::vector<float> LuxTtsManager::loadPrompt(const std::filesystem::path& promptAudio) const {
    try {
        return AudioConverter(static_cast<double>(LuxTtsConstants::melSampleRate)).resampleAudioFile(promptAudio);
    } catch (...) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " +
                                              platform::describe(std::current_exception()));
    }
}

// The store is checked before the G2P is fetched, so an uninitialised manager fails without
// loading the lexicon. The text and the transcript go through the same G2P.
LuxTtsSynthesisResult LuxTtsManager::synthesize(const std::string& text, const std::filesystem::path& promptAudio,
                                                const std::string& promptText, float speed, uint64_t seed) {
    auto store = currentStore();
    if (!store) throw LuxTtsError::notInitialized();
    const auto g2p = englishG2p();
    const std::string phonemes = g2p->phonemize(text);
    const std::string promptPhonemes = g2p->phonemize(promptText);
    return fromPhonemes(store, phonemes, promptAudio, promptPhonemes, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(const std::string& phonemes,
                                                        const std::filesystem::path& promptAudio,
                                                        const std::string& promptPhonemes, float speed,
                                                        uint64_t seed) {
    auto store = currentStore();
    if (!store) throw LuxTtsError::notInitialized();
    return fromPhonemes(store, phonemes, promptAudio, promptPhonemes, speed, seed);
}

// The tokenizer comes from the caller's store snapshot, while fromTokenIds fetches the synthesizer
// again, so a cleanup in between ends in notInitialized.
LuxTtsSynthesisResult LuxTtsManager::fromPhonemes(const std::shared_ptr<LuxTtsModelStore>& store,
                                                  const std::string& phonemes,
                                                  const std::filesystem::path& promptAudio,
                                                  const std::string& promptPhonemes, float speed, uint64_t seed) {
    const auto tokenizer = store->tokenizer();
    const auto textIds = tokenizer->tokenIds(phonemes);
    const auto promptIds = tokenizer->tokenIds(promptPhonemes);
    return fromTokenIds(textIds, promptAudio, promptIds, speed, seed);
}

// No store check here; fromTokenIds throws notInitialized when no synthesizer is loaded.
LuxTtsSynthesisResult LuxTtsManager::synthesize(const std::vector<int64_t>& tokenIds,
                                                const std::filesystem::path& promptAudio,
                                                const std::vector<int64_t>& promptTokenIds, float speed,
                                                uint64_t seed) {
    return fromTokenIds(tokenIds, promptAudio, promptTokenIds, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::fromTokenIds(const std::vector<int64_t>& tokenIds,
                                                  const std::filesystem::path& promptAudio,
                                                  const std::vector<int64_t>& promptTokenIds, float speed,
                                                  uint64_t seed) {
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    // Checked before the prompt is decoded, so no audio is read when uninitialised.
    if (!synthesizer) throw LuxTtsError::notInitialized();
    const auto prompt = loadPrompt(promptAudio);
    // The synthesizer takes the prompt ids first, then the text ids.
    return synthesizer->synthesize(promptTokenIds, tokenIds, prompt, speed, seed);
}

}  // namespace sonavex::luxtts
