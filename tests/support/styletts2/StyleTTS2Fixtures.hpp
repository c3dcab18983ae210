#pragma once
// StyleTTS2 fixture bundles: loadable stand-ins for the eight stage bundles and the six bucket bundles, each an echo
// of one small array, so the store's folder handling, downloads and per-bundle settings can be checked.
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace sonavex::testsupport::styletts2 {

struct StoreFolderOptions {
    bool defaults = true;
    std::vector<int> buckets{64, 128, 256};  // BERT and sampler bundles of these buckets
};

// Writes the bundles into `folder` (created when missing) and registers the kernels they name.
void writeStoreFolder(const std::filesystem::path& folder, const StoreFolderOptions& options = {});

// Working stage bundles (the defaults and every bucket) whose arithmetic shows in the audio:
// - the text encoder gives two channels holding each token's id, the BERT hidden states and d_en hold the padded ids;
// - the reference encoder gives 256 values of `referenceStyle` plus the mel's first value / 1000;
// - the sampler gives 256 values of `predictedStyle` + noise_init[0];
// - the duration logits give each token `designedDuration(id)` frames, the prosody features hold the ids;
// - the decoder writes 300 samples per frame holding that frame's (shifted) id.
// Every stage records its inputs (`recordedInput`) and checks them (`stageViolations`).
inline constexpr float referenceStyle = -1.0f;
inline constexpr float predictedStyle = 20.0f;
int designedDuration(int32_t id);
void writeStageFolder(const std::filesystem::path& folder);

// The audio the fixture stages give for one chunk of ids: 300 samples per frame of each token's id, every frame
// one later (the first repeated), less the last 50 samples.
std::vector<float> expectedChunkAudio(const std::vector<int32_t>& ids);
// A mono 24 kHz WAV file of the samples.
void writeReferenceWav(const std::filesystem::path& path, const std::vector<float>& samples);

// The last values a stage received under an input name ("bert.tokens", "duration_predictor.s", ...).
std::vector<float> recordedInput(const std::string& stageAndInput);
// How many predictions a stage ran since the last clear ("text_encoder", "bert", ...).
int stageCalls(const std::string& stage);
std::vector<std::string> stageViolations();
void clearStageRecords();

}  // namespace sonavex::testsupport::styletts2
