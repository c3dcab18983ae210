#pragma once
// Frame placement of one segmentation chunk: frame f starts at start + step * f (seconds).
#include <cstdint>

namespace sonavex {

struct SlidingWindow {
    double start = 0.0;
    double duration = 0.0;  // receptive field of one frame
    double step = 0.0;

    double frameStart(int64_t frame) const { return start + step * static_cast<double>(frame); }
};

}  // namespace sonavex
