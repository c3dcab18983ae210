/*
 * Implements the Kokoro engine facade. A text request passes through resolveFrontend, which does
 * the variant's normalisation and G2P, to a phoneme string. synthesizePhonemes then encodes that
 * string with the store's vocabulary, takes a style row from the voice pack and runs the
 * synthesizer, and the WAV entry points wrap that detailed result with wavOf. The English
 * phonemizer is built lazily from the store's vocabulary, the downloaded lexicon and the custom
 * lexicon, then cached under the mutex. setEnglishCustomLexicon and cleanup drop that cache, so
 * the next English request rebuilds it.
 */
#include "Sonavex/tts/kokoro/VudiriDarManager.hpp"

#include <exception>

#include "Platform/system/Error.hpp"

#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/tts/frontend/EnglishTextNormalizer.hpp"
#include "Sonavex/tts/frontend/G2PModel.hpp"
#include "Sonavex/tts/frontend/MandarinNumberNormalizer.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseCutlet.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseG2P.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2P.hpp"
#include "Sonavex/tts/kokoro/VudiriDarResourceDownloader.hpp"
#include "Sonavex/tts/kokoro/VudiriDarSynthesizer.hpp"

namespace sonavex {

namespace text = platform::text;

namespace {

// Any failure of the WAV encoder, whatever its type, is rethrown as audioConversionFailed carrying
// the original's description, so callers of the byte-returning entry points see a single error
// kind for this stage.
std::vector<std::uint8_t> wavOf(const VudiriDarSynthesisResult& result) {
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
    } catch (...) {
        throw VudiriDarError::audioConversionFailed(platform::describe(std::current_exception()));
    }
}

}  // namespace

// When the manager builds the store itself, it passes this `variant`; a supplied store is used as
// is and is not checked against `variant`.
VudiriDarManager::VudiriDarManager(VudiriDarVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory,
                                   VudiriDarComputeUnits computeUnits, std::shared_ptr<VudiriDarModelStore> modelStore)
    : store_(modelStore ? std::move(modelStore)
                        : std::make_shared<VudiriDarModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(variant.defaultVoice())) {}

// The store loads first, which also fetches the variant's default voice pack; the English assets
// come next, then each preload voice. The lexicon folder returned here is discarded because
// ensureEnglishPhonemizer asks the downloader for it again.
void VudiriDarManager::initialize(const std::set<std::string>& preloadVoices) {
    store_->loadIfNeeded();
    if (variant_ == VudiriDarVariant::english) {
        VudiriDarResourceDownloader::ensureG2PAssets(std::nullopt);
        G2PModel::shared().ensureModelsAvailable();
        (void)VudiriDarResourceDownloader::ensureEnglishLexicon(std::nullopt);
    }
    for (const auto& voice : preloadVoices) store_->voicePack(voice);
}

// True only once the store holds its models and vocabulary; cleanup makes it false until the next
// load.
bool VudiriDarManager::isAvailable() const { return store_->isLoaded(); }

