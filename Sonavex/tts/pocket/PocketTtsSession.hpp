#pragma once
// A long-lived PocketTTS synthesis object: texts go in with enqueue(), frames come out on one stream. The voice is
// conditioned once; the Mimi state and the noise generator carry on across chunks and texts. Generation runs on a
// thread of its own that waits for text.
//
// The session is a handle over inner state held by its thread. finish() closes the text input (queued text is still
// spoken); dropping the last handle does the same. cancel() stops generation, closes the input and returns once the
// thread has stopped. When the frame stream ends (the consumer dropped it, or generation finished) the generation is
// cancelled and the input closed, without waiting.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Sonavex/tts/pocket/PocketTtsFrameStream.hpp"
#include "Sonavex/tts/pocket/PocketTtsModelStore.hpp"
#include "Sonavex/tts/pocket/PocketTtsStateEngine.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex {

class PocketTtsSession {
public:
    struct Inner;

    // The frame stream (a shared consumer handle).
    PocketTtsFrameStream frames() const;
    void enqueue(std::string text);
    void finish();
    void cancel();

    int64_t voiceCachePosition() const;
    int64_t maxTokensPerChunk() const;

    // Internal: made by the session constructors of the synthesizer.
    explicit PocketTtsSession(std::shared_ptr<Inner> inner);

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

namespace PocketTtsSynthesizer {

// 64 bits from the system's random source (getrandom).
uint64_t randomSeed();
// A negative or non-finite temperature is processingFailed.
void validateTemperature(float temperature);

// A started session for the stateless placements (the voice conditioned once), or, on `aneState`, a state session.
// Needs the store context.
PocketTtsSession makeSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                             PocketTtsLanguage language);
PocketTtsSession makeStateSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                                  PocketTtsLanguage language, int64_t maxTokensPerChunk);

}  // namespace PocketTtsSynthesizer
}  // namespace sonavex
