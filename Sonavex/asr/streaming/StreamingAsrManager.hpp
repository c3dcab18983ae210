#pragma once
// The interface through which a streaming session drives any streaming recognizer: feed audio, pull text, reset.
// Implementations run one operation at a time (their own lock); every operation here blocks until done.
#include <functional>
#include <string>

#include "Platform/audio/AudioPcmBuffer.hpp"

namespace sonavex {

class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string& text)>;

    virtual ~StreamingAsrManager() = default;

    // A human-readable name of the engine and its configuration.
    virtual std::string displayName() const = 0;
    // Prepares the engine's models with its default options.
    virtual void loadModels() = 0;
    // Converts the buffer to the engine's input format and appends it to the pending audio.
    virtual void appendAudio(const platform::audio::AudioPcmBuffer& buffer) = 0;
    // Decodes as much pending audio as the engine is ready to decode.
    virtual void processBufferedAudio() = 0;
    // Decodes the rest of the pending audio and returns the transcript.
    virtual std::string finish() = 0;
    // Returns the engine to the start of a new stream.
    virtual void reset() = 0;
    // Frees what the engine holds for streaming.
    virtual void cleanup() noexcept = 0;
    // The callback may be called from any thread.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // The transcript decoded so far.
    virtual std::string getPartialTranscript() = 0;
};

}  // namespace sonavex
