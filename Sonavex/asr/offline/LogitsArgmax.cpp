/*
 * Picks, for each requested row of a [1, rows, V] score array, the index of its largest value,
 * reading rows through offline::readRows in float.
 */
#include "Sonavex/asr/offline/LogitsArgmax.hpp"

#include <algorithm>

#include "Sonavex/asr/offline/OfflineArrays.hpp"

namespace sonavex::LogitsArgmax {

std::vector<int64_t> argmaxPerFrame(const platform::MLMultiArray& logits, int64_t frames) {
    // Rank is checked before shape is indexed; any failed check yields an empty result rather than
    // a partial one.
    if (logits.rank() != 3 || logits.shape()[0] < 1 || frames <= 0) return {};
    const int64_t rows = std::min(frames, logits.shape()[1]);
    const int64_t vocabulary = logits.shape()[2];
    if (vocabulary < 1) return {};
    const auto values = offline::readRows(logits, rows, vocabulary);
    if (!values) return {};
    std::vector<int64_t> out(static_cast<size_t>(rows));
    for (int64_t f = 0; f < rows; ++f) {
        const float* row = values->data() + f * vocabulary;
        int64_t best = 0;
        for (int64_t v = 1; v < vocabulary; ++v) {
            // Strict comparison keeps the lowest index on ties: a row 0.1, 0.5, 0.5 gives 1.
            if (row[v] > row[best]) best = v;
        }
        out[static_cast<size_t>(f)] = best;
    }
    return out;
}

}  // namespace sonavex::LogitsArgmax
