/*
 * Gives each EOU chunk size its model folder name and the duration of one decoded encoder frame.
 */
#include "Sonavex/asr/streaming/eou/StreamingChunkSize.hpp"

#include <cmath>

namespace sonavex::StreamingChunkSizes {

std::string modelSubdirectory(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return "160ms";
        case StreamingChunkSize::ms320: return "320ms";
        case StreamingChunkSize::ms1280: return "1280ms";
    }
    // Fallback for a value outside the enumeration.
    return "160ms";
}

int64_t frameDurationMs(StreamingChunkSize size) {
    // For ms320: 5120 × 1000 / (4 × 16000) = 80.
    const float ms = static_cast<float>(shiftSamples(size)) * 1000.0f /
                     (static_cast<float>(validOutputLen(size)) * 16000.0f);
    return static_cast<int64_t>(std::round(ms));
}

}  // namespace sonavex::StreamingChunkSizes
