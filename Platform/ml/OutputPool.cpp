/*
 * Recycles a model's output arrays. take() reuses a released array of the same shape and type, or
 * builds a new one, and returns a shared pointer whose deleter calls giveBack() instead of
 * deleting; giveBack() files the array under a count and byte budget. The mutex guards only kept_
 * and keptBytes_, so zeroing and allocation run outside it.
 */
#include "Platform/ml/OutputPool.hpp"

#include <algorithm>
#include <cstring>

namespace platform::detail {

namespace {

// Pool arrays come from the owning constructor, so they are contiguous and this is their whole
// buffer.
int64_t bytesOf(const MLMultiArray& array) { return array.count() * elementSize(array.dataType()); }

}  // namespace

std::shared_ptr<MLMultiArray> MLOutputPool::take(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    std::unique_ptr<MLMultiArray> array;
    {
        std::lock_guard lock(mutex_);
        // The newest first: it is the likeliest to be still in cache.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if ((*it)->dataType() == dataType && (*it)->shape() == shape) {
                array = std::move(*it);
                // The base() of the next reverse iterator is the forward iterator of this same
                // element.
                kept_.erase(std::next(it).base());
                keptBytes_ -= bytesOf(*array);
                break;
            }
        }
    }
    if (array) {
        // Zeroing makes a reused array look like a fresh one.
        std::memset(array->dataPointer(), 0, static_cast<size_t>(bytesOf(*array)));
    } else {
        array = std::make_unique<MLMultiArray>(shape, dataType);
    }
    // The deleter holds the pool, so an array outliving its model still has somewhere to go back to.
    return std::shared_ptr<MLMultiArray>(array.release(),
                                         [pool = shared_from_this()](MLMultiArray* released) { pool->giveBack(released); });
}

void MLOutputPool::giveBack(MLMultiArray* array) noexcept {
    std::unique_ptr<MLMultiArray> owned(array);
    const int64_t bytes = bytesOf(*owned);
    // An array over the whole budget is never kept; owned frees it on return.
    if (bytes > kKeptBytes) return;
    std::lock_guard lock(mutex_);
    // Evicts from the front, oldest first: with 8 kept, returning a ninth drops the oldest.
    while (!kept_.empty() && (kept_.size() >= kKeptArrays || keptBytes_ + bytes > kKeptBytes)) {
        keptBytes_ -= bytesOf(*kept_.front());
        kept_.erase(kept_.begin());
    }
    keptBytes_ += bytes;
    kept_.push_back(std::move(owned));
}

size_t MLOutputPool::keptArrays() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

}  // namespace platform::detail
