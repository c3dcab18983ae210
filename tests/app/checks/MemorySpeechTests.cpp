// Speech to buffers and the in-memory renderer: espeak-ng's voices by language code and real renders, and the
// renderer's handling of scripted buffer streams (end marker first, non-PCM buffers, the 60 s bound, a failed
// conversion), run on the check loop as the checks run it.
#include <gtest/gtest.h>

#include <thread>

#include "CorvaneRecorder/checks/CheckTask.hpp"
#include "CorvaneRecorder/checks/MemorySpeech.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/desktop/SpeechSynthesizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/synthetic/SyntheticMeeting.hpp"

namespace corvane::checks {
namespace {

using platform::desktop::SpeechBuffer;
using platform::desktop::SpeechSynthesizer;
using sonavex::testing::expectError;
using testsupport::floatBuffer;

// Renders on a check loop of this thread and returns the samples or rethrows the render's error.
std::vector<float> renderOnLoop(const std::string& text, const std::string& language) {
    auto loop = std::make_shared<CheckLoop>();
    std::vector<float> samples;
    std::exception_ptr error;
    MemorySpeech speech(loop);
    auto task = [&]() -> CheckTask<void> { samples = co_await speech.render(text, language); };
    startCheck(task(), [&](std::exception_ptr e) {
        error = e;
        loop->stop(0);
    });
    loop->run();
    if (error) std::rethrow_exception(error);
    return samples;
}

// Installs a backend for the test's lifetime.
struct InstalledBackend {
    explicit InstalledBackend(std::shared_ptr<platform::desktop::SpeechBackend> backend) {
        SpeechSynthesizer::installBackend(std::move(backend));
    }
    ~InstalledBackend() { SpeechSynthesizer::installBackend(nullptr); }
};

TEST(SpeechSynthesizer, EspeakFindsVoicesByLanguageCode) {
    struct Case {
        const char* code;
        std::optional<std::string> identifier;
    };
    for (const Case& c : {Case{"en-GB", "en-gb"}, Case{"de-DE", "de"}, Case{"DE", "de"}, Case{"zz-ZZ", std::nullopt},
                          Case{"", std::nullopt}}) {
        const auto voice = SpeechSynthesizer::voice(c.code);
        ASSERT_EQ(voice.has_value(), c.identifier.has_value()) << c.code;
        if (voice) {
            EXPECT_EQ(voice->identifier, *c.identifier) << c.code;
            EXPECT_EQ(voice->language, c.code);
        }
    }
}

TEST(MemorySpeech, EspeakRendersBothLanguagesIntoBoundedSpeech) {
    const std::string texts[] = {"We agreed to test the microphone on Friday. Anna will prepare the report.",
                                 "Wir testen das Mikrofon am Freitag. Jonas schreibt den Bericht."};
    const char* languages[] = {"en-GB", "de-DE"};
    for (int i = 0; i < 2; ++i) {
        const auto samples = renderOnLoop(texts[i], languages[i]);
        EXPECT_GT(samples.size(), 16000u) << languages[i];
        EXPECT_LE(samples.size(), MemorySpeech::maximumSamples) << languages[i];
        float peak = 0;
        for (const float v : samples) peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.01f) << languages[i];
    }
}

TEST(MemorySpeech, EspeakRefusesMissingVoicesAndOverlongSpeech) {
    expectError<CorvaneError>([] { renderOnLoop("Hello.", "zz-ZZ"); }, CorvaneError::Kind::unavailable);
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "The budget is still an open question for the whole team this year. ";
    expectError<CorvaneError>([&] { renderOnLoop(longText, "en-GB"); }, CorvaneError::Kind::invalidAudio);
}

TEST(MemorySpeech, ScriptedStreams) {
    auto backend = std::make_shared<testsupport::ScriptedSpeechBackend>();
    backend->voices["en-GB"] = {"scripted-en", "en-GB"};
    InstalledBackend installed(backend);
    const std::vector<float> ramp{0.1f, 0.2f, 0.3f};

    // The end marker first: nothing was said, and later buffers change nothing.
    backend->buffers["scripted-en"] = {floatBuffer({}), floatBuffer(ramp)};
    EXPECT_TRUE(renderOnLoop("text", "en-GB").empty());

    // A buffer that is not PCM is skipped; the render goes on to the end marker.
    backend->buffers["scripted-en"] = {floatBuffer(ramp), SpeechBuffer{}, floatBuffer(ramp), floatBuffer({})};
    EXPECT_EQ(renderOnLoop("text", "en-GB"), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f}));

    // Two renders in a row are independent.
    EXPECT_EQ(renderOnLoop("again", "en-GB").size(), 6u);

    // Other formats are converted to 16 kHz mono.
    backend->buffers["scripted-en"] = {floatBuffer(std::vector<float>(32000, 0.25f), 32000), floatBuffer({})};
    const auto converted = renderOnLoop("text", "en-GB");
    EXPECT_NEAR(static_cast<double>(converted.size()), 16000.0, 64.0);

    // Exactly 60 s is accepted; one sample more is not, and what follows is ignored.
    backend->buffers["scripted-en"] = {floatBuffer(std::vector<float>(MemorySpeech::maximumSamples, 0.1f)),
                                       floatBuffer({})};
    EXPECT_EQ(renderOnLoop("text", "en-GB").size(), MemorySpeech::maximumSamples);
    backend->buffers["scripted-en"] = {floatBuffer(std::vector<float>(MemorySpeech::maximumSamples, 0.1f)),
                                       floatBuffer({0.1f}), floatBuffer(ramp), floatBuffer({})};
    expectError<CorvaneError>([] { renderOnLoop("text", "en-GB"); }, CorvaneError::Kind::invalidAudio);

    // No voice: refused before the synthesizer is asked for anything.
    const auto writtenBefore = backend->written().size();
    expectError<CorvaneError>([] { renderOnLoop("text", "de-DE"); }, CorvaneError::Kind::unavailable);
    EXPECT_EQ(backend->written().size(), writtenBefore);
    EXPECT_FLOAT_EQ(backend->written().back().rate, 0.44f);
}

}  // namespace
}  // namespace corvane::checks
