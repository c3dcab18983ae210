#pragma once
// Discrete Fourier transform set-ups (complex, split real/imaginary data), over kissfft.
//
// A set-up exists only for the lengths the platform's DFT accepts: f × 2^n with f ∈ {1, 3, 5, 15} and n ≥ 3
// (8, 12, 16, 20, 24, 32, 40, 48, 60, 64, …, 320, 384, 480, 512, …; not 400); `create` returns nullptr for any other length,
// and callers handle the absent set-up as they would on the platform. Transforms are unscaled in both directions:
// forward X[k] = Σ x[m] e^(−2πikm/N), inverse x[m] = Σ X[k] e^(+2πikm/N).
//
// A set-up is immutable after creation; `execute` may run on several threads at once on one set-up.
#include <cstddef>
#include <memory>

namespace platform::dsp {

enum class DftDirection { forward, inverse };

class DftSetup {
public:
    // True for f × 2^n, f ∈ {1, 3, 5, 15}, n ≥ 3.
    static bool isSupportedLength(std::size_t length) noexcept;
    // nullptr when the length is not supported.
    static std::unique_ptr<DftSetup> create(std::size_t length, DftDirection direction);

    ~DftSetup();
    DftSetup(const DftSetup&) = delete;
    DftSetup& operator=(const DftSetup&) = delete;

    std::size_t length() const noexcept { return length_; }
    DftDirection direction() const noexcept { return direction_; }

    // Complex transform of `length()` points in split form. Inputs and outputs may alias (in place is allowed).
    void execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const;

    // The first length/2 + 1 bins (DC to Nyquist) of the transform of a purely real input of `length()` points:
    // the same values `execute` gives with a zero imaginary input, computed about twice as fast. `realOut` and
    // `imagOut` each hold length/2 + 1 values and must not overlap `realIn`.
    void executeReal(const float* realIn, float* realOut, float* imagOut) const;

private:
    DftSetup(std::size_t length, DftDirection direction);
    struct State;
    std::size_t length_;
    DftDirection direction_;
    std::unique_ptr<State> state_;
};

}  // namespace platform::dsp
