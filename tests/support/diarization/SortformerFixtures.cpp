/*
 * Implements the synthetic streaming Sortformer kernel, the bundles that declare it, and the
 * two-voice audio it diarizes. A kernel call first validates the chunk, speaker-cache and FIFO
 * inputs and their lengths. It then turns each group of kSubsampling mel frames into a two-value
 * band embedding. Speaker slots are assigned by first appearance over cache rows, then FIFO rows,
 * then the new chunk rows. The call writes predictions for all of those rows, the chunk
 * embeddings, and their count. Output names follow whichever naming the bundle declared, and
 * process-wide atomics accumulate call counts and kernel time for benchmarks.
 */
#include "tests/support/diarization/SortformerFixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

namespace {

using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Feature width of the chunk input, and also the row stride of the flattened mel vector.
constexpr int64_t kMelBins = 128;
// Mel frames per diarization frame.
constexpr int64_t kSubsampling = 8;
// Width of cache, FIFO and embedding rows. Only the first two values of each row are ever read or
// written.
constexpr int64_t kDims = 512;
// Speaker probability columns per prediction row.
constexpr int64_t kSlots = 4;
// Mel bins of the two bands (Slaney scale, 128 bins up to 8 kHz).
constexpr int64_t kLowBandEnd = 40;
// Bins 40 to 63 belong to neither band, leaving a gap between the two voices.
constexpr int64_t kHighBandStart = 64;
// Log-mel level above which a band counts as voiced; silence sits at ln(2^-24) ~ -16.6.
constexpr float kActivityThreshold = -4.0f;
// Slope of the prediction sigmoid per log-mel unit above the threshold.
constexpr float kGain = 1.5f;

// Relaxed atomics: tallies only, read back together by sortformerKernelStats. A call that throws
// adds to neither.
std::atomic<int64_t> kernelCalls{0};
std::atomic<int64_t> kernelNanoseconds{0};

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

bool active(float level) { return level > kActivityThreshold; }

struct Features {
    float low;
    float high;
};

// Reads a length input, which must be a single int32 in 0..capacity inclusive. capacity is the
// frame dimension of the matching tensor, so a length equal to it means the tensor is full.
int64_t lengthInput(const MLKernelInvocation& call, const std::string& name, int64_t capacity) {
    const MLMultiArray& array = call.inputArray(name);
    if (array.dataType() != MLMultiArrayDataType::int32 || array.count() != 1) {
        throw std::runtime_error("sortformer kernel: \"" + name + "\" must be one int32");
    }
    const auto value = static_cast<int64_t>(array.get(int64_t{0}));
    if (value < 0 || value > capacity) {
        throw std::runtime_error("sortformer kernel: \"" + name + "\" = " + std::to_string(value) +
                                 " outside 0..." + std::to_string(capacity));
    }
    return value;
}

// The band features of each embedding row in use.
std::vector<Features> embeddingRows(const MLMultiArray& array, int64_t rows) {
    std::vector<Features> out;
    out.reserve(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
        out.push_back({static_cast<float>(array.get({0, r, 0})), static_cast<float>(array.get({0, r, 1}))});
    }
    return out;
}

void sortformerKernel(MLKernelInvocation& call) {
    const auto started = std::chrono::steady_clock::now();
    const MLMultiArray& chunk = call.inputArray("chunk");
    const MLMultiArray& cache = call.inputArray("spkcache");
    const MLMultiArray& fifo = call.inputArray("fifo");
    // All three inputs must be rank 3 before shape()[2] is indexed below.
    for (const auto* array : {&chunk, &cache, &fifo}) {
        if (array->dataType() != MLMultiArrayDataType::float32 || array->rank() != 3) {
            throw std::runtime_error("sortformer kernel: float32 [1, frames, features] inputs expected");
        }
    }
    if (chunk.shape()[2] != kMelBins || cache.shape()[2] != kDims || fifo.shape()[2] != kDims) {
        throw std::runtime_error("sortformer kernel: unexpected feature sizes");
    }
    const int64_t chunkCapacity = chunk.shape()[1];
    const int64_t melLength = lengthInput(call, "chunk_lengths", chunkCapacity);
    const int64_t cacheLength = lengthInput(call, "spkcache_lengths", cache.shape()[1]);
    const int64_t fifoLength = lengthInput(call, "fifo_lengths", fifo.shape()[1]);

    // Chunk embeddings: mean over each diarization frame's mel frames of the loudest bin of each band.
    const std::vector<float> mel = chunk.toFloatVector();
    // Ceiling division, so a partial final group still yields a frame: melLength 20 gives 3
    // frames, and the last one averages 4 mel frames. melLength 0 gives no frames.
    const int64_t frames = (melLength + kSubsampling - 1) / kSubsampling;
    std::vector<Features> chunkRows;
    for (int64_t t = 0; t < frames; ++t) {
        const int64_t first = t * kSubsampling;
        // last is clamped so a partial group reads only valid mel frames. count is never zero,
        // because t below frames implies first < melLength.
        const int64_t last = std::min(melLength, first + kSubsampling);
        Features sum{0, 0};
        for (int64_t m = first; m < last; ++m) {
            const float* row = mel.data() + m * kMelBins;
            // The loudest bin stands for each band's level: bins 0 to 39 for low, 64 to 127 for
            // high.
            sum.low += *std::max_element(row, row + kLowBandEnd);
            sum.high += *std::max_element(row + kHighBandStart, row + kMelBins);
        }
        const auto count = static_cast<float>(last - first);
        chunkRows.push_back({sum.low / count, sum.high / count});
    }

    // Slots by first appearance across cache, FIFO and chunk.
    std::vector<Features> all = embeddingRows(cache, cacheLength);
    const auto fifoRows = embeddingRows(fifo, fifoLength);
    all.insert(all.end(), fifoRows.begin(), fifoRows.end());
    all.insert(all.end(), chunkRows.begin(), chunkRows.end());
    // Slots start unassigned at -1, and each band takes the next free slot the first time any row
    // is active in it. At most two of the four slots are used. For example, a cache holding only
    // the high voice gives it slot 0, and a low voice first seen in the chunk gets slot 1.
    int64_t lowSlot = -1;
    int64_t highSlot = -1;
    int64_t nextSlot = 0;
    for (const auto& row : all) {
        if (lowSlot < 0 && active(row.low)) lowSlot = nextSlot++;
        if (highSlot < 0 && active(row.high)) highSlot = nextSlot++;
    }

    // The suffixed name is used when the bundle declares it, else the plain one, so one kernel
    // serves bundles written either way.
    const std::string predsName = call.description().outputDescriptionsByName.count("speaker_preds_out")
                                      ? "speaker_preds_out"
                                      : "speaker_preds";
    const std::string embsName = call.description().outputDescriptionsByName.count("chunk_pre_encoder_embs_out")
                                     ? "chunk_pre_encoder_embs_out"
                                     : "chunk_pre_encoder_embs";
    const std::string lengthsName =
        call.description().outputDescriptionsByName.count("chunk_pre_encoder_lengths_out")
            ? "chunk_pre_encoder_lengths_out"
            : "chunk_pre_encoder_lengths";

    MLMultiArray& preds = call.output(predsName);
    // Predictions are written row-major, kSlots per row, for every cache, FIFO and chunk row in
    // that order, so the output must hold all of them. Columns of unassigned slots are not written
    // here.
    if (static_cast<int64_t>(all.size()) * kSlots > preds.count()) {
        throw std::runtime_error("sortformer kernel: prediction output too small");
    }
    for (size_t r = 0; r < all.size(); ++r) {
        const auto base = static_cast<int64_t>(r) * kSlots;
        // At the threshold the probability is 0.5. A silent band at -16.6 gives sigmoid(1.5 x
        // -12.6), about 6e-9.
        if (lowSlot >= 0) preds.set(base + lowSlot, sigmoid(kGain * (all[r].low - kActivityThreshold)));
        if (highSlot >= 0) preds.set(base + highSlot, sigmoid(kGain * (all[r].high - kActivityThreshold)));
    }
    MLMultiArray& embs = call.output(embsName);
    for (size_t t = 0; t < chunkRows.size(); ++t) {
        // Only values 0 and 1 of each chunk row are set, at a row stride of kDims.
        embs.set(static_cast<int64_t>(t) * kDims, chunkRows[t].low);
        embs.set(static_cast<int64_t>(t) * kDims + 1, chunkRows[t].high);
    }
    // The number of chunk diarization frames, passed as a double because set takes one.
    call.output(lengthsName).set(int64_t{0}, static_cast<double>(frames));

    // Reached only when every check passed, so time and count cover completed calls.
    kernelCalls.fetch_add(1, std::memory_order_relaxed);
    kernelNanoseconds.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count(),
        std::memory_order_relaxed);
}

