/*
 * Four independent numeric helpers. A vector is scaled to unit length. Log-sum-exp is computed
 * with a max shift so it does not overflow. A precomputed half-pixel-centre linear resampling plan
 * is applied to many inputs. An edit distance is measured over grapheme clusters compared in NFD
 * form. The resampling constructor stores the index and weight tables once, and interpolate only
 * reads them.
 */
#include "Sonavex/foundation/NumericUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace VDSPOperations {

std::vector<float> l2Normalize(const std::vector<float>& x) {
    if (x.empty()) return x;
    float dot = 0;
    for (float v : x) dot += v * v;
    float norm = std::sqrt(dot);
    // The floor of 1e-12 avoids a division by zero for an all-zero vector: the scale becomes 1e12,
    // and every element still multiplies to zero.
    float scale = 1.0f / std::max(norm, 1e-12f);
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale;
    return out;
}

float logSumExp(const std::vector<float>& x) {
    if (x.empty()) return -std::numeric_limits<float>::infinity();
    float m = x[0];
    for (float v : x)
        if (v > m) m = v;
    float sum = 0;
    // Shifting by the maximum keeps each exponential at or below 1, and the maximum's own term
    // adds exp(0) = 1, so the sum is at least 1 and the log is finite. For {1000, 1000}: m = 1000,
    // sum = 2, result 1000 + ln 2.
    for (float v : x) sum += std::exp(v - m);
    return m + std::log(sum);
}

}  // namespace VDSPOperations

namespace WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int inputLength, int outputLength) {
    if (inputLength < 1 || outputLength < 1)
        throw std::invalid_argument("Interpolation lengths must be at least 1");
    const float L = static_cast<float>(inputLength);
    const float scale = static_cast<float>(outputLength) / L;
    outputLength_ = outputLength;
    const auto n = static_cast<size_t>(outputLength);
    left_.reserve(n);
    right_.reserve(n);
    leftWeight_.reserve(n);
    rightWeight_.reserve(n);
    for (int i = 0; i < outputLength; ++i) {
        // Output centre i + 0.5 is mapped back to input coordinates. For input 4 and output 2,
        // scale is 0.5, so i = 0 gives src 0.5 (indices 0 and 1, weights 0.5 and 0.5) and i = 1
        // gives 2.5 (indices 2 and 3).
        float src = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        // When upsampling, the edge outputs fall outside the input. For input 2 and output 4, i =
        // 0 gives -0.25, clamped to 0; i = 3 gives 1.25, clamped to 1, so left = right = 1 and
        // frac = 0.
        if (src > L - 1) src = L - 1;
        if (src <= 0) src = 0;
        int left = static_cast<int>(std::floor(src));
        int right = std::min(left + 1, inputLength - 1);
        float frac = src - static_cast<float>(left);
        left_.push_back(left);
        right_.push_back(right);
        leftWeight_.push_back(1 - frac);
        rightWeight_.push_back(frac);
        // This is the highest input index any output reads, which interpolate checks against the
        // input's length.
        maxRight_ = std::max(maxRight_, right);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& x) const {
    if (x.empty()) return {};
    // Longer inputs are accepted, and elements past maxRight_ are simply never read.
    if (static_cast<int>(x.size()) <= maxRight_)
        throw std::invalid_argument("Interpolation input is shorter than the plan's input length");
    std::vector<float> out(static_cast<size_t>(outputLength_));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = x[static_cast<size_t>(left_[i])] * leftWeight_[i] + x[static_cast<size_t>(right_[i])] * rightWeight_[i];
    }
    return out;
}

}  // namespace WeightInterpolation

namespace StringUtils {

namespace {
// A character compared by canonical equivalence: its NFD form.
struct Character {
    std::string canonical;
    bool operator==(const Character& o) const { return canonical == o.canonical; }
};
std::vector<Character> characters(std::string_view s) {
    std::vector<Character> out;
    // Splitting into graphemes lets a base letter with combining marks count as one edit unit. NFD
    // makes precomposed and decomposed spellings compare equal.
    for (auto& g : platform::text::graphemes(s)) out.push_back({platform::text::nfd(g)});
    return out;
}
}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(characters(a), characters(b));
}

}  // namespace StringUtils

}  // namespace sonavex
