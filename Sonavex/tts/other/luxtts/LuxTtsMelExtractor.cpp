#include "Sonavex/tts/other/luxtts/LuxTtsMelExtractor.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/dsp/Dft.hpp"
#include "Platform/dsp/Vector.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"

namespace sonavex::luxtts {

namespace dsp = platform::dsp;

namespace {

struct Tables {
    std::vector<float> window;
    std::vector<float> bank;
};

const Tables& sharedTables() {
    static const Tables tables = [] {
        Tables t;
        t.window.resize(LuxTtsMelExtractor::nFFT);
        for (int i = 0; i < LuxTtsMelExtractor::nFFT; ++i)
            t.window[static_cast<size_t>(i)] =
                0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(LuxTtsMelExtractor::nFFT)));

        // HTK mel scale, computed in double and stored as float.
        const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
        const double top = mel(LuxTtsMelExtractor::sampleRate / 2.0);
        constexpr int edges = LuxTtsMelExtractor::nMels + 2;
        std::vector<double> edge(edges);
        for (int i = 0; i < edges; ++i)
            edge[static_cast<size_t>(i)] = 700.0 * (std::pow(10.0, (top * i / (edges - 1) + 0.0) / 2595.0) - 1.0);
        constexpr int bins = LuxTtsMelExtractor::bins;
        t.bank.assign(static_cast<size_t>(LuxTtsMelExtractor::nMels) * bins, 0.0f);
        for (int m = 0; m < LuxTtsMelExtractor::nMels; ++m) {
            const double lo = edge[static_cast<size_t>(m)], mid = edge[static_cast<size_t>(m) + 1],
                         hi = edge[static_cast<size_t>(m) + 2];
            for (int k = 0; k < bins; ++k) {
                const double f = (LuxTtsMelExtractor::sampleRate / 2.0) * k / (bins - 1);
                const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
                t.bank[static_cast<size_t>(m) * bins + static_cast<size_t>(k)] = static_cast<float>(w);
            }
        }
        return t;
    }();
    return tables;
}

}  // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor() : fftSetup_(dsp::DftSetup::create(nFFT, dsp::DftDirection::forward)) {
    (void)sharedTables();
}

LuxTtsMelExtractor::~LuxTtsMelExtractor() = default;

const std::vector<float>& LuxTtsMelExtractor::hannWindow() { return sharedTables().window; }
const std::vector<float>& LuxTtsMelExtractor::melFilterbankFlat() { return sharedTables().bank; }

size_t LuxTtsMelExtractor::frameCount(size_t sampleCount) { return (sampleCount + hop / 2) / hop; }

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) const {
    const size_t n = audio.size();
    if (n == 0 || n < static_cast<size_t>(hop / 2) || !fftSetup_) return {};
    constexpr size_t pad = nFFT / 2;
    // Reflect padding without repeating the edge samples; the clamps matter only for very short recordings.
    std::vector<float> padded(n + 2 * pad);
    std::copy(audio.begin(), audio.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
    for (size_t k = 0; k < pad; ++k) {
        padded[k] = audio[std::min(pad - k, n - 1)];
        const size_t back = n >= 2 + k ? n - 2 - k : 0;
        padded[pad + n + k] = audio[back];
    }

    const Tables& tables = sharedTables();
    const size_t frames = frameCount(n);
    std::vector<std::vector<float>> out(frames, std::vector<float>(static_cast<size_t>(nMels)));
    std::vector<float> windowed(nFFT), re(bins), im(bins), magnitude(bins);
    for (size_t t = 0; t < frames; ++t) {
        dsp::multiply(padded.data() + t * hop, tables.window.data(), windowed.data(), static_cast<size_t>(nFFT));
        fftSetup_->executeReal(windowed.data(), re.data(), im.data());
        dsp::square(re.data(), re.data(), bins);
        dsp::multiplyAdd(im.data(), im.data(), re.data(), magnitude.data(), bins);
        dsp::squareRoot(magnitude.data(), magnitude.data(), bins);
        // Band energies: the 100 × 513 bank times the magnitude column.
        dsp::matrixMultiply(tables.bank.data(), magnitude.data(), out[t].data(), static_cast<size_t>(nMels), size_t{1},
                            static_cast<size_t>(bins));
        dsp::thresholdBelow(out[t].data(), LuxTtsConstants::logMelFloor, out[t].data(), static_cast<size_t>(nMels));
        dsp::naturalLog(out[t].data(), out[t].data(), static_cast<size_t>(nMels));
    }
    return out;
}

}  // namespace sonavex::luxtts
