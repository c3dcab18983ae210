#pragma once
// The loaded streaming Sortformer model with the six input arrays every inference reuses.
//
// Model inputs: "chunk" [1, chunkMelFrames, melFeatures] float32, "chunk_lengths" [1] int32, "spkcache"
// [1, spkcacheLen, preEncoderDims] float32, "spkcache_lengths" [1] int32, "fifo" [1, fifoLen, preEncoderDims]
// float32, "fifo_lengths" [1] int32. Outputs (each also accepted without the "_out" suffix): "speaker_preds_out",
// "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_embs_out". The creator-defined metadata carries the export's
// "chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len" and "spkcache_len".
//
// The arrays are shared by copies of the record and rewritten by every runMainModel call, so calls on one record (or
// its copies) must never overlap; the diarizer makes them under its own lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/diarization/streaming/SortformerTypes.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

class ANEMemoryOptimizer;

struct SortformerModels {
    struct EmbeddedConfig {
        int64_t chunkLen = 0;
        int64_t chunkLeftContext = 0;
        int64_t chunkRightContext = 0;
        int64_t fifoLen = 0;
        int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;     // frame-major, numSpeakers per frame: cache rows, FIFO rows, chunk rows
        std::vector<float> chunkEmbeddings; // frame-major, preEncoderDims per frame; may hold more than the valid frames
        int64_t chunkLength = 0;            // valid frames at the start of chunkEmbeddings
    };

    std::shared_ptr<platform::MLModel> mainModel;
    double compilationDuration = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::shared_ptr<platform::MLMultiArray> chunkArray;
    std::shared_ptr<platform::MLMultiArray> chunkLengthArray;
    std::shared_ptr<platform::MLMultiArray> fifoArray;
    std::shared_ptr<platform::MLMultiArray> fifoLengthArray;
    std::shared_ptr<platform::MLMultiArray> spkcacheArray;
    std::shared_ptr<platform::MLMultiArray> spkcacheLengthArray;

    // Allocates the six aligned, zero-filled input arrays sized by `config`.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::MLModel> main,
                     double compilationDuration);

    // Compiles the uncompiled model at `mainModelPath` and loads it.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<platform::MLComputeUnits> computeUnits = std::nullopt);
    // Loads the configuration's variant through the model hub's load-or-download policy. Without a cache directory
    // the toolkit's models folder is used.
    static SortformerModels loadFromHuggingFace(
        const SortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        std::optional<platform::MLComputeUnits> computeUnits = std::nullopt,
        const std::function<void(const DownloadProgress&)>& progressHandler = nullptr);

    // cpuOnly for the fp16 high-context variants on machines with less than 8 GiB; all otherwise.
    static platform::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    // The same rule with the machine's memory given (bytes).
    static platform::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config, uint64_t physicalMemory);
    static platform::MLModelConfiguration defaultConfiguration();

    // The chunk geometry the model was exported with; absent when its metadata lacks a key or a value is not a
    // plain decimal integer.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One prediction for one chunk with the given cache and FIFO. Lists longer than their arrays are cut, shorter
    // ones zero-padded; lengths outside the 32-bit range are refused with invalidState.
    MainModelOutput runMainModel(const std::vector<float>& chunk, int64_t chunkLength,
                                 const std::vector<float>& spkcache, int64_t spkcacheLength,
                                 const std::vector<float>& fifo, int64_t fifoLength,
                                 const SortformerConfig& config) const;
    // The same into `output`, whose vectors keep their room from call to call (a stream passes the same record for
    // every chunk).
    void runMainModel(const std::vector<float>& chunk, int64_t chunkLength, const std::vector<float>& spkcache,
                      int64_t spkcacheLength, const std::vector<float>& fifo, int64_t fifoLength,
                      MainModelOutput& output) const;
};

}  // namespace sonavex
