#pragma once
// A tiny synthetic LS-EEND model for tests.
//
// The kernel ("test.lseend") checks every input against the description's geometry, then:
// - writes each "<state>_new" output as the "<state>" input plus 1, element by element, so the state tensors count the
//   calls that reached them. A record whose tensors are not fed back through the output backings stays at 0 or jumps;
//   the kernel refuses (throws) a state input whose elements are not all equal, so a torn state fails loudly.
// - writes "probs" frame by frame: slot k of output frame r is a sigmoid of 8 x the mean of band group k (bands
//   k * nMels / maxSpeakers up to the next group) over the frame's `subsampling` mel frames of the chunk. Normalised
//   log-mel features rise above the running mean when a voice starts after silence, so the low voice of
//   SortformerFixtures (harmonics of 220 Hz) drives slot 0 and the high voice (2.2 and 3.1 kHz) the upper slots.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Sonavex/diarization/streaming/LSEENDTypes.hpp"

namespace sonavex::testsupport {

inline constexpr const char* lseendKernelId = "test.lseend";
void registerLSEENDKernel();
// Calls of the kernel since the process started.
int64_t lseendKernelCalls();

// 16 kHz, hop 160, window 400 (FFT 512), 6 mel bands, subsampling 4 (40 ms frames), chunks of 3 frames, context 4,
// convolution delay 2, 3 speakers, 2 heads of 4, one encoder and one decoder layer, convolution kernel 3.
LSEENDMetadata tinyLSEENDMetadata();

struct LSEENDTestBundle {
    LSEENDMetadata metadata = tinyLSEENDMetadata();
    // The creator-defined "config" text; absent: the metadata's JSON. Set `omitConfig` to leave the entry out.
    std::optional<std::string> configText;
    bool omitConfig = false;
    // folder/name.mlmodelc
    std::filesystem::path writeCompiled(const std::filesystem::path& folder, const std::string& name) const;
};

}  // namespace sonavex::testsupport
