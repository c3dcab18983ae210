/*
 * Runs the StyleTTS2 engine behind one recursive mutex. initialize loads the model store and
 * fetches the G2P and lexicon assets. It then builds the phonemizer (with empty lexicons if the
 * lexicon load fails), the mel extractor and the synthesizer. Text synthesis phonemizes the text,
 * splits it into bucket-sized chunks and computes the reference mel once. It synthesizes each
 * chunk and concatenates the samples. The private helpers are called only with the lock already
 * held, and after cleanup every synthesis call throws notInitialized until initialize runs again.
 */
#include "Sonavex/tts/styletts2/StyleTTS2Manager.hpp"

#include <algorithm>
#include <cmath>

#include <set>

#include "Platform/ml/ComputeUnitsName.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/tts/frontend/G2PModel.hpp"
#include "Sonavex/tts/frontend/LexiconAssetCache.hpp"
#include "Sonavex/tts/frontend/PhonemeChunker.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ResourceDownloader.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Synthesizer.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2TextCleaner.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

namespace {

// Copies the cache's word map into the phonemizer's own Lexicon container.
StyleTTS2Phonemizer::Lexicon toLexicon(const LexiconAssetCache::WordMap& map) {
    return {map.begin(), map.end()};
}

}  // namespace

// Loads nothing; initialize must run before any synthesis.
StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : logger_("StyleTTS2Manager"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    // An exception from initialize propagates, so no half-built manager is returned.
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    // Availability is judged by synthesizer_ alone, which initialize assigns last.
    return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize() {
    std::lock_guard lock(mutex_);
    // A second call returns at once, so initialize is idempotent once it has succeeded.
    if (synthesizer_) return;
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    // store_ is assigned only after loadIfNeeded returns; if loading throws, the earlier state is
    // left untouched.
    store_ = store;
    // The shared G2P model reads only the default cache, so its files go there whatever the model directory is.
    StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared().ensureModelsAvailable();

    // Collects the symbols the text cleaner can encode and hands them to the lexicon load.
    std::set<std::string> allowed;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) allowed.insert(symbol);
    LexiconAssetCache lexicon;
    // Any std::exception from loading the cache or building the phonemizer falls back to empty
    // lexicons, so initialization still completes.
    try {
        lexicon.ensureLoaded(lexiconFolder, allowed);
        const auto maps = lexicon.lexicons();
        phonemizer_ = std::make_unique<StyleTTS2Phonemizer>(toLexicon(maps.word), toLexicon(maps.caseSensitive));
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(maps.word.size()) + " lower entries, " +
                     std::to_string(maps.caseSensitive.size()) + " case-sensitive entries");
    } catch (const std::exception& e) {
        logger_.warning("Lexicon cache load failed (" + describe(e) + "); falling back to G2P-only path");
        phonemizer_ = std::make_unique<StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Lexicon{},
                                                            StyleTTS2Phonemizer::Lexicon{});
    }
    melExtractor_ = std::make_unique<StyleTTS2MelExtractor>();
    // The synthesizer shares ownership of the store. It is set last so that isAvailable turns true
    // only once every other part exists.
    synthesizer_ = std::make_unique<StyleTTS2Synthesizer>(store_);
    logger_.info(std::string("StyleTTS2 ready (compute units: ") + platform::computeUnitsName(computeUnits_) + ")");
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::loadReferenceMel(const fs::path& referenceAudio) const {
    std::vector<float> samples;
    try {
        // Resamples the recording to 24000 Hz. Any exception, including one not derived from
        // std::exception, becomes unsupportedReferenceAudio.
        samples = AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate)).resampleAudioFile(referenceAudio);
    } catch (...) {
        throw StyleTTS2Error::unsupportedReferenceAudio(platform::describe(std::current_exception()));
    }
    // One NaN or infinite sample would spread through the mel's windows into the style the encoder sees.
    if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudio.filename().string() +
                                                        " holds a sample that is not a finite number");
    }
    auto mel = melExtractor_->compute(samples);
    // A mel with zero frames would give the style encoder no input, so it is rejected here with
    // the file name.
    if (mel.frames == 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudio.filename().string() +
                                                        " yielded 0 mel frames");
    }
    return mel;
}

// Computes the reference mel and runs the synthesizer once on the given ids.
std::vector<float> StyleTTS2Manager::singleChunk(const std::vector<int32_t>& ids, const fs::path& referenceAudio,
                                                 float alpha, float beta, uint64_t noiseSeed) {
    if (!melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
    const auto mel = loadReferenceMel(referenceAudio);
    return synthesizer_->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::string& text, const fs::path& referenceAudio, float alpha,
                                                float beta, uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    if (!phonemizer_) throw StyleTTS2Error::notInitialized();
    const std::string phonemes = phonemizer_->phonemize(text);
    // Chunks hold at most maxPhonemeChunkChars (255) characters and are split at the default
    // boundary punctuation, so each chunk plus its pad fits the 256-token bucket.
    const auto chunks = PhonemeChunker::chunk(phonemes, StyleTTS2Constants::maxPhonemeChunkChars,
                                              PhonemeChunker::defaultBoundaryPunctuation());
    // With zero or one chunk, the whole phoneme string is encoded with the pad in front and sent
    // through singleChunk.
    if (chunks.size() < 2) {
        return singleChunk(StyleTTS2TextCleaner::encode(phonemes, true), referenceAudio, alpha, beta, noiseSeed);
    }
    if (!melExtractor_) throw StyleTTS2Error::notInitialized();
    // The reference mel is computed once here and reused for every chunk.
    const auto mel = loadReferenceMel(referenceAudio);
    std::vector<float> audio;
    for (const auto& chunk : chunks) {
        const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
        if (!synthesizer_) throw StyleTTS2Error::notInitialized();
        // Every chunk receives the same alpha, beta and noiseSeed.
        const auto samples = synthesizer_->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        // Chunk samples are appended back to back, with no gap or crossfade between them.
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    return audio;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(const std::string& ipa, const fs::path& referenceAudio,
                                                   float alpha, float beta, uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    // The IPA string is not chunked.
    return singleChunk(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds, const fs::path& referenceAudio,
                                                float alpha, float beta, uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    // The ids are passed through unchanged, with no pad added.
    return singleChunk(tokenIds, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel, int64_t referenceMelFrames,
                                                float alpha, float beta, uint64_t noiseSeed) {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw StyleTTS2Error::notInitialized();
    // The caller's mel bypasses loadReferenceMel, so it gets no finiteness or zero-frame check
    // here.
    return synthesizer_->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) {
    std::lock_guard lock(mutex_);
    if (!melExtractor_) throw StyleTTS2Error::notInitialized();
    // Public wrapper that takes the lock and checks initialization before computing the mel.
    return loadReferenceMel(referenceAudio);
}

void StyleTTS2Manager::cleanup() {
    std::lock_guard lock(mutex_);
    // The store is unloaded before the pointers drop. Because the synthesizer shares the store,
    // the store object lives until synthesizer_ is reset too.
    if (store_) store_->unload();
    store_.reset();
    phonemizer_.reset();
    melExtractor_.reset();
    synthesizer_.reset();
}

}  // namespace sonavex
