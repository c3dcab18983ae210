#include "CorvaneRecorder/checks/MemorySpeech.hpp"

#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/desktop/SpeechSynthesizer.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"

namespace corvane::checks {

namespace {

// Shared by one render call and the synthesizer's callback. The callback gets one buffer at a time on the
// synthesizer's worker, and the check reads the result only after it was resumed, so no lock is needed.
struct RenderState {
    std::vector<float> samples;
    bool finished = false;
    std::exception_ptr error;
    sonavex::AudioConverter converter{std::nullopt, false};
};

struct RenderAwaiter {
    MainLoop& loop;
    platform::desktop::SpeechSynthesizer& synth;
    platform::desktop::SpeechUtterance utterance;
    std::shared_ptr<RenderState> state = std::make_shared<RenderState>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        synth.write(std::move(utterance), [&loop = loop, state = state, handle](const platform::desktop::SpeechBuffer& buffer) {
            if (state->finished || !buffer.pcm) return;
            auto finish = [&] {
                state->finished = true;
                resumeOnMain(loop, handle);
            };
            if (buffer.pcm->frameLength() == 0) return finish();
            try {
                const auto converted = state->converter.resampleBuffer(*buffer.pcm);
                state->samples.insert(state->samples.end(), converted.begin(), converted.end());
            } catch (...) {
                state->error = std::make_exception_ptr(CorvaneError::invalidAudio("speech conversion failed"));
                return finish();
            }
            if (state->samples.size() > MemorySpeech::maximumSamples) {
                state->error = std::make_exception_ptr(CorvaneError::invalidAudio("speech longer than 60 s"));
                finish();
            }
        });
    }
    std::vector<float> await_resume() {
        if (state->error) std::rethrow_exception(state->error);
        return std::move(state->samples);
    }
};

}  // namespace

MemorySpeech::MemorySpeech(std::shared_ptr<MainLoop> loop)
    : loop_(std::move(loop)), synth_(std::make_unique<platform::desktop::SpeechSynthesizer>()) {}

MemorySpeech::~MemorySpeech() = default;

CheckTask<std::vector<float>> MemorySpeech::render(std::string text, std::string language) {
    platform::desktop::SpeechUtterance utterance;
    utterance.text = std::move(text);
    utterance.voice = platform::desktop::SpeechSynthesizer::voice(language);
    if (!utterance.voice) throw CorvaneError::unavailable("no voice for " + language);
    utterance.rate = rate;
    // A named awaiter: GCC 12 destroys some temporaries of a co_await expression twice.
    RenderAwaiter rendering{*loop_, *synth_, std::move(utterance)};
    co_return co_await rendering;
}

}  // namespace corvane::checks
