#pragma once
// Fixtures of the synthetic meeting and soak checks.
//
// - ScriptedSpeechBackend: a speech backend answering from tables: voices by language code and, per voice, the
//   buffers its utterances deliver (the end marker is not added for you).
// - Designed meeting speech: a backend whose English voice ("en-GB") and German voice ("de-DE") speak the check's
//   texts as designed audio. Each piece (a word, or the full stop) is a burst of whole 80 ms frames: one frame of a
//   first tone, then frames of a second tone; the pair of tones names the piece. The English voice uses tones below
//   0.8 kHz, the German one tones above 2.1 kHz, so the synthetic Sortformer puts them into its low and high bands (two
//   speakers). With `oneVoice` both languages use the low tones.
// - A Parakeet v3 folder whose encoder ("test.synthetic.encoder") reads the tone pairs of that audio, so the
//   recorder's real recognizer transcribes the designed speech to the script.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/desktop/SpeechSynthesizer.hpp"

namespace corvane::testsupport {

class ScriptedSpeechBackend final : public platform::desktop::SpeechBackend {
public:
    std::map<std::string, platform::desktop::SpeechVoice> voices;            // by language code as asked
    std::map<std::string, std::vector<platform::desktop::SpeechBuffer>> buffers;  // by voice identifier

    std::optional<platform::desktop::SpeechVoice> voice(std::string_view language) override;
    void write(const platform::desktop::SpeechUtterance& utterance,
               const platform::desktop::SpeechBufferCallback& deliver) override;

    /// The utterances written so far.
    std::vector<platform::desktop::SpeechUtterance> written() const;

private:
    mutable std::mutex mutex_;
    std::vector<platform::desktop::SpeechUtterance> written_;
};

/// A 16 kHz mono float buffer of `samples` (a 0-frame buffer is the end marker).
platform::desktop::SpeechBuffer floatBuffer(const std::vector<float>& samples, double rate = 16000);

struct DesignedSpeechOptions {
    bool oneVoice = false;
};
/// The designed meeting voices.
std::shared_ptr<platform::desktop::SpeechBackend> designedMeetingSpeech(DesignedSpeechOptions options = {});
/// The 16 kHz designed audio of `text` in a language's voice ("en-GB" or "de-DE").
std::vector<float> designedSpeech(const std::string& text, const std::string& language, bool oneVoice = false);

/// Registers the synthetic encoder (and the synthetic Parakeet, Sortformer and Canary kernels). Idempotent.
void registerMeetingKernels();
/// A models root (as `writeModelsRoot` of the speech fixtures) whose Parakeet folder transcribes designed speech.
void writeMeetingModelsRoot(const std::filesystem::path& root);

}  // namespace corvane::testsupport
