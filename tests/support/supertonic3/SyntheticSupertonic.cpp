/*
 * Fake Supertonic-3 stages, as four kernels that check their inputs and compute simple known
 * functions, plus a writer that lays out a repository of bundles, configuration, a character table
 * and voice styles. Tests steer and inspect the kernels through one Script: setScriptedDuration
 * and setVocoderLength set what the duration predictor and vocoder return, while the estimator
 * logs each call and the vocoder its input shape. resetScript restores the defaults and clears the
 * logs between tests. writeSupertonicRepository registers the kernels first, so the bundles it
 * writes can be loaded right away.
 */
#include "tests/support/supertonic3/SyntheticSupertonic.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testing::supertonic3 {

namespace fs = std::filesystem;
using platform::MLMultiArrayDataType;
using sonavex::testsupport::MLBundleWriter;
using sonavex::testsupport::MLFeatureSpec;
using Range = platform::MLMultiArrayShapeConstraint::SizeRange;

namespace {

// T is the padded text length and C the latent channels. samplesPerFrame 3072 equals tts.json's
// 512 × 6, and C equals 24 × 6.
constexpr int64_t T = 128, C = 144, embDim = 256, samplesPerFrame = 3072;

struct Script {
    std::mutex mutex;
    float duration = 1.0f;
    std::optional<int64_t> vocoderLength;
    std::vector<EstimatorCall> calls;
    std::vector<int64_t> vocoderShape;
};

Script& script() {
    static Script s;
    return s;
}

// Rejects any nonzero id where text_mask is 0. It ignores the style and returns only the scripted
// duration as its single value.
void durationPredictor(platform::MLKernelInvocation& call) {
    const auto& ids = call.inputArray("text_ids");
    const auto& mask = call.inputArray("text_mask");
    for (int64_t i = 0; i < T; ++i)
        if (mask.get({0, 0, i}) == 0.0 && ids.get({0, i}) != 0.0) throw std::runtime_error("ids beyond the text mask");
    (void)call.inputArray("style_dp");
    std::lock_guard lock(script().mutex);
    call.output("duration", {1}).set(0, script().duration);
}

void textEncoder(platform::MLKernelInvocation& call) {
    const auto& ids = call.inputArray("text_ids");
    const auto& style = call.inputArray("style_ttl");
    auto& out = call.output("text_emb");
    // text_emb[d][t] = id × 1e-3 + style_ttl[0][0][d]. For example, id 5 with a style value of
    // 0.0002 gives 0.0052.
    for (int64_t d = 0; d < embDim; ++d)
        for (int64_t t = 0; t < T; ++t) out.set({0, d, t}, ids.get({0, t}) * 1e-3 + style.get({0, 0, d}));
}

void vectorEstimator(platform::MLKernelInvocation& call) {
    const auto& latent = call.inputArray("noisy_latent");
    const auto& mask = call.inputArray("latent_mask");
    (void)call.inputArray("text_emb");
    (void)call.inputArray("style_ttl");
    (void)call.inputArray("text_mask");
    const int64_t P = latent.shape()[2];
    if (mask.shape()[2] != P) throw std::runtime_error("latent mask length differs from the latent's");
    // `valid` counts the leading ones. A mask of 1,1,0,0 gives 2, while 1,0,1 throws because a one
    // follows a zero.
    int64_t valid = 0;
    bool ended = false;
    for (int64_t t = 0; t < P; ++t) {
        const double m = mask.get({0, 0, t});
        if (m == 1.0 && ended) throw std::runtime_error("latent mask is not ones then zeros");
        if (m == 1.0) ++valid;
        else ended = true;
    }
    const float step = static_cast<float>(call.inputArray("current_step").get(0));
    const float total = static_cast<float>(call.inputArray("total_step").get(0));
    {
        std::lock_guard lock(script().mutex);
        auto& calls = script().calls;
        // The first call, or the first after a finished run (previous step + 1 reaches its total),
        // must be step 0. Otherwise the step must follow the previous one, so a total of 3 allows
        // 0,1,2,0,1,2 and so on.
        const float expected = calls.empty() || calls.back().currentStep + 1 >= calls.back().totalStep
                                   ? 0.0f
                                   : calls.back().currentStep + 1;
        if (step != expected || step >= total) throw std::runtime_error("steps out of order");
        // Logged only after the checks pass, so a rejected call leaves no entry.
        calls.push_back({call.modelName(), step, total, P, valid});
    }
    auto& out = call.output("denoised_latent", {1, C, P});
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < P; ++t) {
            const double x = latent.get({0, c, t});
            if (t >= valid && x != 0.0) throw std::runtime_error("latent set on a masked frame");
            // Valid frames are halved and shifted. For x = 0.4 at step 1 this gives 0.2 + 0.02 =
            // 0.22; masked frames stay 0.
            out.set({0, c, t}, t < valid ? 0.5 * x + 0.01 * (step + 1) : 0.0);
        }
    }
}

