#pragma once
// The Canary encoder-decoder recognizer's constants, default prompt and model set: where the four models and the
// vocabulary live, how their presence is tested, how they are downloaded and loaded with the compute units each
// precision needs.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/hub/names/CanaryPrecision.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"

namespace sonavex {

namespace CanaryConfig {
inline constexpr int64_t sampleRate = 16000;
inline constexpr int64_t maxSamples = 240000;  // one recognition window (15 s)
inline constexpr double chunkOverlapSeconds = 3.0;
inline constexpr int64_t chunkOverlapSamples = 48000;
inline constexpr int64_t melDim = 128;
inline constexpr int64_t melFrames = 1501;
inline constexpr int64_t encoderHidden = 1024;
inline constexpr int64_t encoderFrames = 188;
// Decoder sequence length used when the decoder model does not state one.
inline constexpr int64_t maxDecoderSteps = 128;
inline constexpr int64_t vocabSize = 16384;
inline constexpr int64_t eosId = 3;
inline constexpr int64_t padId = 2;
inline constexpr int64_t bosId = 4;
// The default decoder prompt. Elements 4 and 5 hold the language's token id (64 here); a caller that wants another
// language copies the prompt and replaces both.
inline constexpr std::array<int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
std::vector<int32_t> defaultPrompt();
}  // namespace CanaryConfig

struct CanaryModels {
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> encoder;
    std::shared_ptr<platform::MLModel> decoder;
    std::shared_ptr<platform::MLModel> projection;
    // Immutable; shared by every recognizer using this set.
    std::shared_ptr<const Tokenizer> tokenizer;

    // download(precision, false, progressHandler), then load() from the returned folder.
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {});
    // Makes the precision's files present in the toolkit's Canary folder ("canary-1b-v2" in the models root) and
    // returns it. Without `force` a complete folder is returned with no network activity; with `force` the folder is
    // removed first (a failure to remove it is ignored) and the download always runs. Hub errors pass through.
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    // Loads Preprocessor (CPU), the precision's encoder and decoder (CPU for int8, else CPU and Neural Engine) and
    // Projection (CPU and Neural Engine) from the folder, each from its compiled bundle or, failing that, from a
    // package compiled afresh; then the tokenizer from "vocab.json". The first failure is thrown.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);
    // True when every file of the precision's required set exists in the folder (a package does not count).
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);

    // The toolkit's models root ("Sonavex/Models" in Application Support, or in the temporary folder without one).
    static std::filesystem::path modelsRootDirectory();
    // The precision's encoder and decoder base names ("EncoderInt4", "DecoderInt4", ...).
    static std::string_view encoderName(CanaryPrecision precision);
    static std::string_view decoderName(CanaryPrecision precision);
};

}  // namespace sonavex
