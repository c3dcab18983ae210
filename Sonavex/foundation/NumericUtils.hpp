#pragma once
// Small stateless numeric operations shared by several engines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonavex {

namespace VDSPOperations {
// Scales to unit length; an empty list is returned unchanged, an all-zero list stays zero.
std::vector<float> l2Normalize(const std::vector<float>& x);
// log(sum(exp(x))) without overflow; -infinity for an empty list.
float logSumExp(const std::vector<float>& x);
}  // namespace VDSPOperations

namespace WeightInterpolation {
// A half-pixel-centre linear resampling plan from inputLength to outputLength, applied to any number of inputs.
class InterpolationCoefficients {
public:
    // Both lengths must be at least 1; otherwise std::invalid_argument.
    InterpolationCoefficients(int inputLength, int outputLength);
    // Input must have more elements than maxRightIndex(); otherwise std::invalid_argument. Empty input -> empty.
    std::vector<float> interpolate(const std::vector<float>& x) const;

    const std::vector<int>& leftIndices() const { return left_; }
    const std::vector<int>& rightIndices() const { return right_; }
    const std::vector<float>& leftWeights() const { return leftWeight_; }
    const std::vector<float>& rightWeights() const { return rightWeight_; }
    int maxRightIndex() const { return maxRight_; }
    int outputLength() const { return outputLength_; }

private:
    std::vector<int> left_, right_;
    std::vector<float> leftWeight_, rightWeight_;
    int maxRight_ = 0;
    int outputLength_ = 0;
};
}  // namespace WeightInterpolation

namespace StringUtils {
// Edit distance over user-perceived characters; canonically equivalent characters are equal.
int levenshteinDistance(std::string_view a, std::string_view b);

template <class T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    const size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    std::vector<int> table((m + 1) * (n + 1));
    auto at = [&](size_t i, size_t j) -> int& { return table[i * (n + 1) + j]; };
    for (size_t j = 0; j <= n; ++j) at(0, j) = static_cast<int>(j);
    for (size_t i = 0; i <= m; ++i) at(i, 0) = static_cast<int>(i);
    for (size_t i = 1; i <= m; ++i) {
        for (size_t j = 1; j <= n; ++j) {
            int del = at(i - 1, j) + 1;
            int ins = at(i, j - 1) + 1;
            int sub = at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1);
            at(i, j) = std::min(std::min(del, ins), sub);
        }
    }
    return at(m, n);
}
}  // namespace StringUtils

}  // namespace sonavex