// Builds the writer shared by writeCompiled and writePackage. The declared prediction rows are
// spkcacheLen + fifoLen + chunk frames including both contexts, which matches the cache, FIFO,
// chunk row order the kernel writes.
MLBundleWriter makeWriter(const SortformerTestBundle& bundle) {
    const auto& c = bundle.config;
    const int64_t chunkFrames = c.chunkLen + c.chunkLeftContext + c.chunkRightContext;
    const std::string suffix = bundle.outputSuffix ? "_out" : "";
    MLBundleWriter writer(sortformerKernelId);
    writer.input(MLFeatureSpec::array("chunk", MLMultiArrayDataType::float32, {1, c.chunkMelFrames(), kMelBins}))
        .input(MLFeatureSpec::array("chunk_lengths", MLMultiArrayDataType::int32, {1}))
        .input(MLFeatureSpec::array("spkcache", MLMultiArrayDataType::float32, {1, c.spkcacheLen, kDims}))
        .input(MLFeatureSpec::array("spkcache_lengths", MLMultiArrayDataType::int32, {1}))
        .input(MLFeatureSpec::array("fifo", MLMultiArrayDataType::float32, {1, c.fifoLen, kDims}))
        .input(MLFeatureSpec::array("fifo_lengths", MLMultiArrayDataType::int32, {1}))
        .output(MLFeatureSpec::array("speaker_preds" + suffix, MLMultiArrayDataType::float32,
                                     {1, c.spkcacheLen + c.fifoLen + chunkFrames, kSlots}))
        .output(MLFeatureSpec::array("chunk_pre_encoder_embs" + suffix, bundle.embeddingType,
                                     {1, chunkFrames, kDims}))
        .output(MLFeatureSpec::array("chunk_pre_encoder_lengths" + suffix, MLMultiArrayDataType::int32, {1}));
    // A supplied map replaces the defaults entirely, so a test can drop or alter keys. std::map
    // hands them to the writer in key order.
    std::map<std::string, std::string> metadata = bundle.metadata.value_or(std::map<std::string, std::string>{
        {"chunk_len", std::to_string(c.chunkLen)},
        {"chunk_left_context", std::to_string(c.chunkLeftContext)},
        {"chunk_right_context", std::to_string(c.chunkRightContext)},
        {"fifo_len", std::to_string(c.fifoLen)},
        {"spkcache_len", std::to_string(c.spkcacheLen)},
    });
    for (const auto& [key, value] : metadata) writer.creatorDefined(key, value);
    return writer;
}

