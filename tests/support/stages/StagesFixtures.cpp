/*
 * Implements ML kernels for the offline diarizer stages and writes the bundles that point the
 * model loader at them. Kernels are registered once under fixed ids. Segmentation and fbank
 * bundles carry JSON parameters that a factory parses at load time into a closure. Each invocation
 * appends its kernel name and main input shape to a mutex-guarded log that tests read or clear.
 * Voice activity comes from Goertzel tone power in fixed bands, so test audio built from those
 * tones gets predictable labels, features and embeddings.
 */
#include "tests/support/stages/StagesFixtures.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

namespace {

// Sample rate assumed by tonePower; the frequencies are the tones the voice bands listen for.
constexpr double rate = 16000.0;
constexpr double lowFrequencies[] = {220.0, 440.0, 660.0};
constexpr double highFrequencies[] = {2200.0, 3100.0};

// Mean power of one frequency over a frame (Goertzel), normalised so a sine of amplitude A gives about A².
double tonePower(const float* x, int64_t n, double frequency) {
    // The recurrence coefficient is 2·cos(2πf/rate); for 440 Hz this is 2·cos(0.1728) ≈ 1.970.
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double s0 = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude of the frequency's DFT term. Dividing by (n/2)² maps a sine of amplitude A
    // to about A², so amplitude 0.1 gives about 0.01, above the 0.004 threshold.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double half = static_cast<double>(n) / 2.0;
    return power / (half * half);
}

}  // namespace

std::vector<VoiceBands> voiceBandEnergies(const std::vector<float>& samples, int64_t frames) {
    std::vector<VoiceBands> out(static_cast<size_t>(std::max<int64_t>(0, frames)));
    if (frames <= 0) return out;
    // Samples past frames·length are ignored. For example, 160000 samples in 100 frames gives 1600
    // per frame, while 1601 samples gives 16 per frame with the last sample unused.
    const int64_t length = static_cast<int64_t>(samples.size()) / frames;
    for (int64_t f = 0; f < frames; ++f) {
        const float* x = samples.data() + f * length;
        // A band's value is the sum of its tones' powers. Two low tones of amplitude 0.05 add
        // about 0.0025 + 0.0025 = 0.005.
        for (double frequency : lowFrequencies) out[static_cast<size_t>(f)].low += tonePower(x, length, frequency);
        for (double frequency : highFrequencies) out[static_cast<size_t>(f)].high += tonePower(x, length, frequency);
    }
    return out;
}