void VudiriDarManager::setDefaultVoice(std::string voice) {
    std::lock_guard l(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string VudiriDarManager::defaultVoice() const {
    std::lock_guard l(mutex_);
    return defaultVoice_;
}

void VudiriDarManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

// Dropping the cached phonemizer makes the next English request rebuild it with this lexicon.
void VudiriDarManager::setEnglishCustomLexicon(std::map<std::string, std::string> lexicon) {
    std::lock_guard l(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
}

void VudiriDarManager::cleanup() {
    // The store is cleared outside the manager's mutex; the next synthesis reloads through
    // loadIfNeeded and rebuilds the English phonemizer.
    store_->cleanup();
    std::lock_guard l(mutex_);
    englishPhonemizer_.reset();
}

std::string VudiriDarManager::resolvedVoice(const std::optional<std::string>& voice) const {
    // An explicit voice needs no lock; only the default can be changed concurrently by
    // setDefaultVoice.
    if (voice) return *voice;
    std::lock_guard l(mutex_);
    return defaultVoice_;
}

std::vector<std::uint8_t> VudiriDarManager::synthesize(const std::string& input, const std::optional<std::string>& voice,
                                                       float speed) {
    return wavOf(synthesizeDetailed(input, voice, speed));
}

VudiriDarSynthesisResult VudiriDarManager::synthesizeDetailed(const std::string& input,
                                                              const std::optional<std::string>& voice, float speed) {
    // The front end runs before any model work, so its errors surface first; the synthesizer's
    // text and phonemes are then overwritten with the front end's values.
    Frontend frontend = resolveFrontend(input);
    VudiriDarSynthesisResult result = synthesizePhonemes(frontend.phonemes, voice, speed);
    result.normalizedText = std::move(frontend.normalizedText);
    result.phonemes = std::move(frontend.phonemes);
    return result;
}

// Runs only the front end, with no synthesis; for Mandarin this still loads the store, because the
// pipeline needs its repository folder.
std::string VudiriDarManager::phonemes(const std::string& input) { return resolveFrontend(input).phonemes; }

std::vector<std::uint8_t> VudiriDarManager::synthesizeFromPhonemes(const std::string& phonemeString,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed) {
    return wavOf(synthesizeFromPhonemesDetailed(phonemeString, voice, speed));
}

VudiriDarSynthesisResult VudiriDarManager::synthesizeFromPhonemesDetailed(const std::string& phonemeString,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
    VudiriDarSynthesisResult result = synthesizePhonemes(phonemeString, voice, speed);
    // No text front end ran, so there is no normalised text, and the phonemes echo the input
    // unchanged.
    result.normalizedText = std::nullopt;
    result.phonemes = phonemeString;
    return result;
}

VudiriDarSynthesisResult VudiriDarManager::synthesizePhonemes(const std::string& phonemeString,
                                                              const std::optional<std::string>& voice, float speed) {
    const std::string voiceName = resolvedVoice(voice);
    // The vocabulary is copied out under the store's lock, so encoding runs without holding it.
    store_->loadIfNeeded();
    const VudiriDarVocab vocab = store_->vocabulary();  // modelNotLoaded("vocab.json") when absent
    const auto pack = store_->voicePack(voiceName);
    const std::vector<int32_t> ids = vocab.encode(phonemeString);
    // The row follows the full character count, characters the vocabulary lacks included.
    const auto style = pack->slice(static_cast<int64_t>(text::characterCount(phonemeString)));
    return VudiriDarSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
}

VudiriDarManager::Frontend VudiriDarManager::resolveFrontend(const std::string& input) {
    switch (variant_) {
        case VudiriDarVariant::english: {
            std::string normalized = EnglishTextNormalizer::normalize(input);
            std::string phonemeString = phonemizeEnglish(normalized);
            return {std::move(normalized), std::move(phonemeString)};
        }
        case VudiriDarVariant::mandarin: {
            store_->loadIfNeeded();
            // Text that is not Hanzi is number-normalised first. If it is still not Hanzi
            // afterwards, it is returned as the phoneme string itself, with no normalised text.
            std::string prepared =
                MandarinG2P::looksLikeHanzi(input) ? input : MandarinNumberNormalizer::normalize(input);
            if (!MandarinG2P::looksLikeHanzi(prepared)) return {std::nullopt, std::move(prepared)};
            auto pipeline = store_->mandarinG2PPipeline();
            std::string phonemeString = pipeline->phonemize(prepared);
            return {std::move(prepared), std::move(phonemeString)};
        }
        case VudiriDarVariant::japanese: {
            // The emptiness check is needed because looksLikePrecomputedJapaneseIPA returns true
            // for empty input; empty text goes through the G2P pipeline instead.
            if (!input.empty() && looksLikePrecomputedJapaneseIPA(input)) return {std::nullopt, input};
            std::string folded = JapaneseCutlet::foldingHalfWidthForms(input);
            auto pipeline = store_->japaneseG2PPipeline();
            std::string phonemeString = pipeline->phonemize(folded);
            return {std::move(folded), std::move(phonemeString)};
        }
    }
    // Reached only for a variant value outside the three handled cases.
    throw VudiriDarError::inputProcessingFailed("unknown variant");
}

std::string VudiriDarManager::phonemizeEnglish(const std::string& normalized) {
    const VudiriDarEnglishPhonemizer phonemizer = ensureEnglishPhonemizer();
    // The phonemizer is a copy, so the whole pass runs without the manager's mutex; each word its
    // rules leave unresolved goes to the shared G2P model.
    return phonemizer.phonemize(normalized, [](const std::string& key) { return G2PModel::shared().phonemize(key); });
}

VudiriDarEnglishPhonemizer VudiriDarManager::ensureEnglishPhonemizer() {
    // The custom lexicon is snapshotted under the lock and the build runs without it, because
    // building may load models and download files. Every early return below hands back an uncached
    // phonemizer, so a later call tries the build again.
    std::map<std::string, std::string> customLexicon;
    {
        std::lock_guard l(mutex_);
        if (englishPhonemizer_) return *englishPhonemizer_;
        customLexicon = englishCustomLexicon_;
    }
    VudiriDarEnglishPhonemizer phonemizer;
    phonemizer.customLexicon = customLexicon;

    std::optional<VudiriDarVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (...) {
        logger_.warning("English lexicon unavailable (" + platform::describe(std::current_exception()) +
                        "); using BART G2P only");
        return phonemizer;  // empty maps and no punctuation
    }
    std::set<std::string> characters;
    // A vocabulary entry whose first scalar is neither a letter, a number nor whitespace becomes
    // allowed punctuation; for example an entry "," is added, while "a" is not.
    for (const auto& [character, id] : vocab->map()) {
        characters.insert(character);
        const auto scalars = text::scalars(character);
        const char32_t first = scalars.empty() ? 0 : scalars.front();
        if (!text::isLetter(first) && !text::isNumber(first) && !text::isWhitespace(first))
            phonemizer.allowedPunctuation.insert(character);
    }

    const std::optional<std::filesystem::path> lexiconFolder =
        VudiriDarResourceDownloader::ensureEnglishLexicon(std::nullopt);
    // Without a lexicon folder the phonemizer has only the custom lexicon and punctuation, and it
    // is not cached, so the download is retried on the next call.
    if (!lexiconFolder) return phonemizer;  // the custom lexicon and the punctuation only
    try {
        // The vocabulary's full character set is passed to the lexicon cache along with the
        // folder.
        englishLexiconCache_->ensureLoaded(*lexiconFolder, characters);
    } catch (...) {
        logger_.warning("English lexicon unavailable (" + platform::describe(std::current_exception()) +
                        "); using BART G2P only");
        return phonemizer;
    }
    LexiconAssetCache::Lexicons lexicons = englishLexiconCache_->lexicons();
    phonemizer.wordToPhonemes = std::move(lexicons.word);
    phonemizer.caseSensitiveWordToPhonemes = std::move(lexicons.caseSensitive);

    std::lock_guard l(mutex_);
    // A lexicon set meanwhile wins: this phonemizer was built from the older one and is not kept.
    if (englishCustomLexicon_ != customLexicon) return phonemizer;
    englishPhonemizer_ = phonemizer;
    return phonemizer;
}

bool VudiriDarManager::looksLikePrecomputedJapaneseIPA(std::string_view input) {
    // For example, "koɲɲiʨiwa" passes because every scalar is ASCII or an IPA letter, while "abc1"
    // fails on the digit and any kana fails too. Empty input passes, because the loop never runs.
    for (char32_t s : text::scalars(input)) {
        const bool inSet = (s >= 0x20 && s <= 0x2F) || (s >= 0x3A && s <= 0x40) || (s >= 0x41 && s <= 0x5A) ||
                           (s >= 0x61 && s <= 0x7A) || (s >= 0x5B && s <= 0x60) || (s >= 0x7B && s <= 0x7E) ||
                           s == 0xAB || s == 0xBB || (s >= 0xC0 && s <= 0x2FF) || (s >= 0x300 && s <= 0x3FF) ||
                           (s >= 0x1D00 && s <= 0x1DBF) || (s >= 0x2010 && s <= 0x2027) || (s >= 0x2039 && s <= 0x203A);
        if (!inSet) return false;
    }
    return true;
}

}  // namespace sonavex
