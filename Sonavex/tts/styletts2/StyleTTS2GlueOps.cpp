/*
 * Numeric glue of the StyleTTS2 chain. roundDurations turns duration logits into frame counts,
 * buildAlignmentMatrix makes a one-hot token-to-frame matrix from them, and matmulAligned
 * multiplies features by it to expand each token over its frames. The file also holds the
 * transpose and the one-frame shift, the style blend, seeded Gaussian noise and the Karras sigma
 * schedule. Bad caller sizes throw std::invalid_argument through require, while problems with
 * model outputs throw StyleTTS2Error.
 */
#include "Sonavex/tts/styletts2/StyleTTS2GlueOps.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/dsp/Blas.hpp"
#include "Platform/dsp/Vector.hpp"
#include "Sonavex/foundation/SplitMix64.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonavex {

namespace {

void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(what);
}

}  // namespace

// A token's duration is the sum over its C bins of sigmoid(logit); four bins of logit 0 give 4 ×
// 0.5 = 2 frames. Only the rank is checked, and batch index 0 is the only one read.
std::vector<int> StyleTTS2GlueOps::roundDurations(const platform::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", platform::formatShape(shape));
    }
    const int64_t tokens = shape[1], bins = shape[2];
    std::vector<int> durations(static_cast<size_t>(tokens), 0);
    for (int64_t t = 0; t < tokens; ++t) {
        float sum = 0.0f;
        for (int64_t c = 0; c < bins; ++c) {
            const float x = static_cast<float>(logits.get({0, t, c}));
            // This is the sigmoid. A very negative x makes exp overflow to infinity, so the term
            // becomes 0 rather than NaN.
            sum += 1.0f / (std::exp(-x) + 1.0f);
        }
        // The sum lies in [0, C] unless a logit was NaN; converting NaN to an integer is undefined.
        if (std::isnan(sum)) throw StyleTTS2Error::inferenceFailed("duration_logits", "duration is not a number");
        const float rounded = std::round(sum);
        // Clamps before the cast so that a sum above INT_MAX (possible only with a huge bin count)
        // cannot overflow the conversion.
        const int value = rounded > static_cast<float>(std::numeric_limits<int>::max())
                              ? std::numeric_limits<int>::max()
                              : static_cast<int>(rounded);
        // Floors each duration at 1 so that every token owns at least one frame; a sum of 0.3
        // rounds to 0 and becomes 1.
        durations[static_cast<size_t>(t)] = value < 1 ? 1 : value;
    }
    return durations;
}

// Row i holds ones in columns [start, start + d_i). For durations {2, 1}, total is 3 and the rows
// are [1,1,0] and [0,0,1]. A zero duration leaves an all-zero row, and empty input gives an empty
// matrix with totalFrames 0.
StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(const std::vector<int>& durations) {
    int64_t total = 0;
    for (int d : durations) {
        require(d >= 0, "negative duration");
        total += d;
    }
    Alignment out;
    out.totalFrames = total;
    out.matrix.assign(durations.size() * static_cast<size_t>(total), 0.0f);
    int64_t start = 0;
    for (size_t i = 0; i < durations.size(); ++i) {
        float* row = out.matrix.data() + i * static_cast<size_t>(total);
        for (int64_t f = start; f < start + durations[i]; ++f) row[f] = 1.0f;
        start += durations[i];
    }
    return out;
}

// Because each alignment column has a single 1, output column f is a copy of the feature column of
// the token that owns frame f.
std::vector<float> StyleTTS2GlueOps::matmulAligned(const std::vector<float>& features, int channels, int realN,
                                                   const std::vector<float>& alignment, int totalFrames) {
    require(channels >= 0 && realN >= 0 && totalFrames >= 0, "negative dimension");
    require(features.size() == static_cast<size_t>(channels) * static_cast<size_t>(realN), "features size");
    require(alignment.size() == static_cast<size_t>(realN) * static_cast<size_t>(totalFrames), "alignment size");
    std::vector<float> out(static_cast<size_t>(channels) * static_cast<size_t>(totalFrames), 0.0f);
    // Skips sgemm when a dimension is zero; the output then stays all zeros, which is also the
    // correct product when realN is 0.
    if (out.empty() || realN == 0) return out;
    namespace blas = platform::dsp::blas;
    // The operands are row-major with lda = realN and ldb = ldc = totalFrames. Beta 0 overwrites
    // out instead of accumulating into it.
    blas::sgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, channels, totalFrames, realN,
                1.0f, features.data(), realN, alignment.data(), totalFrames, 0.0f, out.data(), totalFrames);
    return out;
}