namespace {

using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Range = platform::MLMultiArrayShapeConstraint::SizeRange;

// Shared by every kernel and guarded by logMutex, since invocations may run on several threads.
std::mutex logMutex;
std::vector<StagesKernelCall> callLog;

void record(const char* kernel, const MLMultiArray& input) {
    std::lock_guard lock(logMutex);
    callLog.push_back({kernel, input.shape()});
}

// Returns the named input only when it is float32 of the given rank; otherwise it throws with the
// model name, so a mis-wired input fails the invocation.
const MLMultiArray& float32Input(const MLKernelInvocation& call, const std::string& name, size_t rank) {
    const auto& array = call.inputArray(name);
    if (array.dataType() != MLMultiArrayDataType::float32 || array.rank() != rank) {
        throw std::runtime_error(call.modelName() + ": input " + name + " must be float32 of rank " + std::to_string(rank));
    }
    return array;
}

using Bands = VoiceBands;
constexpr double bandThreshold = voiceBandThreshold;

// Row b of a [B, 1, W] array, through its strides.
std::vector<float> windowRow(const MLMultiArray& audio, int64_t b) {
    const int64_t w = audio.shape()[2];
    std::vector<float> row(static_cast<size_t>(w));
    const float* base = audio.data<float>() + b * audio.strides()[0];
    for (int64_t i = 0; i < w; ++i) row[static_cast<size_t>(i)] = base[i * audio.strides()[2]];
    return row;
}

struct SegmentationParameters {
    int64_t frames = 100, classes = 7, drop = 0;
    int rank = 3;
    bool strided = false;
    std::string outputName = "segments";
    std::vector<float> fixedScores;
};

// Every parameter key must be present, since `at` throws otherwise. Null entries in fixedScores
// become NaN, so tests can feed non-finite scores.
platform::MLKernel segmentationFactory(const platform::MLKernelLoadContext& context) {
    const auto json = platform::json::parse(context.parametersJson);
    SegmentationParameters p;
    p.frames = json.at("frames").get<int64_t>();
    p.classes = json.at("classes").get<int64_t>();
    p.drop = json.at("drop").get<int64_t>();
    p.rank = json.at("rank").get<int>();
    p.strided = json.at("strided").get<bool>();
    p.outputName = json.at("outputName").get<std::string>();
    for (const auto& v : json.at("fixedScores")) p.fixedScores.push_back(v.is_null() ? std::nanf("") : v.get<float>());
    return [p](MLKernelInvocation& call) {
        const auto& audio = float32Input(call, "audio", 3);
        record("segmentation", audio);
        const int64_t batch = audio.shape()[0];
        if (audio.shape()[1] != 1) throw std::runtime_error("segmentation: [B, 1, W] expected");
        // Rank 2 answers a single window with no batch dimension. Otherwise `drop` windows are
        // removed, keeping at least one: B=4 with drop 1 gives 3, and B=1 with drop 5 gives 1.
        const int64_t outBatch = p.rank == 2 ? 1 : std::max<int64_t>(1, batch - p.drop);
        std::vector<float> scores(static_cast<size_t>(outBatch * p.frames * p.classes), 0.0f);
        for (int64_t b = 0; b < outBatch; ++b) {
            std::vector<Bands> bands;
            // Band energies come from each window's own audio, so every batch row is labelled
            // independently.
            if (p.fixedScores.empty()) bands = voiceBandEnergies(windowRow(audio, b), p.frames);
            for (int64_t f = 0; f < p.frames; ++f) {
                float* row = scores.data() + (b * p.frames + f) * p.classes;
                if (!p.fixedScores.empty()) {
                    for (int64_t c = 0; c < p.classes; ++c) row[c] = p.fixedScores[static_cast<size_t>(c)];
                    continue;
                }
                const bool low = bands[static_cast<size_t>(f)].low > bandThreshold;
                const bool high = bands[static_cast<size_t>(f)].high > bandThreshold;
                // Low only gives class 1, high only class 2, both class 4, and neither class 0.
                // Only that slot gets logit 4.0; the rest stay 0.
                const int64_t cls = low && high ? 4 : low ? 1 : high ? 2 : 0;
                row[cls] = 4.0f;
            }
        }
        std::vector<int64_t> shape = {outBatch, p.frames, p.classes};
        if (p.rank == 2) shape = {p.frames, p.classes};
        // Rank 4 appends a trailing 1, which leaves the element count unchanged.
        if (p.rank == 4) shape.push_back(1);
        if (p.strided && p.rank == 3) {
            // Rows padded to 16 classes, as an aligned array lays them out.
            const int64_t padded = (p.classes + 15) / 16 * 16;
            auto* memory = new float[static_cast<size_t>(outBatch * p.frames * padded)];
            std::fill(memory, memory + outBatch * p.frames * padded, -1000.0f);  // padding must never be read
            for (int64_t r = 0; r < outBatch * p.frames; ++r) {
                std::memcpy(memory + r * padded, scores.data() + r * p.classes, sizeof(float) * static_cast<size_t>(p.classes));
            }
            // Strides {frames·padded, padded, 1} describe the padded layout. The deleter frees
            // `memory` when the array releases it, so ownership passes to the array.
            auto array = MLMultiArray::make(memory, shape, MLMultiArrayDataType::float32,
                                            {p.frames * padded, padded, 1}, [](void* d) { delete[] static_cast<float*>(d); });
            call.setOutput(p.outputName, platform::MLFeatureValue(array));
            return;
        }
        // Otherwise a contiguous output of `shape` receives the scores in row-major order.
        auto& out = call.output(p.outputName, shape);
        out.assign(scores);
    };
}

platform::MLKernel fbankFactory(const platform::MLKernelLoadContext& context) {
    const auto json = platform::json::parse(context.parametersJson);
    const int64_t frames = json.at("frames").get<int64_t>();
    return [frames](MLKernelInvocation& call) {
        const auto& audio = float32Input(call, "audio", 3);
        record("fbank", audio);
        if (audio.shape()[0] != 1 || audio.shape()[1] != 1) throw std::runtime_error("fbank: [1, 1, W] expected");
        // Uses the fbank frame count, which may differ from segmentation's, over the same single
        // window.
        const auto bands = voiceBandEnergies(windowRow(audio, 0), frames);
        auto& out = call.output("fbank_features", {1, 2, frames});
        for (int64_t f = 0; f < frames; ++f) {
            out.set({0, 0, f}, bands[static_cast<size_t>(f)].low);
            out.set({0, 1, f}, bands[static_cast<size_t>(f)].high);
        }
    };
}

void embeddingKernel(MLKernelInvocation& call) {
    const auto& features = float32Input(call, "fbank_features", 3);
    const auto& weights = float32Input(call, "weights", 2);
    record("embedding", weights);
    const int64_t frames = features.shape()[2];
    const int64_t maskLength = weights.shape()[1];
    if (features.shape()[1] != 2 || weights.shape()[0] != 1) throw std::runtime_error("embedding: unexpected shapes");
    // Feature frames are weighted by the mask, and low and high energies are summed separately.
    const auto mask = weights.toFloatVector();
    double low = 0, high = 0;
    for (int64_t f = 0; f < frames; ++f) {
        // The mask resampled onto the filter-bank frames by nearest position.
        const int64_t m = std::min(maskLength - 1, f * maskLength / frames);
        const double w = mask[static_cast<size_t>(m)];
        low += w * features.get({0, 0, f});
        high += w * features.get({0, 1, f});
    }
    auto& out = call.output("embedding", {1, 256});
    const double total = low + high;
    // A total of zero, from silence or an all-zero mask, or a NaN total returns before any value
    // is written.
    if (!(total > 0)) return;
    // For example, low 3 and high 1 give 0.75 in the first 128 values and 0.25 in the last 128.
    for (int64_t i = 0; i < 256; ++i) out.set(i, i < 128 ? low / total : high / total);
}

void pldaKernel(MLKernelInvocation& call) {
    const auto& input = float32Input(call, "embeddings", 2);
    record("pldaRho", input);
    const int64_t n = input.shape()[0];
    if (input.shape()[1] != 256) throw std::runtime_error("pldaRho: [n, 256] expected");
    auto& out = call.output("rho", {n, 128});
    for (int64_t i = 0; i < n; ++i) {
        // Sums neighbouring pairs. With the embedding kernel's layout, k < 64 gives twice the low
        // share and k ≥ 64 twice the high share.
        for (int64_t k = 0; k < 128; ++k) out.set({i, k}, input.get({i, 2 * k}) + input.get({i, 2 * k + 1}));
    }
}

}  // namespace