// Harmonics with 20 ms raised-cosine edges, so that onsets do not splash energy into the other band.
void addVoice(std::vector<float>& audio, Voice voice, double start, double end) {
    // first and last are sample indices, and last is clamped to the buffer. A turn running past
    // the end is cut, and one starting past the end writes nothing because the loop does not run.
    constexpr double rate = 16000.0;
    const auto first = static_cast<size_t>(std::llround(start * rate));
    const auto last = std::min(audio.size(), static_cast<size_t>(std::llround(end * rate)));
    // The ramp is 320 samples. edge climbs from 0 to 1 over the first 320 samples and falls back
    // to 0 at the last sample, and the raised cosine maps it to a smooth 0..1 gain. A turn of 640
    // samples or fewer never reaches full level.
    const double ramp = 0.02 * rate;
    const std::vector<std::pair<double, double>> partials =
        voice == Voice::low ? std::vector<std::pair<double, double>>{{220.0, 0.25}, {440.0, 0.12}, {660.0, 0.06}}
                            : std::vector<std::pair<double, double>>{{2200.0, 0.2}, {3100.0, 0.12}};
    for (size_t i = first; i < last; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double fromStart = static_cast<double>(i - first);
        const double toEnd = static_cast<double>(last - 1 - i);
        const double edge = std::min({1.0, fromStart / ramp, toEnd / ramp});
        const double gain = 0.5 - 0.5 * std::cos(M_PI * edge);
        double value = 0;
        for (const auto& [frequency, amplitude] : partials) value += amplitude * std::sin(2.0 * M_PI * frequency * t);
        // Adds instead of assigning, so overlapping turns mix.
        audio[i] += static_cast<float>(gain * value);
    }
}

}  // namespace

