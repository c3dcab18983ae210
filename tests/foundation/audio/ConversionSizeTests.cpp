// A conversion whose output could not sensibly be held (a file declaring 1 Hz asks for 16,000 output samples per
// input sample) is refused with the converter's buffer error before anything that size is allocated.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"

using namespace sonavex;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;

namespace {
template <class F>
void expectBufferError(F&& convert, const char* what) {
    try {
        convert();
        ADD_FAILURE() << what << ": converted";
    } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateBuffer) << what;
        EXPECT_EQ(e.description(), "Failed to create conversion buffer") << what;
    }
}
}  // namespace

TEST(ConversionSize, OutputsTooLargeToHoldAreRefusedBeforeAllocating) {
    // 200,000 frames at 1 Hz: 3.2e9 samples at 16 kHz (12.8 GB).
    const std::vector<float> samples(200'000, 0.25f);
    AudioConverter converter;

    platform::fs::TemporaryDirectory dir;
    const auto wav = dir.path() / "one-hertz.wav";
    platform::fs::writeFile(wav, [&] {
        const auto bytes = AudioWAV::data(samples, 1.0, false);
        return std::string(bytes.begin(), bytes.end());
    }());
    expectBufferError([&] { converter.resampleAudioFile(wav); }, "file");
    expectBufferError([&] { converter.resample(samples, 1.0); }, "samples");

    // Three channels take the manual mixing path, which sizes its output the same way.
    auto buffer = AudioPcmBuffer::make(*AudioFormat::standard(1.0, 3), 200'000);
    buffer->setFrameLength(200'000);
    expectBufferError([&] { converter.resampleBuffer(*buffer); }, "three channels");

    // An ordinary rate change of the same samples is untouched.
    EXPECT_EQ(converter.resample(samples, 8000.0).size(), 400'000u);
}
