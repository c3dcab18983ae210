/*
 * Implements the four scripted kernels of the Canary model set, plus helpers that write their
 * bundles and synthesise matching audio. Data flows from audio to the preprocessor, which puts a
 * per-160-sample peak in mel bin 0 and the frame index in bin 1. The encoder puts the peak over 8
 * mel frames in hidden 0 and the frame index in hidden 1. The decoder rounds peak × scale back to
 * token ids and answers one id per call, and the projection turns that id into one-hot logits.
 * Each stage checks that its input carries the previous stage's markers, so a wrong layout,
 * transposition or length throws runtime_error. registerCanaryKernels must run before any bundle
 * is loaded; writeCanaryModelSet calls it itself.
 */
#include "tests/support/asr/CanaryScriptedModels.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

namespace sonavex::testsupport {

namespace {

using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLKernelLoadContext;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Fixed model geometry; the kernels reject inputs whose shapes differ. 160 samples make one mel
// frame and 8 mel frames make one encoder frame, so 240000 samples give 1501 mel frames and 188
// encoder frames.
constexpr int64_t kSamples = 240000;
constexpr int64_t kMelBins = 128;
constexpr int64_t kMelFrames = 1501;
constexpr int64_t kFrames = 188;
constexpr int64_t kHidden = 1024;
constexpr int64_t kVocab = 16384;
// The decoder answers this id once every decoded id has been fed back; writeCanaryModelSet maps it
// to "<|endoftext|>" in vocab.json.
constexpr int64_t kEos = 3;

// Every kernel check failure surfaces as a runtime_error whose message is prefixed with "canary
// kernel: ".
void require(bool condition, const std::string& message) {
    if (!condition) throw std::runtime_error("canary kernel: " + message);
}

// Reads element 0 of a length input as an integer, truncating any fraction.
int64_t firstInt(const MLMultiArray& a) { return static_cast<int64_t>(a.get(int64_t{0})); }

void preprocessor(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const MLMultiArray& signal = call.inputArray("audio_signal");
    require(signal.shape() == std::vector<int64_t>{1, kSamples}, "audio_signal must be [1, 240000]");
    const int64_t length = firstInt(call.inputArray("audio_length"));
    require(length >= 0 && length <= kSamples, "audio_length out of range");
    const float* samples = signal.data<float>();
    // Samples beyond audio_length must be zero, so a caller that leaves stale audio in the padded
    // tail fails here.
    for (int64_t i = length; i < kSamples; ++i) require(samples[i] == 0.0f, "padding is not zero");
    MLMultiArray& mel = call.output("processed", {1, kMelBins, kMelFrames});
    float* out = mel.data<float>();
    const auto& s = mel.strides();
    for (int64_t m = 0; m < kMelFrames; ++m) {
        float peak = 0;
        // Bin 0 of mel frame m is the largest magnitude among samples 160m to 160m+159 that lie
        // inside audio_length; frames wholly past the length keep peak 0.
        for (int64_t i = m * 160; i < std::min(length, m * 160 + 160); ++i) peak = std::max(peak, std::fabs(samples[i]));
        out[m * s[2]] = peak;
        // Bin 1 holds the frame index so the encoder can verify it received this output unchanged
        // and in [mel, frame] order.
        out[s[1] + m * s[2]] = static_cast<float>(m);
    }
    // Example: length 1000 gives 1000/160+1 = 7 frames; a full 240000 gives 1501, the cap.
    call.output("processed_length", {1}).set(int64_t{0}, static_cast<double>(std::min(kMelFrames, length / 160 + 1)));
}

void encoder(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const MLMultiArray& features = call.inputArray("features");
    require(features.shape() == std::vector<int64_t>{1, kMelBins, kMelFrames}, "features shape");
    const int64_t length = firstInt(call.inputArray("features_length"));
    require(length >= 1 && length <= kMelFrames, "features_length out of range");
    // Spot-checks three frames (first, middle, last) of the frame-index marker rather than all
    // 1501.
    for (int64_t m : {int64_t{0}, int64_t{700}, kMelFrames - 1}) {
        require(features.get({0, 1, m}) == static_cast<double>(m), "features are not the preprocessor's output");
    }
    MLMultiArray& out = call.output("encoder", {1, kHidden, kFrames});
    for (int64_t t = 0; t < kFrames; ++t) {
        double peak = 0;
        // Encoder frame t takes the max of mel frames 8t to 8t+7 that lie below features_length,
        // so frames past the length stay 0.
        for (int64_t m = 8 * t; m < std::min(length, 8 * t + 8); ++m) peak = std::max(peak, features.get({0, 0, m}));
        out.set({0, 0, t}, peak);
        out.set({0, 1, t}, static_cast<double>(t));
    }
    // Rounds up: 1501 mel frames give (1501+7)/8 = 188, and 7 mel frames give 1.
    call.output("encoder_length", {1}).set(int64_t{0}, static_cast<double>(std::min(kFrames, (length + 7) / 8)));
}

// Runs at load time. It reads scale and promptLength from the bundle parameters and the declared
// output width, then returns a kernel that captures them. Parsing or at() throws if either key is
// absent.
platform::MLKernel makeDecoder(const MLKernelLoadContext& context) {
    const json parameters = json::parse(context.parametersJson);
    const int64_t scale = parameters.at("scale").get<int64_t>();
    const int64_t promptLength = parameters.at("promptLength").get<int64_t>();
    const auto& out = context.description.outputDescriptionsByName.at("decoder").multiArrayConstraint->shape;
    const int64_t width = out.at(2);
    return [scale, promptLength, width](MLKernelInvocation& call) {
        checkDeclaredInputs(call);
        const MLMultiArray& ids = call.inputArray("input_ids");
        const MLMultiArray& mask = call.inputArray("decoder_mask");
        const MLMultiArray& embeddings = call.inputArray("encoder_embeddings");
        const MLMultiArray& encoderMask = call.inputArray("encoder_mask");
        require(embeddings.shape() == std::vector<int64_t>{1, kFrames, kHidden}, "encoder_embeddings shape");
        const int64_t L = ids.shape().at(1);
        int64_t valid = 0;
        while (valid < kFrames && encoderMask.get({0, valid}) == 1.0) ++valid;
        for (int64_t t = valid; t < kFrames; ++t) require(encoderMask.get({0, t}) == 0.0, "encoder mask not a prefix");
        std::vector<int64_t> sequence;
        int64_t previous = 0;
        for (int64_t t = 0; t < valid; ++t) {
            // Hidden unit 1 of frame t must equal t; an encoder output passed hidden-major instead
            // of transposed to [1, frames, hidden] fails here.
            require(embeddings.get({0, t, 1}) == static_cast<double>(t), "embeddings are not frame-major");
            // Recovers the id from the peak: a burst of amplitude 7/500 rounds back to 7 with
            // scale 500.
            const auto id = static_cast<int64_t>(std::llround(embeddings.get({0, t, 0}) * static_cast<double>(scale)));
            // Collapses runs: consecutive frames with the same non-zero id yield one id, and a
            // zero frame ends a run, so the same id twice in a row appears twice only with silence
            // between.
            if (id > 0 && id != previous) sequence.push_back(id);
            previous = id;
        }
        int64_t filled = 0;
        while (filled < L && mask.get({0, filled}) == 1.0) ++filled;
        // Example: promptLength 10 and 12 filled positions mean 2 ids were produced; positions 10
        // and 11 must hold sequence[0] and sequence[1], and the answer is sequence[2].
        const int64_t produced = filled - promptLength;
        require(produced >= 0, "prompt shorter than declared");
        for (int64_t i = 0; i < produced && i < static_cast<int64_t>(sequence.size()); ++i) {
            require(static_cast<int64_t>(ids.get({0, promptLength + i})) == sequence[static_cast<size_t>(i)],
                    "fed-back ids differ from the decoded ones");
        }
        // Once produced reaches the sequence size, every further call answers kEos.
        const int64_t next = produced < static_cast<int64_t>(sequence.size()) ? sequence[static_cast<size_t>(produced)]
                                                                              : kEos;
        MLMultiArray& hidden = call.output("decoder", {1, L, width});
        // Only the row at the last filled position is written here, with the answer in hidden unit
        // 0.
        hidden.set({0, filled - 1, 0}, static_cast<double>(next));
    };
}

// Rounds hidden unit 0 and writes logit 10 at that id; an id outside [0, 16384) sets no element.
void projection(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const MLMultiArray& hidden = call.inputArray("hidden");
    require(hidden.shape() == std::vector<int64_t>{1, kHidden}, "hidden shape");
    const auto id = static_cast<int64_t>(std::llround(hidden.get({0, 0})));
    MLMultiArray& logits = call.output("logits", {1, kVocab});
    if (id >= 0 && id < kVocab) logits.set({0, id}, 10.0);
}

}  // namespace

// Registration runs once per process under call_once, so repeated calls from tests or from
// writeCanaryModelSet register nothing twice.
void registerCanaryKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel("test.canary.preprocessor", preprocessor);
        platform::registerMLKernel("test.canary.encoder", encoder);
        platform::registerMLKernelFactory("test.canary.decoder", makeDecoder);
        platform::registerMLKernel("test.canary.projection", projection);
    });
}

