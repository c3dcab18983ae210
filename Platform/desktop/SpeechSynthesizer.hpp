#pragma once
// Speech synthesis to buffers, without playing anything: a voice is looked up by its BCP 47 language code, and an
// utterance is written to buffers delivered one at a time to a callback on the synthesizer's own worker thread,
// ended by a buffer of 0 frames. The voices and the synthesis come from espeak-ng (22050 Hz, 16-bit mono); tests and
// fixture programs install a scripted backend in its place, process-wide.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/audio/AudioPcmBuffer.hpp"

namespace platform {
class SerialExecutor;
}

namespace platform::desktop {

struct SpeechVoice {
    std::string identifier;  // the backend's own name of the voice (espeak-ng: its language name, "en-gb", "de")
    std::string language;    // the language code it was found for, as asked
};

/// One buffer of synthesized output. A buffer of another kind than PCM audio (a marker) has no `pcm`.
struct SpeechBuffer {
    std::shared_ptr<platform::audio::AudioPcmBuffer> pcm;
};

struct SpeechUtterance {
    std::string text;
    std::optional<SpeechVoice> voice;
    /// 0 to 1; 0.5 is the normal speed (175 words per minute), values scale it linearly.
    float rate = 0.5f;
};

using SpeechBufferCallback = std::function<void(const SpeechBuffer&)>;

/// What produces voices and audio. `write` runs on the synthesizer's worker thread and delivers every buffer, then
/// the end marker (a PCM buffer of 0 frames), before it returns.
class SpeechBackend {
public:
    virtual ~SpeechBackend() = default;
    virtual std::optional<SpeechVoice> voice(std::string_view language) = 0;
    virtual void write(const SpeechUtterance& utterance, const SpeechBufferCallback& deliver) = 0;
};

class SpeechSynthesizer {
public:
    /// Output of espeak-ng beyond this many samples (10 minutes) is cut off; the end marker still follows.
    static constexpr std::size_t maximumSamples = 22050u * 600u;

    SpeechSynthesizer();
    ~SpeechSynthesizer();  // utterances already queued still finish on the worker
    SpeechSynthesizer(const SpeechSynthesizer&) = delete;
    SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;

    /// The voice for a BCP 47 code ("en-GB" finds espeak's "en-gb", "de-DE" its "de"); none when no voice speaks the
    /// language.
    static std::optional<SpeechVoice> voice(std::string_view language);

    /// Returns at once; the buffers reach `deliver` on the synthesizer's worker thread, in order, one at a time.
    void write(SpeechUtterance utterance, SpeechBufferCallback deliver);

    /// Replaces the backend of every synthesizer in the process (nullptr: espeak-ng again).
    static void installBackend(std::shared_ptr<SpeechBackend> backend);
    /// The espeak-ng backend.
    static std::shared_ptr<SpeechBackend> espeak();

private:
    std::unique_ptr<platform::SerialExecutor> worker_;
};

}  // namespace platform::desktop
