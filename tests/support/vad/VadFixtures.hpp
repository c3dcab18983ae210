#pragma once
// Synthetic models for the voice-activity detector and the chunk segmentation step.
//
// The voice-activity bundle takes "audio_input" [1, 4160] (64 context samples, then the chunk), "hidden_state" and
// "cell_state" [1, 128]. Its probability is a logistic of the chunk's RMS (the 4096 samples after the context):
// p = 1 / (1 + exp(-gain * (rms - midpoint))). Its state shows what flowed in: every new hidden value is the hidden
// value it got plus one (so hidden[0] counts the chunks a state went through), and the new cell state's first 64
// values echo the context it got (the rest are zero). Output names only contain the names the detector looks for,
// in mixed case.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonavex::testsupport {

inline constexpr const char* sileroVadKernelId = "test.sileroVad";
// Registers the voice-activity kernel (idempotent).
void registerSileroVadKernel();

struct SileroVadTestBundle {
    double gain = 100.0;
    double midpoint = 0.05;
    std::string probabilityName = "Silero_VAD_Output";
    std::string hiddenName = "Next_New_Hidden_State";
    std::string cellName = "new_CELL_state_out";
    std::vector<int64_t> probabilityShape = {1, 1};
    std::vector<int64_t> stateShape = {1, 128};

    // folder/<name>.mlmodelc.
    std::filesystem::path writeCompiled(const std::filesystem::path& folder,
                                        const std::string& name = "silero-vad-unified-256ms-v6.2.1") const;
    // The constant sample value whose chunk gets probability p (0 < p < 1) from a bundle with these parameters.
    float amplitudeFor(double probability) const;
};

// A 7-class powerset segmentation kernel: input "audio" [1, 1, chunkSize]; output "segments" [1, frames, classes]
// holding the scripted class scores of each frame, plus "audio_echo" (a copy of the audio it got).
inline constexpr const char* segmentationKernelId = "test.powersetSegmentation";
void registerSegmentationKernel();

struct SegmentationTestBundle {
    std::vector<std::vector<float>> frameScores;  // one row of `classes` scores per frame
    int64_t chunkSize = 160000;
    int64_t classes = 7;
    // Write "segments" with its rows padded to `rowStride` elements (0: contiguous).
    int64_t rowStride = 0;
    // "float32" or another data type name for "segments".
    std::string dataType = "float32";
    // Declare "segments" with this rank-changing shape instead of [1, frames, classes] (empty: the usual shape).
    std::vector<int64_t> shapeOverride;
    // The name of the scores output.
    std::string outputName = "segments";

    std::filesystem::path writeCompiled(const std::filesystem::path& folder,
                                        const std::string& name = "Segmentation") const;
};

}  // namespace sonavex::testsupport
