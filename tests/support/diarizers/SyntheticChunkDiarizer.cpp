/*
 * Implements the two synthetic kernels behind SyntheticChunkDiarizer bundles and the helpers tests
 * use around them. The segmentation kernel comes from a factory that reads the frame count and
 * output name from the bundle's parameters JSON, then classifies each frame by which voice bands
 * exceed voiceBandThreshold. The embedding kernel pools band energies under each mask row and
 * logs, under a mutex, the row-0 mask and the first two waveform rows of every call. Both kernels
 * add their time to one shared counter. writeSegmentation and writeEmbedding register the kernels
 * before writing their bundles.
 */
#include "tests/support/diarizers/SyntheticChunkDiarizer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/stages/StagesFixtures.hpp"

namespace sonavex::testsupport {

namespace {

inline constexpr const char* segmentationKernelId = "test.diarizers.segmentation";

using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Samples per chunk. Every audio and waveform input is checked against this length.
constexpr int64_t window = 160000;

// callLog is appended from kernel calls and read or cleared by tests, and every access holds
// logMutex.
std::mutex logMutex;
std::vector<ChunkEmbeddingCall> callLog;
std::atomic<int64_t> kernelNanoseconds{0};

// Scoped timer. The destructor adds the elapsed time even when the kernel throws, so failed calls
// are timed too.
struct Timed {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
        kernelNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
};


// Row r through flat indexing, with the last dimension as the width. For the [1, 1, window] audio,
// row 0 is the whole chunk.
std::vector<float> row(const MLMultiArray& array, int64_t r) {
    const int64_t width = array.shape().back();
    std::vector<float> out(static_cast<size_t>(width));
    for (int64_t i = 0; i < width; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.get(r * width + i));
    return out;
}

// Requires float32 and exactly this shape. The error names both the model and the input.
const MLMultiArray& checked(const MLKernelInvocation& call, const std::string& name, std::vector<int64_t> shape) {
    const auto& array = call.inputArray(name);
    if (array.dataType() != MLMultiArrayDataType::float32 || array.shape() != shape) {
        throw std::runtime_error(call.modelName() + ": unexpected shape of input " + name);
    }
    return array;
}

// The frame count and output name are captured by value at load time, so each loaded bundle keeps
// its own geometry.
platform::MLKernel segmentationFactory(const platform::MLKernelLoadContext& context) {
    const auto json = platform::json::parse(context.parametersJson);
    const int64_t frames = json.at("frames").get<int64_t>();
    const std::string outputName = json.at("outputName").get<std::string>();
    return [frames, outputName](MLKernelInvocation& call) {
        Timed timed;
        const auto& audio = checked(call, "audio", {1, 1, window});
        const auto bands = voiceBandEnergies(row(audio, 0), frames);
        // Only the chosen class of each frame is set to 4.0; the kernel writes no other column.
        // Classes 3, 5 and 6 are never chosen.
        auto& out = call.output(outputName, {1, frames, 7});
        for (int64_t f = 0; f < frames; ++f) {
            const bool low = bands[static_cast<size_t>(f)].low > voiceBandThreshold;
            const bool high = bands[static_cast<size_t>(f)].high > voiceBandThreshold;
            const int64_t cls = low && high ? 4 : low ? 1 : high ? 2 : 0;
            out.set({0, f, cls}, 4.0);
        }
    };
}

void embeddingKernel(MLKernelInvocation& call) {
    Timed timed;
    const auto& mask = call.inputArray("mask");
    const auto& waveform = checked(call, "waveform", {3, window});
    // The mask's frame count is ranged in the bundle, so F is taken from the call; only the row
    // count is fixed at 3.
    if (mask.rank() != 2 || mask.shape()[0] != 3) throw std::runtime_error("embedding: mask [3, F] expected");
    const int64_t frames = mask.shape()[1];
    auto& out = call.output("embedding", {3, 256});
    // Row 0 is copied into the record once and reused below instead of being read again.
    ChunkEmbeddingCall record{row(mask, 0), row(waveform, 0), row(waveform, 1)};
    for (int64_t r = 0; r < 3; ++r) {
        const auto weights = r == 0 ? record.maskRow0 : row(mask, r);
        double total = 0;
        for (float w : weights) total += w;
        // The test also skips NaN totals. The 256 values of a skipped row are not written by this
        // kernel.
        if (!(total > 0)) continue;
        const auto bands = voiceBandEnergies(r == 0 ? record.waveformRow0 : row(waveform, r), frames);
        double low = 0, high = 0;
        for (int64_t f = 0; f < frames; ++f) {
            low += weights[static_cast<size_t>(f)] * bands[static_cast<size_t>(f)].low;
            high += weights[static_cast<size_t>(f)] * bands[static_cast<size_t>(f)].high;
        }
        const double sum = low + high;
        if (!(sum > 0)) continue;
        // Low and high shares fill the row. For example, low 3 and high 1 put 0.75 in values 0 to
        // 127 and 0.25 in 128 to 255.
        for (int64_t i = 0; i < 256; ++i) out.set({r, i}, i < 128 ? low / sum : high / sum);
    }
    // The lock covers only the append, so the numeric work runs unlocked.
    std::lock_guard lock(logMutex);
    callLog.push_back(std::move(record));
}

}  // namespace

void registerChunkDiarizerKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernelFactory(segmentationKernelId, segmentationFactory);
        platform::registerMLKernel(chunkEmbeddingKernelId, embeddingKernel);
    });
}

