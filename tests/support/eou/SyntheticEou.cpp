/*
 * Builds a synthetic model folder for end-of-utterance tests. writeFolder registers four scripted
 * kernels once, then writes one compiled bundle per model with fixed feature names and shapes,
 * plus a vocabulary file. Each bundle carries a JSON parameter string that the matching factory
 * parses at load time and captures in the kernel lambda. The encoder kernel chains its four caches
 * through a stamp held in each cache's first element, so predictions must feed back the previous
 * outputs in order. The decoder, joint and fused kernels then replay the scripted symbols frame by
 * frame, and gEncoderCalls counts encoder invocations across every loaded encoder.
 */
#include "tests/support/eou/SyntheticEou.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ml/Kernel.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLKernelLoadContext;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace sizes = StreamingChunkSizes;

namespace {

// Process-wide and atomic because kernels may run on any thread; every encoder invocation
// increments it, encoderCalls reads it, and nothing resets it.
std::atomic<int64_t> gEncoderCalls{0};

// Shorthands for float32 and int32 array feature specs with the given name and shape.
MLFeatureSpec f32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::float32, std::move(shape));
}
MLFeatureSpec i32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::int32, std::move(shape));
}

// Parses the bundle parameters once at load time and captures them by value; a missing "script",
// "frames" or "valid" key makes json::at throw, while the two flags default to false.
platform::MLKernel encoderFactory(const MLKernelLoadContext& context) {
    const json parameters = json::parse(context.parametersJson);
    const auto script = parameters.at("script").get<std::vector<std::vector<std::vector<int32_t>>>>();
    const int64_t frames = parameters.at("frames").get<int64_t>();
    const int64_t valid = parameters.at("valid").get<int64_t>();
    const bool omitEncoded = parameters.value("omitEncoded", false);
    const bool rank2 = parameters.value("rank2", false);
    return [=](MLKernelInvocation& call) {
        ++gEncoderCalls;
        const MLMultiArray& signal = call.inputArray("audio_signal");
        // The length input must equal the signal's third dimension, so a [1, 128, melFrames]
        // signal needs audio_length equal to melFrames.
        if (static_cast<int64_t>(call.inputArray("audio_length").get(int64_t{0})) != signal.shape()[2]) {
            throw std::runtime_error("audio_length does not match the features");
        }
        // The stamp is the chunk count since the caches were made: the first zero caches carry 0,
        // each call writes stamp + 1 into every new cache, and the next call reads 1, and so on.
        const auto stamp = static_cast<int64_t>(call.inputArray("cache_last_channel_len").get(int64_t{0}));
        const double pre = call.inputArray("pre_cache").get(int64_t{0});
        const double channel = call.inputArray("cache_last_channel").get(int64_t{0});
        const double time = call.inputArray("cache_last_time").get(int64_t{0});
        // All four caches must carry the same stamp; zeros fed with a nonzero length, or an output
        // kept from an older call, leave a mismatch and the call throws.
        if (pre != static_cast<double>(stamp) || channel != static_cast<double>(stamp) ||
            time != static_cast<double>(stamp)) {
            throw std::runtime_error("caches are not the encoder's previous outputs");
        }
        const auto next = static_cast<double>(stamp + 1);
        call.output("new_pre_cache").set(int64_t{0}, next);
        call.output("new_cache_last_channel").set(int64_t{0}, next);
        call.output("new_cache_last_time").set(int64_t{0}, next);
        call.output("new_cache_last_channel_len").set(int64_t{0}, next);
        // The caches are written before this return, so cache chaining still works for the variant
        // without encoded_output.
        if (omitEncoded) return;
        MLMultiArray& out = rank2 ? call.output("encoded_output", {SyntheticEou::hidden, frames})
                                  : call.output("encoded_output", {1, SyntheticEou::hidden, frames});
        // Each frame gets its first and second scripted symbols, with blank filling any that are
        // missing and symbols past the second ignored. Frames at or past valid get
        // beyondValidToken and then blank, and frames outside the script are all blank. With
        // script[0] = {{10}, {11, eou}} and stamp 0, frame 0 encodes (10, blank) and frame 1
        // encodes (11, eou).
        for (int64_t t = 0; t < frames; ++t) {
            std::vector<int32_t> symbols;
            if (t >= valid) {
                symbols = {SyntheticEou::beyondValidToken};
            } else if (stamp < static_cast<int64_t>(script.size()) &&
                       t < static_cast<int64_t>(script[static_cast<size_t>(stamp)].size())) {
                symbols = script[static_cast<size_t>(stamp)][static_cast<size_t>(t)];
            }
            for (int64_t k = 0; k < 2; ++k) {
                const double value =
                    k < static_cast<int64_t>(symbols.size()) ? symbols[static_cast<size_t>(k)] : SyntheticEou::blank;
                if (rank2) {
                    out.set({k, t}, value);
                } else {
                    out.set({0, k, t}, value);
                }
            }
        }
    };
}

