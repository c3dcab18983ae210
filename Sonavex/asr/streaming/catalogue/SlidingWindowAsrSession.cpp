/*
 * Keeps one sliding-window recognizer and one catalogue engine per audio source in maps guarded by
 * one mutex, and loads the models the recognizers share only when first needed. Every public
 * method holds the lock for its whole body, and loadModelsLocked expects its caller to hold it
 * already. cleanup tears everything down, after which the next createStream calls the loader
 * again.
 */
#include "Sonavex/asr/streaming/catalogue/SlidingWindowAsrSession.hpp"

namespace sonavex {

SlidingWindowAsrSession::SlidingWindowAsrSession()
    : SlidingWindowAsrSession(
          [] {
              const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3,
                                                      ParakeetEncoderPrecision::int8, {});
              return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                     std::nullopt, {});
          },
          [](StreamingModelVariant variant) { return variant.createManager(); }) {}

SlidingWindowAsrSession::SlidingWindowAsrSession(ModelsLoader modelsLoader, EngineFactory engineFactory)
    : modelsLoader_(std::move(modelsLoader)), engineFactory_(std::move(engineFactory)) {}

// The caller holds mutex_. The models load at most once until cleanup; if the loader throws,
// emplace never runs and loadedModels_ stays empty, so the next call tries again.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels_) return;
    loadedModels_.emplace(modelsLoader_());
}

void SlidingWindowAsrSession::loadModels() {
    std::lock_guard lock(mutex_);
    loadModelsLocked();
}

bool SlidingWindowAsrSession::modelsLoaded() const {
    std::lock_guard lock(mutex_);
    return loadedModels_.has_value();
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    std::lock_guard lock(mutex_);
    // An existing recognizer is returned as is, and the config of this call is ignored.
    if (auto it = streams_.find(source); it != streams_.end()) return it->second;
    loadModelsLocked();
    if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
    auto recognizer = SlidingWindowAsrManager::make(config);
    recognizer->loadModels(*loadedModels_);
    recognizer->startStreaming(source);
    // Registered only after make, loadModels and startStreaming have all succeeded, so a throw
    // from any of them leaves no entry behind.
    streams_[source] = recognizer;
    return recognizer;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    streams_.erase(source);
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of the map; its shared pointers keep the recognizers alive even after
    // removeStream or cleanup.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::lock_guard lock(mutex_);
    if (auto it = engines_.find(source); it != engines_.end()) return it->second;
    std::shared_ptr<StreamingAsrManager> engine = engineFactory_(variant);
    // Loaded before registration, so a failing load leaves the source without an engine and the
    // next createEngine starts afresh.
    engine->loadModels();
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(source);
    return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    engines_.erase(source);
}

void SlidingWindowAsrSession::cleanup() {
    std::lock_guard lock(mutex_);
    for (auto& [source, recognizer] : streams_) recognizer->cancel();
    for (auto& [source, engine] : engines_) {
        try {
            // A reset failure is logged and swallowed, so the remaining engines are still reset
            // and both maps are still cleared.
            engine->reset();
        } catch (...) {
            logger_.warning("An engine failed to reset during cleanup");
        }
    }
    streams_.clear();
    engines_.clear();
    // Dropping the models makes the next createStream or loadModels call modelsLoader_ again.
    loadedModels_.reset();
}

}  // namespace sonavex
