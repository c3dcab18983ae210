/*
 * Builds kissfft configurations for one transform length and runs complex transforms on split real
 * and imaginary arrays, plus a faster path for real input. A DftSetup owns a State that holds a
 * full-length configuration, a half-length forward configuration and twiddle tables for the real
 * path. The constructor builds all of them, and afterwards they are only read. Each call copies
 * its data into thread-local interleaved scratch, so calls running at once on one set-up share no
 * writable buffer.
 */
#include "Platform/dsp/Dft.hpp"

#include <kiss_fft.h>

#include <cmath>
#include <new>
#include <vector>

namespace platform::dsp {

namespace {

// Owns one kissfft configuration and frees it on destruction; copying is deleted so a
// configuration is never freed twice.
struct KissConfig {
    kiss_fft_cfg cfg = nullptr;
    KissConfig() = default;
    KissConfig(int length, bool inverse) : cfg(kiss_fft_alloc(length, inverse ? 1 : 0, nullptr, nullptr)) {
        if (!cfg) throw std::bad_alloc();
    }
    KissConfig(const KissConfig&) = delete;
    KissConfig& operator=(const KissConfig&) = delete;
    ~KissConfig() {
        if (cfg) kiss_fft_free(cfg);
    }
};

// Per-thread interleaved scratch, so that one set-up serves several threads at once.
struct Scratch {
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;
    void reserve(std::size_t n) {
        if (in.size() < n) in.resize(n);
        if (out.size() < n) out.resize(n);
    }
};
thread_local Scratch scratch;

}  // namespace

struct DftSetup::State {
    KissConfig full;
    // Real forward path: a complex transform of half the length plus the split twiddles e^(−2πik/N).
    std::unique_ptr<KissConfig> half;
    std::vector<float> twiddleRe;
    std::vector<float> twiddleIm;
};

// Strips the factors of two, then checks the odd factor that remains. Example: 240 = 2^4 × 15
// passes, while 400 = 2^4 × 25 fails on the 25.
bool DftSetup::isSupportedLength(std::size_t length) noexcept {
    // Besides rejecting short lengths, this keeps zero out of the loop below, where 0 % 2 == 0
    // would never let it end.
    if (length < 8) return false;
    std::size_t twos = 0;
    while (length % 2 == 0) {
        length /= 2;
        ++twos;
    }
    return twos >= 3 && (length == 1 || length == 3 || length == 5 || length == 15);
}

std::unique_ptr<DftSetup> DftSetup::create(std::size_t length, DftDirection direction) {
    // The upper bound keeps the length within int, the type the constructor converts it to for
    // kissfft.
    if (!isSupportedLength(length) || length > (std::size_t{1} << 30)) return nullptr;
    return std::unique_ptr<DftSetup>(new DftSetup(length, direction));
}

DftSetup::DftSetup(std::size_t length, DftDirection direction)
    : length_(length), direction_(direction), state_(std::make_unique<State>()) {
    const int n = static_cast<int>(length);
    state_->full.cfg = kiss_fft_alloc(n, direction == DftDirection::inverse ? 1 : 0, nullptr, nullptr);
    if (!state_->full.cfg) throw std::bad_alloc();
    {
        // The half-length configuration is forward in both directions, because executeReal gets
        // the inverse result from the forward one by conjugation.
        state_->half = std::make_unique<KissConfig>(n / 2, false);
        const std::size_t bins = length / 2 + 1;
        state_->twiddleRe.resize(bins);
        state_->twiddleIm.resize(bins);
        for (std::size_t k = 0; k < bins; ++k) {
            // Angles are computed in double, and only the cosine and sine are rounded to float.
            // For N = 8 and k = 2 the angle is −π/2, so W^2 = (0, −1).
            const double angle = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(length);
            state_->twiddleRe[k] = static_cast<float>(std::cos(angle));
            state_->twiddleIm[k] = static_cast<float>(std::sin(angle));
        }
    }
}

DftSetup::~DftSetup() = default;

void DftSetup::execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const {
    const std::size_t n = length_;
    // reserve only grows the buffers, so once a thread has run this size no further allocation
    // happens. Copying into scratch before transforming is what lets the outputs alias the inputs.
    scratch.reserve(n);
    kiss_fft_cpx* in = scratch.in.data();
    kiss_fft_cpx* out = scratch.out.data();
    for (std::size_t i = 0; i < n; ++i) {
        in[i].r = realIn[i];
        in[i].i = imagIn[i];
    }
    kiss_fft(state_->full.cfg, in, out);
    for (std::size_t i = 0; i < n; ++i) {
        realOut[i] = out[i].r;
        imagOut[i] = out[i].i;
    }
}

void DftSetup::executeReal(const float* realIn, float* realOut, float* imagOut) const {
    const std::size_t half = length_ / 2;
    scratch.reserve(half);
    kiss_fft_cpx* packed = scratch.in.data();
    kiss_fft_cpx* z = scratch.out.data();
    // Even samples as the real part, odd samples as the imaginary part of a half-length signal.
    for (std::size_t m = 0; m < half; ++m) {
        packed[m].r = realIn[2 * m];
        packed[m].i = realIn[2 * m + 1];
    }
    kiss_fft(state_->half->cfg, packed, z);
    const float* wr = state_->twiddleRe.data();
    const float* wi = state_->twiddleIm.data();
    // X[k] = E[k] + W^k O[k], with E[k] = (Z[k] + conj Z[h−k]) / 2 and O[k] = (Z[k] − conj Z[h−k]) / 2i.
    for (std::size_t k = 0; k <= half; ++k) {
        // The half-length spectrum repeats every h bins, so Z[h] is read as Z[0], and for k = 0
        // the mirror Z[h − 0] is Z[0] too. Example for N = 8 and k = 4: a = b = Z[0], both parts
        // come out real, W^4 = −1, and X[4] is the sum of the even samples minus the sum of the
        // odd ones.
        const kiss_fft_cpx a = z[k == half ? 0 : k];
        const kiss_fft_cpx b = z[k == 0 ? 0 : half - k];
        const float evenRe = 0.5f * (a.r + b.r);
        const float evenIm = 0.5f * (a.i - b.i);
        const float oddRe = 0.5f * (a.i + b.i);
        const float oddIm = -0.5f * (a.r - b.r);
        const float rotRe = wr[k] * oddRe - wi[k] * oddIm;
        const float rotIm = wr[k] * oddIm + wi[k] * oddRe;
        realOut[k] = evenRe + rotRe;
        // For real input, the inverse-sign transform is the complex conjugate of the forward one,
        // so only the imaginary part changes sign.
        imagOut[k] = direction_ == DftDirection::forward ? evenIm + rotIm : -(evenIm + rotIm);
    }
}

}  // namespace platform::dsp
