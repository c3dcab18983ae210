#pragma once
// The Canary encoder-decoder recognizer: 16 kHz mono audio of any length to text. Audio up to 15 s is one window;
// longer audio is cut into 15 s windows overlapping by 3 s, each decoded greedily into token ids, the id streams
// joined by a longest-common-run merge and turned into text once at the end.
//
// Model inputs and outputs (L = decoder sequence length):
//   preprocessor  "audio_signal" f32 [1, 240000], "audio_length" i32 [1]   -> "processed", "processed_length"
//   encoder       "features" (= "processed"), "features_length" i32 [1]     -> "encoder" [1, 1024, 188], "encoder_length"
//   decoder       "input_ids" i32 [1, L], "decoder_mask" f32 [1, L],
//                 "encoder_embeddings" f32 [1, 188, 1024], "encoder_mask" f32 [1, 188] -> "decoder" [1, L, 1024]
//   projection    "hidden" f32 [1, 1024]                                    -> "logits"
// Outputs are read through their strides, in float16, float32, float64 or int32; an output smaller than these shapes
// is refused with ASRError::processingFailed instead of being read past its end.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/canary/CanaryModels.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class CanaryManager {
public:
    CanaryManager(CanaryModels models, std::vector<int32_t> prompt);
    virtual ~CanaryManager();

    // Downloads (when missing) and loads the precision's models, with the default English prompt.
    static std::shared_ptr<CanaryManager> load(CanaryPrecision precision,
                                               const DownloadProgressHandler& progressHandler = {});

    // Converts the file to 16 kHz mono float (conversion errors pass through) and transcribes it.
    virtual std::string transcribe(const std::filesystem::path& audioURL);
    // Transcribes 16 kHz mono samples; any window's error ends the call. One call at a time per manager.
    virtual std::string transcribe(std::span<const float> audio);

    // Joins two id streams at their longest common run within the last / first `windowTokens` ids, when that run
    // has at least `minMatch` ids; the prefix is never shortened.
    static std::vector<int32_t> mergeTokenStreams(const std::vector<int32_t>& prefix,
                                                  const std::vector<int32_t>& suffix, int64_t windowTokens,
                                                  int64_t minMatch);

    const CanaryModels& models() const { return models_; }
    const std::vector<int32_t>& prompt() const { return prompt_; }

protected:
    struct PreprocessorOutput {
        std::shared_ptr<platform::MLMultiArray> processed;
        std::shared_ptr<platform::MLMultiArray> processedLength;
    };
    struct DecoderContext {
        std::shared_ptr<platform::MLMultiArray> embeddings;  // [1, 188, 1024] frame-major
        std::shared_ptr<platform::MLMultiArray> encoderMask;  // [1, 188]
    };

    // One window: preprocessor, encoder, decoder context, greedy decoding. Returns the window's ids.
    virtual std::vector<int32_t> transcribeWindow(std::span<const float> audio);
    virtual PreprocessorOutput runPreprocessor(std::span<const float> audio);
    virtual std::pair<std::shared_ptr<platform::MLMultiArray>, int64_t> runEncoder(
        const std::shared_ptr<platform::MLMultiArray>& mel, const platform::MLMultiArray& melLength);
    virtual std::vector<int32_t> greedyDecode(const DecoderContext& context);
    virtual std::string detokenize(const std::vector<int32_t>& ids) const;

    DecoderContext makeDecoderContext(const platform::MLMultiArray& encoder, int64_t encoderLength) const;
    // Index of the largest element in logical order (the first of equal maxima; NaN never wins).
    static int64_t argmax(const platform::MLMultiArray& array);

private:
    AppLogger logger_;
    CanaryModels models_;
    std::vector<int32_t> prompt_;
    std::mutex mutex_;
};

}  // namespace sonavex
