#pragma once
// Streaming recognition for several audio sources at once: per source at most one sliding-window recognizer (all
// sharing one set of loaded models) and at most one catalogue engine. Registration is first come: a second create
// for a source returns the first object. A create holds the session's lock from start to end, so two creates for
// one source give one object and never leave a second recognizer streaming unregistered.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "Sonavex/asr/streaming/catalogue/StreamingModelVariant.hpp"
#include "Sonavex/asr/streaming/window/SlidingWindowAsrManager.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioSourceFactory.hpp"

namespace sonavex {

class SlidingWindowAsrSession {
public:
    // How the shared models are obtained (by default: download into the default folder, then load v3 int8) and
    // how an engine is made for a variant (by default: the variant's createManager()).
    using ModelsLoader = std::function<AsrModels()>;
    using EngineFactory = std::function<std::unique_ptr<StreamingAsrManager>(StreamingModelVariant)>;

    SlidingWindowAsrSession();
    SlidingWindowAsrSession(ModelsLoader modelsLoader, EngineFactory engineFactory);

    // Loads the shared models once; a failure leaves them absent.
    void loadModels();
    // The source's recognizer, made, loaded with the shared models and started when there is none. A failure
    // registers nothing and leaves the models loaded.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the recognizer without cancelling or cleaning it up.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine, made and loaded when there is none; the variant of a later call is ignored. A failure
    // registers nothing.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every recognizer, resets every engine (ignoring failures), forgets both and drops the models.
    void cleanup();

    bool modelsLoaded() const;

private:
    void loadModelsLocked();

    AppLogger logger_{"SlidingWindowSession"};
    mutable std::mutex mutex_;
    ModelsLoader modelsLoader_;
    EngineFactory engineFactory_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonavex
