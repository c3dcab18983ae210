/*
 * Turns a 24 kHz recording into per-frame natural-log mel magnitudes. The window and filter bank
 * are built once per process and shared by every extractor, while each extractor owns its own
 * forward DFT setup. extract() reflect-pads the audio and steps through it one hop at a time. Each
 * frame is windowed and transformed, its magnitude spectrum is projected onto the bank, and each
 * band is floored before the log.
 */
#include "Sonavex/tts/other/luxtts/LuxTtsMelExtractor.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/dsp/Dft.hpp"
#include "Platform/dsp/FrameSpectrum.hpp"
#include "Platform/dsp/MelFilterbank.hpp"
#include "Platform/dsp/Vector.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"

namespace sonavex::luxtts {

namespace dsp = platform::dsp;

namespace {

// Read-only tables shared by every extractor: window holds nFFT values and bank holds nMels rows
// of bins values each.
struct Tables {
    std::vector<float> window;
    std::vector<float> bank;
};

const Tables& sharedTables() {
    // A function-local static is initialised exactly once, and C++ makes that initialisation
    // thread-safe, so concurrent first calls never build the tables twice.
    static const Tables tables = [] {
        Tables t;
        t.window = dsp::hannWindow(LuxTtsMelExtractor::nFFT, /*periodic=*/true);
        dsp::MelFilterbankOptions bankOptions;
        bankOptions.sampleRate = LuxTtsMelExtractor::sampleRate;
        bankOptions.nFFT = LuxTtsMelExtractor::nFFT;
        bankOptions.nMels = LuxTtsMelExtractor::nMels;
        bankOptions.fMin = 0.0;
        bankOptions.fMax = LuxTtsMelExtractor::sampleRate / 2.0;
        bankOptions.scale = dsp::MelScale::htk;
        t.bank = dsp::melFilterbank(bankOptions);
        return t;
    }();
    return tables;
}

}  // namespace

// Touching the tables here builds them at construction time, so the first extract() does not pay
// for them.
LuxTtsMelExtractor::LuxTtsMelExtractor() : fftSetup_(dsp::DftSetup::create(nFFT, dsp::DftDirection::forward)) {
    (void)sharedTables();
}

LuxTtsMelExtractor::~LuxTtsMelExtractor() = default;

const std::vector<float>& LuxTtsMelExtractor::hannWindow() { return sharedTables().window; }
const std::vector<float>& LuxTtsMelExtractor::melFilterbankFlat() { return sharedTables().bank; }

// Example: 24000 samples give (24000 + 128) / 256 = 94 frames; 127 samples give 0.
size_t LuxTtsMelExtractor::frameCount(size_t sampleCount) { return (sampleCount + hop / 2) / hop; }

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) const {
    const size_t n = audio.size();
    // A null DFT setup yields no frames instead of an error, the same as audio too short for one
    // frame.
    if (n == 0 || n < static_cast<size_t>(hop / 2) || !fftSetup_) return {};
    // Reflect padding without repeating the edge samples; the clamps matter only for very short recordings.
    const std::vector<float> padded = dsp::reflectPad(audio, nFFT / 2);

    const Tables& tables = sharedTables();
    const size_t frames = frameCount(n);
    std::vector<std::vector<float>> out(frames, std::vector<float>(static_cast<size_t>(nMels)));
    dsp::FrameSpectrum frameSpectrum(fftSetup_.get(), nFFT);
    std::vector<float> magnitude(bins);
    for (size_t t = 0; t < frames; ++t) {
        // Frame t reads nFFT samples starting at t·hop in the padded buffer. frameCount keeps
        // (frames − 1)·256 at or below n − 128, so the last read ends by n + 896 and stays inside
        // the padded samples.
        frameSpectrum.transform(padded.data() + t * hop, nFFT, tables.window);
        frameSpectrum.magnitude(magnitude.data());
        // Band energies: the 100 × 513 bank times the magnitude column.
        dsp::matrixMultiply(tables.bank.data(), magnitude.data(), out[t].data(), static_cast<size_t>(nMels), size_t{1},
                            static_cast<size_t>(bins));
        // Flooring before the log keeps a zero band finite instead of producing −infinity.
        dsp::thresholdBelow(out[t].data(), LuxTtsConstants::logMelFloor, out[t].data(), static_cast<size_t>(nMels));
        dsp::naturalLog(out[t].data(), out[t].data(), static_cast<size_t>(nMels));
    }
    return out;
}

}  // namespace sonavex::luxtts
