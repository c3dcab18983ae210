// LS-EEND model descriptions with sizes the stack cannot use are refused when they are read, and the derived FFT
// size of any window length is computed in finite time.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Sonavex/diarization/streaming/LSEENDTypes.hpp"

using sonavex::LSEENDError;
using sonavex::LSEENDMetadata;

namespace {
std::string description(const std::string& winLength, const std::string& hopLength = "160") {
    return R"({"chunkSize":3,"frameDurationSeconds":0.04,"maxSpeakers":3,"sampleRate":16000,"maxNspks":3,)"
           R"("hopLength":)" + hopLength + R"(,"winLength":)" + winLength +
           R"(,"nMels":6,"contextSize":4,"subsampling":4,"convDelay":2,)"
           R"("nUnits":8,"nHeads":2,"encNLayers":1,"decNLayers":1,"convKernelSize":3})";
}
}  // namespace

TEST(LSEENDMetadataSizes, UnusableSizesAreRefusedOnReadAndNFFTAlwaysEnds) {
    EXPECT_EQ(LSEENDMetadata::fromJson(description("400")).nFFT(), 512);

    const std::string refused[] = {description("4611686018427387905"),  // 2^62 + 1: no 64-bit power of two above
                                   description("9223372036854775807"), description("0"), description("-400"),
                                   description("400", "0"), description("400", "300")};
    for (const auto& text : refused) {
        try {
            LSEENDMetadata::fromJson(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const LSEENDError& e) {
            EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed) << text;
        }
    }

    // A record filled in by hand never reaches the loop's end condition with the largest lengths.
    LSEENDMetadata m;
    for (const auto& [window, fft] : {std::pair<int64_t, int64_t>{int64_t{1} << 62, int64_t{1} << 62},
                                      {(int64_t{1} << 62) + 1, 0},
                                      {std::numeric_limits<int64_t>::max(), 0}}) {
        m.winLength = window;
        EXPECT_EQ(m.nFFT(), fft) << window;
    }
}