// The decoder output holds -5 at every time step but the last, where element 0 carries the fed
// token, so steps 3 and token 11 give -5, -5, 11 along the last axis. h_out is h_in with element 0
// raised by one, and c passes through unchanged.
platform::MLKernel decoderFactory(const MLKernelLoadContext& context) {
    const int64_t steps = json::parse(context.parametersJson).at("steps").get<int64_t>();
    return [steps](MLKernelInvocation& call) {
        const double token = call.inputArray("targets").get(int64_t{0});
        MLMultiArray& out = call.output("decoder");
        for (int64_t s = 0; s + 1 < steps; ++s) out.set({0, 0, s}, -5.0);
        out.set({0, 0, steps - 1}, token);
        MLMultiArray& h = call.output("h_out");
        h.copyFrom(call.inputArray("h_in"));
        h.set(int64_t{0}, h.get(int64_t{0}) + 1.0);
        call.output("c_out").copyFrom(call.inputArray("c_in"));
    };
}

// Picks the answer for one encoder frame: the second symbol when the last token equals the first
// symbol, otherwise the first symbol. Frame (10, 11) after token 10 gives 11, and after any other
// token it gives 10. A frame whose second symbol is blank therefore yields blank once its first
// symbol has been emitted.
double choose(const MLMultiArray& encoderStep, double last) {
    const double first = encoderStep.get({0, 0, 0});
    const double second = encoderStep.get({0, 1, 0});
    return last == first ? second : first;
}

// With "empty" set, token_id is created with shape {0} and no element is written.
platform::MLKernel jointFactory(const MLKernelLoadContext& context) {
    const bool empty = json::parse(context.parametersJson).value("empty", false);
    return [empty](MLKernelInvocation& call) {
        // Element 0 of decoder_step is compared against the frame, which is where the decoder
        // kernel places the token it was fed.
        const double token = choose(call.inputArray("encoder_step"), call.inputArray("decoder_step").get({0, 0, 0}));
        if (empty) {
            call.output("token_id", {0});
            return;
        }
        call.output("token_id").set(int64_t{0}, token);
    };
}

// Does the decoder and joint work in one call: the choice is made against the fed target directly,
// and h and c change as in the decoder kernel, so both paths emit the same tokens for one script.
void fusedKernel(MLKernelInvocation& call) {
    const double token = choose(call.inputArray("encoder_step"), call.inputArray("targets").get(int64_t{0}));
    call.output("token_id").set(int64_t{0}, token);
    MLMultiArray& h = call.output("h_out");
    h.copyFrom(call.inputArray("h_in"));
    h.set(int64_t{0}, h.get(int64_t{0}) + 1.0);
    call.output("c_out").copyFrom(call.inputArray("c_in"));
}

}  // namespace

// Built once on first use as a function-local static; id 900 is also beyondValidToken, so the
// frame past the valid ones decodes to a known piece.
const std::map<int64_t, std::string>& SyntheticEou::vocabulary() {
    static const std::map<int64_t, std::string> vocabulary{{10, B + "hello"}, {11, B + "world"}, {12, B + "good"},
                                                           {13, "bye"},       {14, "."},         {15, B + "again"},
                                                           {900, B + "extra"}};
    return vocabulary;
}

// Linear search over the map by piece; an unknown piece throws invalid_argument instead of
// returning a sentinel id.
int32_t SyntheticEou::tokenId(const std::string& piece) {
    for (const auto& [id, p] : vocabulary()) {
        if (p == piece) return static_cast<int32_t>(id);
    }
    throw std::invalid_argument("no synthetic piece " + piece);
}

// Ids become decimal string keys because JSON object keys are strings.
std::string SyntheticEou::vocabularyJson() {
    json object = json::object();
    for (const auto& [id, piece] : vocabulary()) object[std::to_string(id)] = piece;
    return object.dump();
}

