/*
 * Turns text into 16-bit mono PCM through a replaceable backend. SpeechSynthesizer looks up voices
 * and queues each utterance on its own serial worker, and the job keeps the backend that was
 * current when it was queued. The built-in espeak-ng backend makes every library call under one
 * process-wide lock. The library's synth callback appends samples to a buffer owned by that single
 * call. Only after the lock is released are those samples cut into buffers of at most 4096 frames
 * for the caller, followed by an empty buffer. An installed backend, kept behind its own lock,
 * replaces espeak-ng for every synthesizer until it is cleared.
 */
#include "Platform/desktop/SpeechSynthesizer.hpp"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/system/ThreadPool.hpp"

namespace platform::desktop {

namespace {

// Maps a language tag to espeak's spelling: each byte is lowercased and '_' becomes '-', so
// "en_GB" gives "en-gb". The unsigned char parameter keeps std::tolower defined for bytes above
// 127.
std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
    return out;
}

// espeak-ng keeps one global synthesizer: every call into it, initialisation included, holds this lock.
std::mutex& espeakLock() {
    static std::mutex lock;
    return lock;
}

class EspeakBackend final : public SpeechBackend {
public:
    std::optional<SpeechVoice> voice(std::string_view language) override {
        const std::string wanted = lowercase(language);
        if (wanted.empty()) return std::nullopt;
        // Takes the part before the first hyphen. With no hyphen, find returns npos and substr
        // keeps the whole string, so "de" stays "de" and "de-de" gives "de".
        const std::string primary = wanted.substr(0, wanted.find('-'));
        std::lock_guard guard(espeakLock());
        if (!initializeLocked()) return std::nullopt;
        // A voice lists its languages as (priority byte, name, NUL) entries ended by a zero priority. The language
        // name found is also what the voice is selected by.
        std::optional<std::string> exact, byPrimary;
        // An exact match is preferred to a primary-subtag match wherever each one appears in the
        // list. Within each kind, the first voice listed wins.
        for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v) {
            for (const char* entry = (*v)->languages; entry && *entry;) {
                // Skips the priority byte; the name runs to its NUL. For the bytes {5, 'e', 'n',
                // 0} the name is "en", and the step below advances 1 + 2 + 1 = 4 bytes to the next
                // priority byte.
                const std::string name = entry + 1;
                if (!exact && name == wanted) exact = name;
                if (!byPrimary && name == primary) byPrimary = name;
                entry += 1 + name.size() + 1;
            }
        }
        const auto found = exact ? exact : byPrimary;
        if (!found) return std::nullopt;
        // The identifier is espeak's own name for the voice. The language is the caller's original
        // spelling, not the lowercased one.
        return SpeechVoice{*found, std::string(language)};
    }

    void write(const SpeechUtterance& utterance, const SpeechBufferCallback& deliver) override {
        // Collected under the lock, delivered after it: no caller's code runs while espeak's state is held.
        Collected collected;
        {
            std::lock_guard guard(espeakLock());
            espeak_VOICE wanted{};
            // Only the languages field is set; every other field of the request stays zeroed. The
            // pointer refers into utterance, which outlives this block.
            if (utterance.voice) wanted.languages = utterance.voice->identifier.c_str();
            // If any condition fails (no voice, empty text, espeak not initialised, voice
            // rejected), collected stays empty and only the end marker is delivered below.
            if (initializeLocked() && utterance.voice && !utterance.text.empty() &&
                espeak_SetVoiceByProperties(&wanted) == EE_OK) {
                // Maps rate to words per minute: 0.5 gives 175, 1.0 gives 350, and 0.2 gives 70,
                // which is clamped up to 80. Any rate above about 1.29 is clamped to 450.
                const double wpm = std::clamp(std::round(175.0 * utterance.rate / 0.5), 80.0, 450.0);
                espeak_SetParameter(espeakRATE, static_cast<int>(wpm), 0);
                // The length includes the terminating NUL. &collected reaches collect as each
                // event's user_data, which is how the static callback finds this call's buffer.
                espeak_Synth(utterance.text.c_str(), utterance.text.size() + 1, 0, POS_CHARACTER, 0,
                             espeakCHARS_UTF8, nullptr, &collected);
                espeak_Synchronize();
            }
        }
        const auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmInt16, rate_, 1, false);
        constexpr std::size_t piece = 4096;
        for (std::size_t at = 0; at < collected.samples.size(); at += piece) {
            // For example, 10000 samples give buffers of 4096, 4096 and 1808 frames.
            const auto count = static_cast<std::uint32_t>(std::min(piece, collected.samples.size() - at));
            auto buffer = platform::audio::AudioPcmBuffer::make(*format, count);
            std::memcpy(buffer->int16ChannelData()[0], collected.samples.data() + at, count * sizeof(std::int16_t));
            buffer->setFrameLength(count);
            deliver({buffer});
        }
        // The end marker is delivered even when nothing was synthesised.
        deliver({platform::audio::AudioPcmBuffer::make(*format, 0)});
    }

