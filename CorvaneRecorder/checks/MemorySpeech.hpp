#pragma once
// Speech rendered into memory for the long checks: a text spoken by the platform's synthesizer with the voice of a
// language, converted to 16 kHz mono float, never played and never written to disk.

#include <memory>
#include <string>
#include <vector>

#include "CorvaneRecorder/checks/CheckTask.hpp"

namespace platform::desktop {
class SpeechSynthesizer;
}

namespace corvane::checks {

class MemorySpeech {
public:
    /// More than this many samples (60 s) is refused.
    static constexpr std::size_t maximumSamples = 960000;
    /// On the synthesizer's scale (0.5 is normal): slightly slower than normal speech.
    static constexpr float rate = 0.44f;

    explicit MemorySpeech(std::shared_ptr<MainLoop> loop);
    ~MemorySpeech();

    /// The whole utterance of `text` in the voice of `language` (BCP 47). Throws CorvaneError::unavailable when no
    /// voice speaks the language (before anything is synthesized) and CorvaneError::invalidAudio when a buffer
    /// cannot be converted or the speech runs past `maximumSamples`.
    CheckTask<std::vector<float>> render(std::string text, std::string language);

private:
    std::shared_ptr<MainLoop> loop_;
    std::unique_ptr<platform::desktop::SpeechSynthesizer> synth_;
};

}  // namespace corvane::checks
