#pragma once
// Constants of the Warble synthesizer. They sit with the catalogue's names, which list one synthesizer bundle per
// frame bucket; the engine builds on the hub.
#include <array>

namespace sonavex::WarbleConstants {

// Frame lengths of the compiled synthesizer models, ascending; one synthesizer bundle per entry.
inline constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};

}  // namespace sonavex::WarbleConstants