// Turns a rows × cols matrix into cols × rows after checking that the flat size matches.
std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& input, int rows, int cols) {
    require(rows >= 0 && cols >= 0 && input.size() == static_cast<size_t>(rows) * static_cast<size_t>(cols),
            "matrix size");
    std::vector<float> out(input.size(), 0.0f);
    if (!out.empty()) platform::dsp::transpose(input.data(), static_cast<size_t>(rows), static_cast<size_t>(cols),
                                               out.data());
    return out;
}

// Within each channel row, out[t] = src[t-1] and out[0] = src[0]; for example [a, b, c] becomes
// [a, a, b].
std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& input, int channels, int frames) {
    require(channels >= 0 && frames >= 0 &&
                input.size() == static_cast<size_t>(channels) * static_cast<size_t>(frames),
            "matrix size");
    std::vector<float> out(input.size(), 0.0f);
    for (size_t ch = 0; ch < static_cast<size_t>(channels); ++ch) {
        const float* src = input.data() + ch * static_cast<size_t>(frames);
        float* dst = out.data() + ch * static_cast<size_t>(frames);
        // With zero frames there is nothing to copy, and src[0] would be out of range.
        if (frames == 0) continue;
        dst[0] = src[0];
        for (int t = 1; t < frames; ++t) dst[t] = src[t - 1];
    }
    return out;
}

// The first 128 values mix by alpha into ref128 and the last 128 mix by beta into s128. With alpha
// 0.3, each ref value is 0.3·pred + 0.7·ref, and alpha 1 takes the predicted style alone. The
// weights are not range-checked here.
StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(const std::vector<float>& sPred256,
                                                            const std::vector<float>& refS256, float alpha,
                                                            float beta) {
    constexpr size_t split = StyleTTS2Constants::refSplit;
    if (sPred256.size() != StyleTTS2Constants::styleDim || refS256.size() != StyleTTS2Constants::styleDim) {
        throw StyleTTS2Error::invalidTensorShape("style", "[256]",
                                                 "[" + std::to_string(sPred256.size()) + "], [" +
                                                     std::to_string(refS256.size()) + "]");
    }
    BlendedStyle out{std::vector<float>(split, 0.0f), std::vector<float>(split, 0.0f)};
    for (size_t i = 0; i < split; ++i) {
        out.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
        out.s128[i] = beta * sPred256[split + i] + (1.0f - beta) * refS256[split + i];
    }
    return out;
}

float StyleTTS2NoiseSource::nextGaussian() {
    // A first draw of 0 is raised to the smallest normal double; a second draw of 0 needs no floor (cos(0) = 1).
    SplitMix64 generator(state);
    const double value = generator.nextGaussian(std::numeric_limits<double>::min());
    // Writing the state back makes the next call continue the sequence, so one seed always
    // reproduces the same noise.
    state = generator.state;
    return static_cast<float>(value);
}

// Fills the array with count draws in order; a count of 0 gives an empty vector.
std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int64_t count) {
    require(count >= 0, "negative count");
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    for (auto& value : out) value = nextGaussian();
    return out;
}

// Interpolates linearly in sigma^(1/rho) space from sigmaMax to sigmaMin and raises back to the
// power rho. The final slot keeps its initial 0. With 2 steps the result is [sigmaMax, sigmaMin,
// 0].
std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int64_t numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    if (numSteps <= 0) return {0.0};
    std::vector<double> out(static_cast<size_t>(numSteps) + 1, 0.0);
    // A single step would divide by numSteps − 1 = 0, so this case is handled directly.
    if (numSteps == 1) {
        out[0] = sigmaMax;
        return out;
    }
    const double a = std::pow(sigmaMax, 1.0 / rho), b = std::pow(sigmaMin, 1.0 / rho);
    for (int64_t i = 0; i < numSteps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        // t = 0 gives a^rho = sigmaMax and t = 1 gives b^rho = sigmaMin, up to rounding.
        out[static_cast<size_t>(i)] = std::pow(a + t * (b - a), rho);
    }
    return out;
}

}  // namespace sonavex
