#pragma once
// Tone-slot audio for synthetic recognizers: every designed token has its own tone (a "slot"), spoken as a burst
// that starts on an encoder frame boundary (80 ms, 1280 samples) and lasts whole frames. A kernel that sees the
// toolkit's 128-band log-mel front end finds, per encoder frame of 8 mel frames, the slot whose tone dominates, so
// designed audio decodes to known tokens at known frames.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavex::testsupport::toneslots {

// The most slots whose tones stay apart in the mel bands (every slot below 8 kHz).
inline constexpr size_t maxSlots = 24;
inline constexpr int64_t frameSamples = 1280;

double frequency(size_t slot);
std::vector<float> tone(double frequency, int64_t count, float amplitude);
// Writes a slot's burst of `frames` encoder frames from `startFrame` into `samples` (grown as needed).
void addBurst(std::vector<float>& samples, size_t slot, int64_t startFrame, int64_t frames, float amplitude);
// The mel band where each slot's tone peaks (128 bands, hop 160, window 400, 512-point DFT), measured once.
const std::vector<int>& bands();

// Per encoder frame t (mel frames t × 8 ... t × 8 + 7 among the first `validFrames`): the slot whose tone is the
// loudest band in at least 4 of them, or -1. `mel` is addressed as mel[band × bandStride + frame × frameStride].
std::vector<int64_t> dominantSlots(const float* mel, int64_t bandStride, int64_t frameStride, int64_t validFrames,
                                   int64_t encoderFrames);

}  // namespace sonavex::testsupport::toneslots