// call_once makes repeated and concurrent calls register only once.
void registerSortformerKernel() {
    static std::once_flag once;
    std::call_once(once, [] { platform::registerMLKernel(sortformerKernelId, sortformerKernel); });
}

SortformerKernelStats sortformerKernelStats() {
    return {kernelCalls.load(std::memory_order_relaxed), kernelNanoseconds.load(std::memory_order_relaxed)};
}

std::filesystem::path SortformerTestBundle::writeCompiled(const std::filesystem::path& folder,
                                                          const std::string& name) const {
    return makeWriter(*this).writeCompiled(folder, name);
}

std::filesystem::path SortformerTestBundle::writePackage(const std::filesystem::path& folder,
                                                         const std::string& name) const {
    return makeWriter(*this).writePackage(folder, name);
}

std::vector<float> renderDialogue(const std::vector<DialogueTurn>& turns, double seconds) {
    // seconds is rounded to a whole number of 16 kHz samples, and the turns are added in order
    // onto silence.
    std::vector<float> audio(static_cast<size_t>(std::llround(seconds * 16000.0)), 0.0f);
    for (const auto& turn : turns) addVoice(audio, turn.voice, turn.start, turn.end);
    return audio;
}

std::vector<float> renderVoice(Voice voice, double seconds) {
    return renderDialogue({{voice, 0.0, seconds}}, seconds);
}

// Every boundary is a multiple of 0.04 s. The voices change without a gap at 6.00 s and 15.20 s,
// and silence runs from 29.20 s to 30 s.
std::vector<DialogueTurn> standardDialogue() {
    return {
        {Voice::low, 0.40, 3.20},   {Voice::high, 3.60, 6.00},  {Voice::low, 6.00, 9.04},
        {Voice::high, 9.60, 10.80}, {Voice::low, 11.20, 15.20}, {Voice::high, 15.20, 19.60},
        {Voice::low, 20.40, 22.00}, {Voice::high, 22.40, 26.40}, {Voice::low, 26.80, 29.20},
    };
}

std::vector<float> repeatedDialogue(double seconds) {
    std::vector<DialogueTurn> turns;
    // A new copy starts every 30 s while the offset is below seconds, and renderDialogue cuts
    // whatever runs past the end. With seconds 45, copies start at 0 and 30 s.
    for (double offset = 0; offset < seconds; offset += 30.0) {
        for (auto turn : standardDialogue()) {
            turn.start += offset;
            turn.end += offset;
            turns.push_back(turn);
        }
    }
    return renderDialogue(turns, seconds);
}

}  // namespace sonavex::testsupport