private:
    struct Collected {
        std::vector<std::int16_t> samples;
    };

    // The synth callback for espeak. It appends no more than the room left below maximumSamples,
    // so the buffer never exceeds that cap. Returning 1 asks espeak to stop, and 0 lets it
    // continue. Without user_data there is nowhere to store samples, so the callback ignores them.
    static int collect(short* wav, int count, espeak_EVENT* events) {
        auto* collected = static_cast<Collected*>(events ? events->user_data : nullptr);
        if (!collected) return 0;
        if (wav && count > 0) {
            const std::size_t room = SpeechSynthesizer::maximumSamples - collected->samples.size();
            collected->samples.insert(collected->samples.end(), wav, wav + std::min<std::size_t>(count, room));
            if (collected->samples.size() >= SpeechSynthesizer::maximumSamples) return 1;  // stop synthesis
        }
        return 0;
    }

    // Must be called with espeakLock held. initialized_ is set before the attempt, so a failed
    // initialisation is never retried and every later call returns false.
    bool initializeLocked() {
        if (!initialized_) {
            initialized_ = true;
            // A positive result is the sample rate in Hz. The callback is registered only in that
            // case.
            const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
            if (rate > 0) {
                rate_ = rate;
                espeak_SetSynthCallback(collect);
            }
        }
        return rate_ > 0;
    }

    bool initialized_ = false;
    double rate_ = 0;
};

std::mutex& backendLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<SpeechBackend>& installedBackend() {
    static std::shared_ptr<SpeechBackend> backend;
    return backend;
}

// Returns a copy of the shared_ptr taken under the lock. A backend that is replaced while a job
// still holds it stays alive until that job ends.
std::shared_ptr<SpeechBackend> currentBackend() {
    std::lock_guard guard(backendLock());
    return installedBackend() ? installedBackend() : SpeechSynthesizer::espeak();
}

}  // namespace

SpeechSynthesizer::SpeechSynthesizer() : worker_(std::make_unique<platform::SerialExecutor>()) {}

SpeechSynthesizer::~SpeechSynthesizer() = default;

std::shared_ptr<SpeechBackend> SpeechSynthesizer::espeak() {
    // A function-local static: it is built on first use and shared by every caller and every
    // synthesizer.
    static const std::shared_ptr<SpeechBackend> backend = std::make_shared<EspeakBackend>();
    return backend;
}

void SpeechSynthesizer::installBackend(std::shared_ptr<SpeechBackend> backend) {
    std::lock_guard guard(backendLock());
    installedBackend() = std::move(backend);
}

std::optional<SpeechVoice> SpeechSynthesizer::voice(std::string_view language) {
    return currentBackend()->voice(language);
}

void SpeechSynthesizer::write(SpeechUtterance utterance, SpeechBufferCallback deliver) {
    // The backend is chosen now, on the caller's thread, so a later installBackend does not affect
    // work already queued. The serial executor runs jobs one at a time in the order they were
    // posted.
    worker_->post([backend = currentBackend(), utterance = std::move(utterance), deliver = std::move(deliver)] {
        backend->write(utterance, deliver);
    });
}

}  // namespace platform::desktop
