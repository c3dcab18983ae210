/*
 * Synthesises one sine tone per slot at 16 kHz, measures once which mel band each tone peaks in,
 * and inverts that mapping to read slots back from a spectrogram. addBurst places a slot's tone
 * across whole encoder frames of frameSamples. bands() runs the toolkit's mel front end on each
 * slot's tone and caches the peak bands, and dominantSlots uses those bands to vote per encoder
 * frame. Bands are required to be at least two apart on first use, so no band can be claimed by
 * two slots.
 */
#include "tests/support/ToneSlots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

namespace sonavex::testsupport::toneslots {

namespace {
constexpr int kMels = 128;
constexpr double kSampleRate = 16000;
constexpr float kToneThreshold = -6.0f;
}  // namespace

// Slots 0 to 4 step linearly from 500 to 900 Hz; later slots grow geometrically from 1000 Hz by
// 1.12, e.g. slot 6 gives 1120 Hz and slot 23 about 7690 Hz.
double frequency(size_t slot) {
    if (slot < 5) return 500.0 + 100.0 * static_cast<double>(slot);
    return 1000.0 * std::pow(1.12, static_cast<double>(slot - 5));
}

// Phase starts at zero for sample 0, so every burst begins at a zero crossing.
std::vector<float> tone(double hz, int64_t count, float amplitude) {
    std::vector<float> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        out[static_cast<size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kSampleRate));
    }
    return out;
}

void addBurst(std::vector<float>& samples, size_t slot, int64_t startFrame, int64_t frames, float amplitude) {
    if (slot >= maxSlots) throw std::invalid_argument("tone slot out of range");
    // A burst of 4 frames is 4 × 1280 = 5120 samples.
    const auto wave = tone(frequency(slot), frames * frameSamples, amplitude);
    const auto start = static_cast<size_t>(startFrame * frameSamples);
    // Growth pads with zeros; the copy then overwrites, rather than mixes into, any samples
    // already in range.
    if (samples.size() < start + wave.size()) samples.resize(start + wave.size(), 0.0f);
    std::copy(wave.begin(), wave.end(), samples.begin() + static_cast<std::ptrdiff_t>(start));
}

const std::vector<int>& bands() {
    // Measured once on the first call; each slot's tone runs 4000 samples, and its middle frame is
    // used to keep clear of the edges. The mel output is band-major: band × numFrames + frame.
    static const std::vector<int> measured = [] {
        AudioMelSpectrogram mel({.nMels = kMels});
        std::vector<int> out;
        for (size_t slot = 0; slot < maxSlots; ++slot) {
            auto samples = tone(frequency(slot), 4000, 0.3f);
            auto result = mel.computeFlat(samples);
            const int frame = result.numFrames / 2;
            int best = 0;
            for (int band = 1; band < kMels; ++band) {
                if (result.mel[static_cast<size_t>(band * result.numFrames + frame)] >
                    result.mel[static_cast<size_t>(best * result.numFrames + frame)]) {
                    best = band;
                }
            }
            for (int other : out) {
                if (std::abs(other - best) < 2) throw std::logic_error("tone slots share a mel band");
            }
            out.push_back(best);
        }
        return out;
    }();
    return measured;
}

std::vector<int64_t> dominantSlots(const float* mel, int64_t bandStride, int64_t frameStride, int64_t validFrames,
                                   int64_t encoderFrames) {
    const auto& slotBands = bands();
    // Each slot claims its own band and both neighbours; a neighbour already claimed keeps its
    // earlier slot, but an exact band (d == 0) overwrites any claim.
    std::vector<int> slotOfBand(kMels, -1);
    for (size_t slot = 0; slot < slotBands.size(); ++slot) {
        for (int d = -1; d <= 1; ++d) {
            const int band = slotBands[slot] + d;
            if (band >= 0 && band < kMels && (d == 0 || slotOfBand[static_cast<size_t>(band)] < 0)) {
                slotOfBand[static_cast<size_t>(band)] = static_cast<int>(slot);
            }
        }
    }
    // A negative encoderFrames yields an empty result.
    std::vector<int64_t> out(static_cast<size_t>(std::max<int64_t>(encoderFrames, 0)), -1);
    for (int64_t t = 0; t < encoderFrames; ++t) {
        std::vector<int> counts(slotBands.size(), 0);
        // Encoder frame t covers mel frames 8t to 8t+7, clipped to validFrames.
        for (int64_t i = t * 8; i < std::min(validFrames, t * 8 + 8); ++i) {
            int best = 0;
            float bestValue = mel[i * frameStride];
            for (int band = 1; band < kMels; ++band) {
                const float v = mel[band * bandStride + i * frameStride];
                if (v > bestValue) {
                    bestValue = v;
                    best = band;
                }
            }
            const int slot = slotOfBand[static_cast<size_t>(best)];
            // A mel frame votes only when its loudest band exceeds kToneThreshold and maps to a
            // slot.
            if (bestValue > kToneThreshold && slot >= 0) ++counts[static_cast<size_t>(slot)];
        }
        for (size_t slot = 0; slot < counts.size(); ++slot) {
            // With 8 mel frames two slots can both reach 4 votes; the higher slot index then wins
            // because it is assigned last.
            if (counts[slot] >= 4) out[static_cast<size_t>(t)] = static_cast<int64_t>(slot);
        }
    }
    return out;
}

}  // namespace sonavex::testsupport::toneslots
