/*
 * Owns one Warble variant's model store, synthesizer and English phonemizer, and turns text or IPA
 * into audio. initialize builds the store and synthesizer first, then the G2P and lexicon
 * frontend. If the frontend fails, the phonemizer gets empty lexicons, so IPA input still works.
 * synthesizeIpa chunks the phonemes, synthesizes each chunk with its own seed and joins the chunks
 * with silence sized by the previous chunk's closing punctuation. cleanup drops everything so that
 * initialize can build it again.
 */
#include "Sonavex/tts/styletts2/WarbleManager.hpp"

#include <set>

#include "Platform/ml/ComputeUnitsName.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/G2PModel.hpp"
#include "Sonavex/tts/frontend/LexiconAssetCache.hpp"
#include "Sonavex/tts/frontend/PhonemeChunker.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ResourceDownloader.hpp"
#include "Sonavex/tts/styletts2/WarbleModelStore.hpp"
#include "Sonavex/tts/styletts2/WarbleSymbols.hpp"
#include "Sonavex/tts/styletts2/WarbleSynthesizer.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

WarbleManager::WarbleManager(WarbleVariant variant, std::optional<fs::path> directory, MLComputeUnits computeUnits,
                             float noiseScale, float speed)
    : logger_("WarbleManager"), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits),
      noiseScale_(noiseScale), speed_(speed) {}

WarbleManager::~WarbleManager() = default;

std::unique_ptr<WarbleManager> WarbleManager::downloadAndCreate(WarbleVariant variant,
                                                                std::optional<fs::path> directory,
                                                                MLComputeUnits computeUnits) {
    // If initialize throws, the exception leaves this function and no manager is returned.
    auto manager = std::make_unique<WarbleManager>(variant, std::move(directory), computeUnits, 0.667f, 1.0f);
    manager->initialize();
    return manager;
}

bool WarbleManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void WarbleManager::initialize() {
    std::lock_guard lock(mutex_);
    // A call after a successful initialize does nothing.
    if (synthesizer_) return;
    auto store = std::make_shared<WarbleModelStore>(variant_, directory_, computeUnits_);
    store->loadIfNeeded();
    // store_ is set only after loadIfNeeded returns, so a failed load leaves the manager
    // uninitialized and a retry builds a fresh store.
    store_ = store;
    synthesizer_ = std::make_unique<WarbleSynthesizer>(store_, variant_);
    // Only the frontend is guarded; a store or synthesizer failure propagates out of initialize.
    try {
        // The shared G2P model reads only the default cache, so its files go there whatever the model directory is.
        StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt);
        const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
        G2PModel::shared().ensureModelsAvailable();
        std::set<std::string> allowed;
        // The lexicon is filtered against Warble's own symbol set, with each scalar turned into a
        // UTF-8 string.
        for (char32_t c : WarbleSymbols::symbols()) allowed.insert(platform::text::fromScalar(c));
        LexiconAssetCache lexicon;
        lexicon.ensureLoaded(lexiconFolder, allowed);
        const auto maps = lexicon.lexicons();
        phonemizer_ = std::make_unique<StyleTTS2Phonemizer>(
            StyleTTS2Phonemizer::Lexicon(maps.word.begin(), maps.word.end()),
            StyleTTS2Phonemizer::Lexicon(maps.caseSensitive.begin(), maps.caseSensitive.end()));
        logger_.info("Warble " + std::string(variant_.rawValue()) + " ready \xE2\x80\x94 lexicon " +
                     std::to_string(maps.word.size()) + " entries, compute " + platform::computeUnitsName(computeUnits_));
    } catch (const std::exception& e) {
        logger_.warning("English frontend load failed (" + describe(e) +
                        "); text synthesis unavailable, use synthesizeIpa. Detail: " + describe(e));
        // Empty lexicons keep phonemizer_ non-null, so the notInitialized check in synthesize
        // still passes after a frontend failure.
        phonemizer_ = std::make_unique<StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Lexicon{},
                                                            StyleTTS2Phonemizer::Lexicon{});
    }
}

int64_t WarbleManager::pauseSamples(const std::string& chunk) {
    const auto characters = platform::text::graphemes(platform::text::trimmedSpacesAndTabs(chunk));
    // The pause after a chunk is chosen by its last grapheme after trimming spaces and tabs. "?"
    // gives the longest pause, followed by "!", ".", ";", ":" and ",". An empty chunk or any other
    // ending gets 1920.
    if (characters.empty()) return 1920;
    const std::string& last = characters.back();
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    return 1920;
}

std::vector<float> WarbleManager::synthesize(const std::string& text, uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    // Checks phonemizer_ rather than synthesizer_; any phonemizer exception is rewrapped as
    // phonemizationFailed.
    if (!phonemizer_) throw WarbleError::notInitialized();
    std::string phonemes;
    try {
        phonemes = phonemizer_->phonemize(text);
    } catch (const std::exception& e) {
        throw WarbleError::phonemizationFailed(describe(e));
    }
    return synthesizeIpa(phonemes, noiseSeed);
}

std::vector<float> WarbleManager::synthesizeIpa(const std::string& ipa, uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw WarbleError::notInitialized();
    const auto chunks =
        PhonemeChunker::chunk(ipa, WarbleConstants::maxPhonemeChunkChars, PhonemeChunker::defaultBoundaryPunctuation());
    // Input that yields no chunks fails here.
    if (chunks.empty()) throw WarbleError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> audio;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto ids = WarbleSymbols::intersperse(WarbleSymbols::sequence(chunks[i]));
        // An id sequence of zero or one entries is skipped, producing neither audio nor a pause.
        if (ids.size() <= 1) continue;
        // Silence is inserted before each chunk after the first, sized from the previous chunk's
        // text even when that chunk was skipped. For example, a chunk ending in "?" is followed by
        // 6720 zero samples.
        if (i > 0) audio.insert(audio.end(), size_t(pauseSamples(chunks[i - 1])), 0.0f);
        // Chunk i uses noiseSeed + i, so the same input and seed repeat exactly; the unsigned sum
        // wraps at the top of its range.
        const auto samples = synthesizer_->synthesize(ids, noiseScale_, speed_, noiseSeed + i);  // wraps
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    // If every chunk was skipped, the empty result is reported as an error.
    if (audio.empty()) throw WarbleError::inputProcessingFailed("synthesis produced no audio");
    return audio;
}

void WarbleManager::cleanup() {
    std::lock_guard lock(mutex_);
    // The store is unloaded before the pointers are dropped. Afterwards isAvailable is false and
    // initialize rebuilds everything from scratch.
    if (store_) store_->unload();
    store_.reset();
    synthesizer_.reset();
    phonemizer_.reset();
}

}  // namespace sonavex
