#pragma once
// The toolkit's one Gaussian recipe: Box-Muller, cosine branch, from two uniform draws. Engines differ only in where
// the draws come from, in the precision (float or double), in the smallest first draw the logarithm may see, and in
// the float constant they use for 2π; those are the parameters, so each engine's noise stays bit for bit its own.
#include <algorithm>
#include <cmath>
#include <concepts>
#include <numbers>

namespace sonavex {

// sqrt(-2 ln max(u1, floor)) * cos(twoPi * u2), evaluated in T. `floor` keeps a first draw of 0 finite.
template <std::floating_point T>
T gaussianFromUniforms(T u1, T u2, T floor, T twoPi = T{2} * std::numbers::pi_v<T>) noexcept {
    return std::sqrt(T{-2} * std::log(std::max(u1, floor))) * std::cos(twoPi * u2);
}

}  // namespace sonavex