void vocoder(platform::MLKernelInvocation& call) {
    const auto& latent = call.inputArray("latent");
    const int64_t L = latent.shape()[2];
    std::optional<int64_t> scripted;
    {
        std::lock_guard lock(script().mutex);
        script().vocoderShape = latent.shape();
        scripted = script().vocoderLength;
    }
    // Without a scripted length the output is L × 3072 samples. A scripted length replaces it
    // whether it is shorter or longer.
    const int64_t length = scripted.value_or(L * samplesPerFrame);
    auto& wav = call.output("wav", {1, length});
    for (int64_t i = 0; i < length; ++i) {
        const int64_t j = i / samplesPerFrame;
        // Sample i reads frame i / 3072 and channel (i mod 3072) mod 144, so i = 3075 reads
        // channel 3 of frame 1. Samples past the last frame are 0.
        wav.set(i, j < L ? latent.get({0, (i % samplesPerFrame) % C, j}) : 0.0);
    }
}

// With `fixed`, the latent, mask and output have exactly that many frames. Without it they accept
// any length of at least 1, with 16 as the declared default.
void writeEstimator(const fs::path& folder, const std::string& name, std::optional<int64_t> fixed) {
    const auto latentSpec = [&](const std::string& feature, int64_t rows) {
        if (fixed) return MLFeatureSpec::array(feature, MLMultiArrayDataType::float32, {1, rows, *fixed});
        return MLFeatureSpec::ranged(feature, MLMultiArrayDataType::float32, {1, rows, 16},
                                     {Range{1, 1}, Range{rows, rows}, Range{1, std::nullopt}});
    };
    MLBundleWriter("test.supertonic.vectorEstimator")
        .input(latentSpec("noisy_latent", C))
        .input(MLFeatureSpec::array("text_emb", MLMultiArrayDataType::float32, {1, embDim, T}))
        .input(MLFeatureSpec::array("style_ttl", MLMultiArrayDataType::float32, {1, 50, 256}))
        .input(latentSpec("latent_mask", 1))
        .input(MLFeatureSpec::array("text_mask", MLMultiArrayDataType::float32, {1, 1, T}))
        .input(MLFeatureSpec::array("current_step", MLMultiArrayDataType::float32, {1}))
        .input(MLFeatureSpec::array("total_step", MLMultiArrayDataType::float32, {1}))
        .output(latentSpec("denoised_latent", C))
        .writeCompiled(folder, name);
}

}  // namespace

void registerSupertonicKernels() {
    // call_once keeps repeated repository writes from registering the kernels again.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel("test.supertonic.durationPredictor", durationPredictor);
        platform::registerMLKernel("test.supertonic.textEncoder", textEncoder);
        platform::registerMLKernel("test.supertonic.vectorEstimator", vectorEstimator);
        platform::registerMLKernel("test.supertonic.vocoder", vocoder);
    });
}

void setScriptedDuration(float seconds) {
    std::lock_guard lock(script().mutex);
    script().duration = seconds;
}

void setVocoderLength(std::optional<int64_t> samples) {
    std::lock_guard lock(script().mutex);
    script().vocoderLength = samples;
}

std::vector<EstimatorCall> estimatorCalls() {
    std::lock_guard lock(script().mutex);
    return script().calls;
}

std::vector<int64_t> vocoderLatentShape() {
    std::lock_guard lock(script().mutex);
    return script().vocoderShape;
}

// Restores the same defaults the Script starts with.
void resetScript() {
    std::lock_guard lock(script().mutex);
    script().duration = 1.0f;
    script().vocoderLength.reset();
    script().calls.clear();
    script().vocoderShape.clear();
}

std::string indexerJson() {
    std::string out = "[";
    // '~' is compared by its character value. Every other entry cycles through 1 to 200.
    for (int v = 0; v < 0x250; ++v) {
        if (v) out += ",";
        out += v == '~' ? "-1" : std::to_string(v % 200 + 1);
    }
    return out + "]";
}