void registerStagesKernels() {
    // call_once registers each id only once, even under repeated or concurrent calls.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernelFactory(stagesSegmentationKernelId, segmentationFactory);
        platform::registerMLKernelFactory(stagesFbankKernelId, fbankFactory);
        platform::registerMLKernel(stagesEmbeddingKernelId, embeddingKernel);
        platform::registerMLKernel(stagesPldaKernelId, pldaKernel);
    });
}

std::vector<StagesKernelCall> stagesKernelCalls() {
    std::lock_guard lock(logMutex);
    return callLog;
}

// Filters a snapshot taken under the lock, so the filtering runs without holding it.
std::vector<StagesKernelCall> stagesKernelCalls(std::string_view kernel) {
    std::vector<StagesKernelCall> out;
    for (auto& call : stagesKernelCalls()) {
        if (call.kernel == kernel) out.push_back(std::move(call));
    }
    return out;
}

void clearStagesKernelCalls() {
    std::lock_guard lock(logMutex);
    callLog.clear();
}

// These keys must match those read by segmentationFactory. An absent fixedScores is written as an
// empty list, which the kernel treats as "compute scores from audio".
std::filesystem::path StagesModelSet::writeSegmentation(const std::filesystem::path& folder) const {
    platform::json::Json parameters = {{"frames", segmentationFrames},  {"classes", segmentationClasses},
                                       {"drop", segmentationBatchDrop}, {"rank", segmentationRank},
                                       {"strided", stridedSegmentation}, {"outputName", segmentationOutputName},
                                       {"fixedScores", fixedScores.value_or(std::vector<float>{})}};
    // The audio input is declared [1, 1, W], with batch allowed from 1 to 32 and the other
    // dimensions fixed.
    return MLBundleWriter(stagesSegmentationKernelId)
        .input(MLFeatureSpec::ranged("audio", MLMultiArrayDataType::float32, {1, 1, windowSamples},
                                     {Range{1, 32}, Range{1, 1}, Range{windowSamples, windowSamples}}))
        .output(MLFeatureSpec::array(segmentationOutputName, MLMultiArrayDataType::float32,
                                     {1, segmentationFrames, segmentationClasses}))
        .parameters(parameters.dump())
        .writeCompiled(folder, "Segmentation");
}