// call_once makes repeated calls from any test or thread register each kernel exactly once.
void SyntheticEou::registerKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernelFactory("test.eou.encoder", encoderFactory);
        platform::registerMLKernelFactory("test.eou.decoder", decoderFactory);
        platform::registerMLKernelFactory("test.eou.joint", jointFactory);
        platform::registerMLKernel("test.eou.fused", fusedKernel);
    });
}

int64_t SyntheticEou::encoderCalls() { return gEncoderCalls.load(); }

// Registers the kernels first so that loading the written bundles finds their factories by name.
void SyntheticEou::writeFolder(const fs::path& folder, const SyntheticEouOptions& options) {
    registerKernels();
    fs::create_directories(folder);
    // True when the exact bundle or file name appears in options.omit.
    auto omitted = [&](const std::string& name) {
        return std::find(options.omit.begin(), options.omit.end(), name) != options.omit.end();
    };
    const StreamingChunkSize size = options.chunkSize;
    const int64_t melFrames = sizes::melFrames(size);
    const int64_t valid = sizes::validOutputLen(size);
    // The encoder emits one frame more than the valid output length, and that extra frame carries
    // beyondValidToken; a valid length of 2 gives 3 encoded frames.
    const int64_t frames = valid + 1;
    // Shape shared by the h and c inputs and outputs of the decoder and fused bundles.
    const std::vector<int64_t> state{1, 1, 640};

    if (!omitted("streaming_encoder")) {
        MLBundleWriter writer("test.eou.encoder");
        writer.input(f32("audio_signal", {1, 128, melFrames}))
            .input(i32("audio_length", {1}))
            .input(f32("pre_cache", {1, 128, sizes::preCacheSize(size)}))
            .input(f32("cache_last_channel", {17, 1, 70, 512}))
            .input(f32("cache_last_time", {17, 1, 512, 8}))
            .input(i32("cache_last_channel_len", {1}))
            .output(f32("new_pre_cache", {1, 128, sizes::preCacheSize(size)}))
            .output(f32("new_cache_last_channel", {17, 1, 70, 512}))
            .output(f32("new_cache_last_time", {17, 1, 512, 8}))
            .output(i32("new_cache_last_channel_len", {1}));
        // The declared shape mirrors the rank2 flag the kernel receives, so the spec and the
        // written output agree.
        if (!options.omitEncodedOutput) {
            writer.output(options.rank2EncodedOutput ? f32("encoded_output", {hidden, frames})
                                                     : f32("encoded_output", {1, hidden, frames}));
        }
        // The script, frame counts and flags reach the kernel only through these parameters, which
        // encoderFactory parses.
        writer
            .parameters(json{{"script", options.script},
                             {"frames", frames},
                             {"valid", valid},
                             {"omitEncoded", options.omitEncodedOutput},
                             {"rank2", options.rank2EncodedOutput}}
                            .dump())
            .writeCompiled(folder, "streaming_encoder");
    }
    if (!omitted("decoder")) {
        MLBundleWriter("test.eou.decoder")
            .input(i32("targets", {1, 1}))
            .input(i32("target_length", {1}))
            .input(f32("h_in", state))
            .input(f32("c_in", state))
            .output(f32("decoder", {1, 640, options.decoderSteps}))
            .output(f32("h_out", state))
            .output(f32("c_out", state))
            .parameters(json{{"steps", options.decoderSteps}}.dump())
            .writeCompiled(folder, "decoder");
    }
    if (!omitted("joint_decision")) {
        MLBundleWriter("test.eou.joint")
            .input(f32("encoder_step", {1, hidden, 1}))
            .input(f32("decoder_step", {1, 640, 1}))
            .output(i32("token_id", {1}))
            .parameters(json{{"empty", options.emptyTokenId}}.dump())
            .writeCompiled(folder, "joint_decision");
    }
    // The fused bundle needs both withFused and its name being absent from omit.
    if (options.withFused && !omitted("decoder_joint_decision_fused")) {
        MLBundleWriter("test.eou.fused")
            .input(i32("targets", {1, 1}))
            .input(f32("h_in", state))
            .input(f32("c_in", state))
            .input(f32("encoder_step", {1, hidden, 1}))
            .output(i32("token_id", {1}))
            .output(f32("h_out", state))
            .output(f32("c_out", state))
            .writeCompiled(folder, "decoder_joint_decision_fused");
    }
    // Writes the vocabulary with ids as string keys, as vocabularyJson builds it.
    if (!omitted("vocab.json")) std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson();
}

}  // namespace sonavex::testsupport
