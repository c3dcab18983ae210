/*
 * Owns the Supertonic-3 lifecycle. initialize loads the model store and the unicode indexer,
 * builds a synthesizer over that store and publishes both together under mutex_. synthesize copies
 * both pointers under the lock, then chunks the text and runs each chunk outside it, inserting
 * silence between chunks. cleanup withdraws both pointers and unloads the store after the lock is
 * released. A synthesis already running keeps its own copies of the pointers.
 */
#include "Sonavex/tts/other/supertonic3/Supertonic3Manager.hpp"

#include <cmath>

#include "Platform/ml/ComputeUnitsName.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3ModelStore.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3TextChunker.hpp"

namespace sonavex {

namespace {

// Created on first use and shared by every manager.
const AppLogger& supertonic3ManagerLogger() {
    static const AppLogger log("Supertonic3Manager");
    return log;
}

// The file must be a JSON array whose every element reads as an integer; anything else throws
// typeMismatch. An empty array gives an empty table.
std::vector<int64_t> decodeIndexer(const std::filesystem::path& url) {
    const auto root = platform::json::parse(platform::fs::readFile(url));
    if (!root.is_array())
        throw platform::json::DecodingError(platform::json::DecodingError::Kind::typeMismatch, "");
    std::vector<int64_t> table;
    table.reserve(root.size());
    for (const auto& entry : root) {
        const auto value = platform::json::asInt(entry);
        if (!value) throw platform::json::DecodingError(platform::json::DecodingError::Kind::typeMismatch, "");
        table.push_back(*value);
    }
    return table;
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory,
                                       platform::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator, Supertonic3UniformSource rng)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator),
      rng_(std::move(rng)) {}

// The manager is fully initialised before it is returned, so a load failure propagates and no
// manager escapes.
std::shared_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, platform::MLComputeUnits computeUnits,
    Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_shared<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// initializeMutex_ lets only one load run; a caller that waited returns at once if the first call
// succeeded. isAvailable locks the separate mutex_, so calling it here cannot deadlock.
void Supertonic3Manager::initialize() {
    std::lock_guard initializing(initializeMutex_);
    if (isAvailable()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    Supertonic3UnicodeProcessor processor;
    const auto url = store->unicodeIndexerURL();
    try {
        processor.indexer = decodeIndexer(url);
    } catch (...) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(platform::describe(std::current_exception()));
    }
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(store, std::move(processor), rng_);
    {
        // Both fields are set under one lock, so synthesize finds both or neither.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    supertonic3ManagerLogger().info("Supertonic-3 ready (compute units: " + platform::computeUnitsName(computeUnits_) + ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
        store = store_;
    }
    // A manager that was never initialised, or was cleaned up, refuses with notInitialized.
    if (!synthesizer || !store) throw Supertonic3Error::notInitialized();
    // Chunks are capped at 57 characters for ko and ja and 70 otherwise; the language is not
    // validated here.
    const size_t maxLen = static_cast<size_t>(Supertonic3Constants::isCJK(language)
                                                  ? Supertonic3Constants::maxChunkLengthCJK
                                                  : Supertonic3Constants::maxChunkLengthLatin);
    const auto chunks = Supertonic3TextChunker::chunk(text, maxLen);
    if (chunks.empty()) throw Supertonic3Error::emptyText();

    // The silence between chunks: no gap for a count of zero or less (NaN included); one longer than the latent cap
    // or than a fixed number of samples is refused before it is allocated.
    const int64_t rate = store->config().ae.sampleRate;
    // The gap uses the configured rate, not the constant 44100: 0.05 s at 44100 Hz is about 2205
    // samples. Below one sample there is no gap. An infinite product passes the first test but
    // fails both limits and is refused.
    const float silenceProduct = silenceDuration * static_cast<float>(rate);
    size_t silenceCount = 0;
    if (silenceProduct >= 1.0f) {
        if (!(silenceProduct <= static_cast<float>(Supertonic3Constants::maxLatentSeconds * static_cast<double>(rate))) ||
            !(silenceProduct <= static_cast<float>(Supertonic3Constants::maxSilenceSamples)))
            throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                    "silence of " + platform::text::formatFloat(silenceDuration) +
                                                        " s between chunks is out of range");
        // The fractional sample is dropped.
        silenceCount = static_cast<size_t>(silenceProduct);
    }
    // The duration counts the gaps that were produced: none for a NaN or a negative silence.
    const float gapSeconds = silenceCount > 0 ? silenceDuration : 0.0f;

    // The first chunk gets no leading silence; each later chunk is preceded by silenceCount zeros.
    // Three chunks with 0.05 s gaps add two gaps, 0.1 s, to the summed durations.
    auto first = synthesizer->infer(chunks.front(), language, style, totalSteps, speed);
    Result result{std::move(first.samples), first.duration};
    for (size_t i = 1; i < chunks.size(); ++i) {
        auto next = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        result.samples.insert(result.samples.end(), silenceCount, 0.0f);
        result.samples.insert(result.samples.end(), next.samples.begin(), next.samples.end());
        result.duration += next.duration + gapSeconds;
    }
    return result;
}

// The fields are cleared under the lock and the store is unloaded outside it; a second cleanup
// finds no store and does nothing.
void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

}  // namespace sonavex
