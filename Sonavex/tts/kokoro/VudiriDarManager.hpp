#pragma once
// The public Kokoro engine: text or a phoneme string, a voice and a speaking rate in; 24 kHz audio out, as 16-bit
// WAV bytes or a detailed result. One instance serves one variant: English (normaliser and phonemizer with the G2P
// model as fallback), Mandarin (number normaliser and G2P) or Japanese (width folding and G2P, or pre-computed IPA).
//
// Operations block and are thread-safe. The manager's mutex guards its own fields only (default voice, English
// lexicon and the cached phonemizer) and is never held across a load, a download, a prediction or a front-end call,
// so `setDefaultVoice` and the other setters run while a synthesis is under way. A synthesis stops with
// CancellationError when the calling thread's cancellation token is cancelled (checked between stages).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/frontend/LexiconAssetCache.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinCustomLexicon.hpp"
#include "Sonavex/tts/kokoro/VudiriDarEnglishPhonemizer.hpp"
#include "Sonavex/tts/kokoro/VudiriDarModelStore.hpp"
#include "Sonavex/tts/kokoro/VudiriDarTypes.hpp"

namespace sonavex {

class VudiriDarManager {
public:
    struct Frontend {
        std::optional<std::string> normalizedText;
        std::string phonemes;
    };

    // `defaultVoice` absent: the variant's default. A given store makes `directory` and `computeUnits` irrelevant.
    explicit VudiriDarManager(VudiriDarVariant variant = VudiriDarVariant::english,
                              std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              VudiriDarComputeUnits computeUnits = VudiriDarComputeUnits::defaults(),
                              std::shared_ptr<VudiriDarModelStore> modelStore = nullptr);

    // Loads models, vocabulary and (English) the G2P models and lexicon, then the named voices.
    void initialize(const std::set<std::string>& preloadVoices = {});
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void setEnglishCustomLexicon(std::map<std::string, std::string> lexicon);
    void cleanup();

    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = VudiriDarConstants::defaultSpeed);
    VudiriDarSynthesisResult synthesizeDetailed(const std::string& text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = VudiriDarConstants::defaultSpeed);
    std::string phonemes(const std::string& text);
    Frontend resolveFrontend(const std::string& text);
    std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt,
                                                     float speed = VudiriDarConstants::defaultSpeed);
    VudiriDarSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = VudiriDarConstants::defaultSpeed);

    const std::shared_ptr<VudiriDarModelStore>& store() const { return store_; }
    VudiriDarVariant variant() const { return variant_; }

    // Every scalar is ASCII punctuation or a letter, a Latin or IPA letter, a combining mark, Greek, a phonetic
    // extension, general punctuation or a guillemet (digits, kana and kanji are not).
    static bool looksLikePrecomputedJapaneseIPA(std::string_view text);

private:
    VudiriDarSynthesisResult synthesizePhonemes(const std::string& phonemes, const std::optional<std::string>& voice,
                                                float speed);
    std::string phonemizeEnglish(const std::string& text);
    VudiriDarEnglishPhonemizer ensureEnglishPhonemizer();
    std::string resolvedVoice(const std::optional<std::string>& voice) const;

    AppLogger logger_{"VudiriDarManager"};
    const std::shared_ptr<VudiriDarModelStore> store_;
    const VudiriDarVariant variant_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::optional<VudiriDarEnglishPhonemizer> englishPhonemizer_;
    std::map<std::string, std::string> englishCustomLexicon_;
    const std::shared_ptr<LexiconAssetCache> englishLexiconCache_ = std::make_shared<LexiconAssetCache>();
};

}  // namespace sonavex