// Writes bundles named Preprocessor, options.encoderName, options.decoderName and Projection into
// folder, each tied to its kernel id, and optionally vocab.json. The declared shapes are what the
// loaded models advertise; decoderSteps, decoderOutputWidth and logitsType let tests vary them.
void writeCanaryModelSet(const std::filesystem::path& folder, const CanaryScriptOptions& options) {
    registerCanaryKernels();
    platform::fs::createDirectories(folder);
    using F = MLFeatureSpec;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    MLBundleWriter("test.canary.preprocessor")
        .input(F::array("audio_signal", f32, {1, kSamples}))
        .input(F::array("audio_length", i32, {1}))
        .output(F::array("processed", f32, {1, kMelBins, kMelFrames}))
        .output(F::array("processed_length", i32, {1}))
        .writeCompiled(folder, "Preprocessor");
    MLBundleWriter("test.canary.encoder")
        .input(F::array("features", f32, {1, kMelBins, kMelFrames}))
        .input(F::array("features_length", i32, {1}))
        .output(F::array("encoder", f32, {1, kHidden, kFrames}))
        .output(F::array("encoder_length", i32, {1}))
        .writeCompiled(folder, options.encoderName);
    // L sets the declared length of input_ids and decoder_mask and the middle dimension of the
    // decoder output.
    const int64_t L = options.decoderSteps;
    MLBundleWriter("test.canary.decoder")
        .input(F::array("input_ids", i32, {1, L}))
        .input(F::array("decoder_mask", f32, {1, L}))
        .input(F::array("encoder_embeddings", f32, {1, kFrames, kHidden}))
        .input(F::array("encoder_mask", f32, {1, kFrames}))
        .output(F::array("decoder", f32, {1, L, options.decoderOutputWidth}))
        .parameters(json{{"scale", options.scale}, {"promptLength", options.promptLength}}.dump())
        .writeCompiled(folder, options.decoderName);
    MLBundleWriter projectionWriter("test.canary.projection");
    projectionWriter.input(F::array("hidden", f32, {1, kHidden})).output(F::array("logits", options.logitsType, {1, kVocab}));
    if (options.projectionAsPackage) {
        projectionWriter.writePackage(folder, "Projection");
    } else {
        projectionWriter.writeCompiled(folder, "Projection");
    }
    if (options.writeVocabulary) {
        json vocab = json::object();
        vocab["3"] = "<|endoftext|>";
        for (int64_t id : options.vocabularyIds) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
        platform::fs::writeFile(folder / "vocab.json", vocab.dump());
    }
}

// Produces samplesPerToken samples per id with amplitude id/scale. n keeps counting across tokens,
// so the 32-sample sine period stays continuous. The sample where n%32 == 8 reaches sin(π/2) = 1,
// so any 160-sample window inside one burst peaks at exactly id/scale. A zero id produces silence,
// which splits decoder runs.
std::vector<float> canaryToneAudio(const std::vector<int64_t>& ids, int64_t samplesPerToken, int64_t scale) {
    std::vector<float> audio;
    audio.reserve(ids.size() * static_cast<size_t>(samplesPerToken));
    int64_t n = 0;
    for (int64_t id : ids) {
        const float amplitude = static_cast<float>(id) / static_cast<float>(scale);
        for (int64_t i = 0; i < samplesPerToken; ++i, ++n) {
            audio.push_back(amplitude * static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n % 32) / 16.0)));
        }
    }
    return audio;
}

}  // namespace sonavex::testsupport