std::vector<ChunkEmbeddingCall> chunkEmbeddingCalls() {
    std::lock_guard lock(logMutex);
    // Returns a copy, so callers can read it while kernels keep appending.
    return callLog;
}

void clearChunkEmbeddingCalls() {
    std::lock_guard lock(logMutex);
    callLog.clear();
}

// Builds the 44-byte RIFF header and the samples in memory, little-endian through put, then writes
// everything in one call.
void writeWav16(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::string bytes;
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const uint32_t dataSize = static_cast<uint32_t>(samples.size() * 2);
    bytes += "RIFF";
    // The RIFF size counts all bytes after this field: 36 header bytes plus the data.
    put(36 + dataSize, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);          // PCM
    put(1, 2);          // mono
    put(16000, 4);
    put(32000, 4);      // bytes per second
    put(2, 2);          // block align
    put(16, 2);         // bits per sample
    bytes += "data";
    put(dataSize, 4);
    for (float sample : samples) {
        const float clipped = std::max(-1.0f, std::min(1.0f, sample));
        // Scaled by 32767, so -1 maps to -32767. The int16 is reinterpreted as uint16 so put can
        // take it.
        put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(clipped * 32767.0f))), 2);
    }
    platform::fs::writeFile(path, bytes);
}

int64_t chunkKernelNanoseconds() { return kernelNanoseconds.load(); }

std::filesystem::path SyntheticChunkDiarizer::writeSegmentation(const std::filesystem::path& folder,
                                                                const std::string& name) const {
    registerChunkDiarizerKernels();
    // The same name is declared in the bundle and passed to the kernel in its parameters, so the
    // two always agree.
    const std::string outputName = declareSegmentsOutput ? "segments" : "scores";
    platform::json::Json parameters = {{"frames", frames}, {"outputName", outputName}};
    return MLBundleWriter(segmentationKernelId)
        .input(MLFeatureSpec::array("audio", MLMultiArrayDataType::float32, {1, 1, window}))
        .output(MLFeatureSpec::array(outputName, MLMultiArrayDataType::float32, {1, frames, 7}))
        .parameters(parameters.dump())
        .writeCompiled(folder, name);
}

std::filesystem::path SyntheticChunkDiarizer::writeEmbedding(const std::filesystem::path& folder,
                                                             const std::string& name) const {
    registerChunkDiarizerKernels();
    using Range = platform::MLMultiArrayShapeConstraint::SizeRange;
    return MLBundleWriter(chunkEmbeddingKernelId)
        .input(MLFeatureSpec::array("waveform", MLMultiArrayDataType::float32, {3, window}))
        .input(MLFeatureSpec::ranged("mask", MLMultiArrayDataType::float32, {3, frames},
                                     {Range{3, 3}, Range{1, 100000}}))
        .output(MLFeatureSpec::array("embedding", MLMultiArrayDataType::float32, {3, 256}))
        .writeCompiled(folder, name);
}

}  // namespace sonavex::testsupport
