#pragma once
// The output arrays of one loaded model, kept for its next predictions. A prediction's outputs used to be fresh
// zero-filled arrays every call; for a model run once per audio chunk that made every chunk allocate (and the kernel
// fault in) the same megabytes again. The pool hands out an array of the wanted shape and type that every earlier
// holder has released, zero-filled as a fresh one would be, or a fresh one when there is none.
//
// Ownership: an array handed out belongs to whoever holds its shared pointer, exactly as a fresh array would; it
// goes back to the pool only when the last holder lets it go, so a kept output is never rewritten by a later
// prediction. The pool keeps a few released arrays (kKeptArrays, at most kKeptBytes) and drops the oldest beyond.
// Thread-safe: predictions on one model may take and release arrays from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace platform::detail {

class MLOutputPool : public std::enable_shared_from_this<MLOutputPool> {
public:
    static constexpr size_t kKeptArrays = 8;
    static constexpr int64_t kKeptBytes = int64_t{16} << 20;

    MLOutputPool() { kept_.reserve(kKeptArrays); }

    // A zero-filled contiguous array of `shape` and `dataType`. Throws MLModelError as MLMultiArray's constructor does.
    std::shared_ptr<MLMultiArray> take(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);
    // Released arrays kept now (for tests).
    size_t keptArrays() const;

private:
    void giveBack(MLMultiArray* array) noexcept;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<MLMultiArray>> kept_;  // oldest first
    int64_t keptBytes_ = 0;
};

}  // namespace platform::detail