std::filesystem::path StagesModelSet::writeFbank(const std::filesystem::path& folder) const {
    platform::json::Json parameters = {{"frames", fbankFrames}};
    // The fbank bundle takes exactly one window of W samples.
    return MLBundleWriter(stagesFbankKernelId)
        .input(MLFeatureSpec::array("audio", MLMultiArrayDataType::float32, {1, 1, windowSamples}))
        .output(MLFeatureSpec::array("fbank_features", MLMultiArrayDataType::float32, {1, 2, fbankFrames}))
        .parameters(parameters.dump())
        .writeCompiled(folder, "FBank");
}

std::filesystem::path StagesModelSet::writeEmbedding(const std::filesystem::path& folder) const {
    // No parameters are written. The mask length comes from weightFrames, independently of
    // fbankFrames, and the kernel resamples between them.
    return MLBundleWriter(stagesEmbeddingKernelId)
        .input(MLFeatureSpec::array("fbank_features", MLMultiArrayDataType::float32, {1, 2, fbankFrames}))
        .input(MLFeatureSpec::array("weights", MLMultiArrayDataType::float32, {1, weightFrames}))
        .output(MLFeatureSpec::array("embedding", MLMultiArrayDataType::float32, {1, 256}))
        .writeCompiled(folder, "Embedding");
}

std::filesystem::path StagesModelSet::writePldaRho(const std::filesystem::path& folder) const {
    return MLBundleWriter(stagesPldaKernelId)
        .input(MLFeatureSpec::ranged("embeddings", MLMultiArrayDataType::float32, {1, 256}, {Range{1, 32}, Range{256, 256}}))
        .output(MLFeatureSpec::array("rho", MLMultiArrayDataType::float32, {1, 128}))
        .writeCompiled(folder, "PldaRho");
}

// Writes all four bundles into the same folder, then the PLDA parameters built from psi.
void StagesModelSet::write(const std::filesystem::path& folder) const {
    writeSegmentation(folder);
    writeFbank(folder);
    writeEmbedding(folder);
    writePldaRho(folder);
    platform::fs::writeFile(folder / "plda-parameters.json", pldaParametersJson(psi));
}

// Encodes each three bytes as four characters. A leftover single byte gives two characters and
// "==", two leftover bytes give three characters and "=". For example, 4 bytes become 8
// characters.
std::string base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Each byte is cast to uint8_t first, so a negative char does not sign-extend into the
        // higher bits.
        const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

std::string pldaParametersJson(const std::vector<double>& psi) {
    std::string bytes;
    for (double value : psi) {
        const auto f = static_cast<float>(value);
        uint32_t raw;
        std::memcpy(&raw, &f, sizeof raw);
        // Writes the least significant byte first, so the bytes are little-endian on any host.
        // Each psi value is narrowed to float, 4 bytes per value.
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((raw >> (8 * b)) & 0xFF));
    }
    // "shape" is a one-element list holding psi's length, for example [128] for the default.
    platform::json::Json json = {{"tensors", {{"psi", {{"data_base64", base64Encode(bytes)}, {"shape", {psi.size()}}}}}}};
    return json.dump();
}

}  // namespace sonavex::testsupport
