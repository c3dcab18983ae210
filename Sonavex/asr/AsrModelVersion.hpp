#pragma once
// The four published Parakeet TDT model families and the constants the decoder and the engine read per family.
#include <cstdint>

#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

namespace AsrModelVersions {
constexpr int64_t decoderLayers(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m ? 1 : 2; }
constexpr int64_t blankId(AsrModelVersion v) {
    switch (v) {
        case AsrModelVersion::v3: return 8192;
        case AsrModelVersion::tdtJa: return 3072;
        default: return 1024;
    }
}
constexpr int64_t encoderHiddenSize(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m ? 512 : 1024; }
constexpr bool hasFusedEncoder(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m; }
// The model repository each family is published in; every loader, downloader and checker maps a version this way.
constexpr Repo repo(AsrModelVersion v) {
    switch (v) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}
}  // namespace AsrModelVersions

}  // namespace sonavex