// The counter runs over the whole tensor in row-major order, so dims {1, 2, 3} give [[[0, 1e-4,
// 2e-4], [3e-4, 4e-4, 5e-4]]]. std::to_string writes each value with six decimals.
std::string styleJson(const std::vector<int64_t>& ttlDims, const std::vector<int64_t>& dpDims) {
    const auto component = [](const std::vector<int64_t>& dims) {
        std::string data = "[";
        int64_t counter = 0;
        for (int64_t a = 0; a < dims[0]; ++a) {
            data += a ? ",[" : "[";
            for (int64_t b = 0; b < dims[1]; ++b) {
                data += b ? ",[" : "[";
                for (int64_t c = 0; c < dims[2]; ++c) {
                    if (c) data += ",";
                    data += std::to_string(static_cast<double>(counter++) * 1e-4);
                }
                data += "]";
            }
            data += "]";
        }
        data += "]";
        std::string dimsText = "[";
        for (size_t i = 0; i < dims.size(); ++i) dimsText += (i ? "," : "") + std::to_string(dims[i]);
        // dimsText starts with "[" and is closed here, and each component is tagged float32.
        return R"({"data":)" + data + R"(,"dims":)" + dimsText + R"(],"type":"float32"})";
    };
    return R"({"style_ttl":)" + component(ttlDims) + R"(,"style_dp":)" + component(dpDims) + "}";
}

void writeSupertonicRepository(const fs::path& folder) {
    registerSupertonicKernels();
    MLBundleWriter("test.supertonic.durationPredictor")
        .input(MLFeatureSpec::array("text_ids", MLMultiArrayDataType::int32, {1, T}))
        .input(MLFeatureSpec::array("text_mask", MLMultiArrayDataType::float32, {1, 1, T}))
        .input(MLFeatureSpec::array("style_dp", MLMultiArrayDataType::float32, {1, 8, 16}))
        .output(MLFeatureSpec::array("duration", MLMultiArrayDataType::float32, {1}))
        .writeCompiled(folder, "DurationPredictor");
    MLBundleWriter("test.supertonic.textEncoder")
        .input(MLFeatureSpec::array("text_ids", MLMultiArrayDataType::int32, {1, T}))
        .input(MLFeatureSpec::array("text_mask", MLMultiArrayDataType::float32, {1, 1, T}))
        .input(MLFeatureSpec::array("style_ttl", MLMultiArrayDataType::float32, {1, 50, 256}))
        .output(MLFeatureSpec::array("text_emb", MLMultiArrayDataType::float32, {1, embDim, T}))
        .writeCompiled(folder, "TextEncoder");
    // The vocoder declares a flexible latent length but a fixed 16-frame wav. The kernel sizes its
    // output from the latent actually passed in, or from the scripted length.
    MLBundleWriter("test.supertonic.vocoder")
        .input(MLFeatureSpec::ranged("latent", MLMultiArrayDataType::float32, {1, C, 16},
                                     {Range{1, 1}, Range{C, C}, Range{1, std::nullopt}}))
        .output(MLFeatureSpec::array("wav", MLMultiArrayDataType::float32, {1, 16 * samplesPerFrame}))
        .writeCompiled(folder, "Vocoder");
    // The root estimator and the int8/int6/int4 variants accept any length. Only int8 and int4 get
    // the fixed L128, L256 and L512 buckets, all under VectorEstimatorVariants.
    writeEstimator(folder, "VectorEstimator", std::nullopt);
    const fs::path variants = folder / "VectorEstimatorVariants";
    for (const char* q : {"int8", "int6", "int4"}) writeEstimator(variants, std::string("VectorEstimator_") + q, std::nullopt);
    for (const char* q : {"int8", "int4"})
        for (const int64_t bucket : {128, 256, 512})
            writeEstimator(variants, "VectorEstimator_L" + std::to_string(bucket) + "_" + q, bucket);
    platform::fs::writeFile(folder / "tts.json",
                            R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
    platform::fs::writeFile(folder / "unicode_indexer.json", indexerJson());
    platform::fs::createDirectories(folder / "voice_styles");
    // Each voice file uses the default dims {1, 50, 256} and {1, 8, 16}, matching the style inputs
    // the bundles declare.
    for (const char* voice : {"F1", "F2", "F3"})
        platform::fs::writeFile(folder / "voice_styles" / (std::string(voice) + ".json"), styleJson());
}

}  // namespace sonavex::testing::supertonic3
