/*
 * Builds a synthetic Parakeet model folder whose kernels turn designed tone bursts back into known
 * tokens. The preprocessor computes a log-mel spectrogram. The encoder, or the fused preprocessor,
 * maps each group of 8 mel frames to its dominant tone slot and, at each burst's first frame,
 * writes the slot's token id and the burst length into channels 0 and 1 of "encoder". The joint
 * reads those two values back and emits the token or blank, while the decoder echoes the fed
 * token. writeFolder calls registerKernels and then writes bundle specs with each version's names,
 * shapes and kernel parameters. Every kernel call is timed into process-wide atomic counters.
 */
#include "tests/support/parakeet/SyntheticParakeet.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/ToneSlots.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLKernelLoadContext;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Shape = platform::MLMultiArrayShapeConstraint::SizeRange;

namespace {
// One encoder frame is 8 mel hops: 8 × 160 = 1280 samples.
constexpr int kMels = 128;
constexpr int kHop = 160;
constexpr int64_t kFrameSamples = 1280;

// Process-wide totals, atomic because kernels on different threads add to them.
std::atomic<int64_t> gKernelNanoseconds{0};
std::atomic<int64_t> gKernelCalls{0};

// Adds the time from construction to destruction, so a timer placed first in a kernel body covers
// the whole call, including output writing and early returns.
struct KernelTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~KernelTimer() {
        gKernelNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                   start)
                                  .count();
        ++gKernelCalls;
    }
};

// One front end per thread, built on first use there, so concurrent kernel calls do not share its
// state.
AudioMelSpectrogram& melFrontEnd() {
    thread_local AudioMelSpectrogram mel({.nMels = kMels, .hopLength = kHop});
    return mel;
}

// Per encoder frame: the token id whose burst starts there (-1 elsewhere) and the burst's length.
struct EncoderFrames {
    std::vector<int64_t> codes;
    std::vector<int64_t> lengths;
};

// dominantSlots gives one slot per encoder frame, negative for none, from the first min(melLength,
// melFrames) mel frames. A burst is a run of equal slots, and only its first frame gets the token
// and the run length; e.g. slots [-1, 3, 3, 3, 5] give codes [-1, t3, -1, -1, t5] and lengths [0,
// 3, 0, 0, 1].
EncoderFrames encodeMel(const float* mel, int64_t bandStride, int64_t frameStride, int64_t melFrames,
                        int64_t melLength, int64_t encoderFrames, const std::vector<int64_t>& slotTokens) {
    const std::vector<int64_t> slotPerFrame =
        toneslots::dominantSlots(mel, bandStride, frameStride, std::min(melLength, melFrames), encoderFrames);
    EncoderFrames out{std::vector<int64_t>(static_cast<size_t>(encoderFrames), -1),
                      std::vector<int64_t>(static_cast<size_t>(encoderFrames), 0)};
    for (int64_t t = 0; t < encoderFrames; ++t) {
        const int64_t slot = slotPerFrame[static_cast<size_t>(t)];
        // Skips silent frames and frames that continue the previous frame's slot.
        if (slot < 0 || (t > 0 && slotPerFrame[static_cast<size_t>(t - 1)] == slot)) continue;
        // Counts the run forward from t, so two bursts of the same tone with no silent frame
        // between them merge into one.
        int64_t length = 1;
        while (t + length < encoderFrames && slotPerFrame[static_cast<size_t>(t + length)] == slot) ++length;
        out.codes[static_cast<size_t>(t)] = slotTokens[static_cast<size_t>(slot)];
        out.lengths[static_cast<size_t>(t)] = length;
    }
    return out;
}

// Only channels 0 and 1 of the [1, hidden, T] output are written, addressed through the array's
// strides; the other channels are left as output() created them.
void writeEncoderOutputs(MLKernelInvocation& call, const EncoderFrames& frames, int64_t hidden, int64_t encoderLength) {
    const auto T = static_cast<int64_t>(frames.codes.size());
    MLMultiArray& encoder = call.output("encoder", {1, hidden, T});
    float* data = encoder.data<float>();
    const auto& strides = encoder.strides();
    for (int64_t t = 0; t < T; ++t) {
        data[t * strides[2]] = static_cast<float>(frames.codes[static_cast<size_t>(t)]);
        data[strides[1] + t * strides[2]] = static_cast<float>(frames.lengths[static_cast<size_t>(t)]);
    }
    MLMultiArray& length = call.output("encoder_length", {1});
    length.set(int64_t{0}, static_cast<double>(encoderLength));
}

// Index i of the list is the token for slot i; a missing "slotTokens" key makes at() throw.
std::vector<int64_t> slotTokensFrom(const json& parameters) {
    std::vector<int64_t> tokens;
    for (const auto& id : parameters.at("slotTokens")) tokens.push_back(id.get<int64_t>());
    return tokens;
}

// Parameters are parsed once at load and captured by value. hidden defaults to 512, and slot
// tokens are read only for the fused form.
platform::MLKernel preprocessorFactory(const MLKernelLoadContext& context) {
    const json parameters = json::parse(context.parametersJson);
    const bool fused = parameters.value("fused", false);
    const int64_t hidden = parameters.value("hidden", int64_t{512});
    const std::vector<int64_t> slotTokens = fused ? slotTokensFrom(parameters) : std::vector<int64_t>{};
    return [fused, hidden, slotTokens](MLKernelInvocation& call) {
        KernelTimer timer;
        const MLMultiArray& signal = call.inputArray("audio_signal");
        const int64_t n = signal.shape()[1];
        const int64_t declared = static_cast<int64_t>(call.inputArray("audio_length").get(int64_t{0}));
        std::vector<float> samples;
        // A contiguous signal is copied straight from its buffer; any other layout goes through
        // toFloatVector. n is read as dimension 1 of a [1, n] signal.
        if (signal.isContiguous()) {
            const float* data = signal.data<float>();
            samples.assign(data, data + n);
        } else {
            samples = signal.toFloatVector();
        }
        auto result = melFrontEnd().computeFlat(samples);
        const int64_t frames = result.numFrames;
        // The declared length is clamped to [0, n]; e.g. 16000 declared samples in a 240000 window
        // give 16000 / 160 + 1 = 101, while the mel itself covers all n samples.
        const int64_t melLength = std::clamp<int64_t>(declared, 0, n) / kHop + 1;
        if (fused) {
            // Fused path: it produces ceil(frames / 8) encoder frames and writes no mel outputs.
            // encoder_length is ceil(min(melLength, frames) / 8); e.g. 101 gives (101 + 7) / 8 =
            // 13.
            const int64_t T = (frames + 7) / 8;
            auto encoded = encodeMel(result.mel.data(), frames, 1, frames, melLength, T, slotTokens);
            writeEncoderOutputs(call, encoded, hidden, (std::min(melLength, frames) + 7) / 8);
            return;
        }
        // Unfused path: the full mel over every frame is output, but mel_length reports only the
        // declared part.
        MLMultiArray& mel = call.output("mel", {1, kMels, frames});
        mel.assign(result.mel);
        call.output("mel_length", {1}).set(int64_t{0}, static_cast<double>(melLength));
    };
}

// hidden defaults to 1024 here, and slotTokens is required.
platform::MLKernel encoderFactory(const MLKernelLoadContext& context) {
    const json parameters = json::parse(context.parametersJson);
    const int64_t hidden = parameters.value("hidden", int64_t{1024});
    const std::vector<int64_t> slotTokens = slotTokensFrom(parameters);
    return [hidden, slotTokens](MLKernelInvocation& call) {
        KernelTimer timer;
        const MLMultiArray& mel = call.inputArray("mel");
        const int64_t frames = mel.shape()[2];
        const int64_t melLength = static_cast<int64_t>(call.inputArray("mel_length").get(int64_t{0}));
        const int64_t T = (frames + 7) / 8;
        std::shared_ptr<MLMultiArray> contiguous;
        const MLMultiArray* source = &mel;
        // A non-contiguous mel is cloned first, and the clone's buffer is read with band stride
        // frames and frame stride 1.
        if (!mel.isContiguous()) {
            contiguous = mel.clone();
            source = contiguous.get();
        }
        auto encoded = encodeMel(source->data<float>(), frames, 1, frames, melLength, T, slotTokens);
        // mel_length is clamped to [0, frames]; e.g. 101 of 1501 frames gives 13.
        writeEncoderOutputs(call, encoded, hidden, (std::clamp<int64_t>(melLength, 0, frames) + 7) / 8);
    };
}

// Element 0 of decoder holds the fed token; it is the value the joint compares against when this
// output reaches it as decoder_step. The h and c states pass through unchanged.
void decoderKernel(MLKernelInvocation& call) {
    KernelTimer timer;
    const double token = call.inputArray("targets").get(int64_t{0});
    call.output("decoder").set(int64_t{0}, token);
    call.output("h_out").copyFrom(call.inputArray("h_in"));
    call.output("c_out").copyFrom(call.inputArray("c_in"));
}

// A missing "blank" parameter makes at() throw at load.
platform::MLKernel jointFactory(const MLKernelLoadContext& context) {
    const json parameters = json::parse(context.parametersJson);
    const int64_t blank = parameters.at("blank").get<int64_t>();
    return [blank](MLKernelInvocation& call) {
        KernelTimer timer;
        const MLMultiArray& step = call.inputArray("encoder_step");
        const double code = step.get({0, 0, 0});
        const double length = step.get({0, 1, 0});
        // Like a trained joint, it does not repeat the token it was just fed at the frame that produced it.
        const double lastLabel = call.inputArray("decoder_step").get({0, 0, 0});
        // A token is emitted only where a burst starts (code ≥ 0) and it differs from the fed
        // label. Re-running the same frame with the token just emitted fed back therefore gives
        // blank. Duration is the burst length clamped to [1, 4]; e.g. a 6-frame burst gives 4 and
        // a 2-frame burst gives 2, while blank advances one frame.
        const bool token = code >= 0 && code != lastLabel;
        call.output("token_id").set(int64_t{0}, token ? code : static_cast<double>(blank));
        call.output("token_prob").set(int64_t{0}, token ? 0.95 : 0.99);
        call.output("duration").set(int64_t{0}, token ? std::min(4.0, std::max(1.0, length)) : 1.0);
    };
}

// Shorthands for float32 ranged, float32 fixed and int32 fixed feature specs.
MLFeatureSpec ranged(const std::string& name, std::vector<int64_t> shape, std::vector<Shape> ranges) {
    return MLFeatureSpec::ranged(name, MLMultiArrayDataType::float32, std::move(shape), std::move(ranges));
}
MLFeatureSpec f32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::float32, std::move(shape));
}
MLFeatureSpec i32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::int32, std::move(shape));
}
}  // namespace

// ---- Vocabulary and audio ----------------------------------------------------------------------------------------

const std::vector<std::string>& SyntheticParakeet::designedPieces() {
    // Index i is tone slot i for audio() and for writeFolder's slotTokens. The literals are split
    // before "a", "cat" and "don" because those start with hex digits that a \x escape would
    // otherwise absorb.
    static const std::vector<std::string> pieces{
        "\xE2\x96\x81hello", "\xE2\x96\x81world", "\xE2\x96\x81this", "\xE2\x96\x81is",  "\xE2\x96\x81" "a",
        "\xE2\x96\x81test",  "\xE2\x96\x81the",   "\xE2\x96\x81" "cat", "\xE2\x96\x81sat", "\xE2\x96\x81on",
        "\xE2\x96\x81mat",   "\xE2\x96\x81" "don", "'",                "t",                "\xE2\x96\x81go",
        ",",                 "\xE2\x96\x81hel",   "lo",               ".",                "?",
        "!",                 "\xE2\x96\x81saw",   "\xE2\x96\x81sa",   "\xE2\x96\x81we"};
    return pieces;
}

// Designed pieces take id 100 + slot, except ".", "?" and "!", which get fixed ids per version
// (v3: 7883, 7956, 8020; otherwise 1000 to 1002). They overwrite any filler already at that id.
SyntheticParakeet::SyntheticParakeet(AsrModelVersion version) : version_(version) {
    const int64_t blank = AsrModelVersions::blankId(version);
    // Every id below blank first gets a filler piece; the literal is split before "f" for the same
    // hex-escape reason as the piece table.
    for (int64_t id = 0; id < blank; ++id) vocabulary_[id] = "\xE2\x96\x81" "f" + std::to_string(id);
    const auto& pieces = designedPieces();
    for (size_t slot = 0; slot < pieces.size(); ++slot) {
        int64_t id = 100 + static_cast<int64_t>(slot);
        const bool v3 = version == AsrModelVersion::v3;
        if (pieces[slot] == ".") id = v3 ? 7883 : 1000;
        if (pieces[slot] == "?") id = v3 ? 7956 : 1001;
        if (pieces[slot] == "!") id = v3 ? 8020 : 1002;
        vocabulary_[id] = pieces[slot];
        ids_[pieces[slot]] = id;
    }
}

// Throws invalid_argument for anything that is not a designed piece.
int64_t SyntheticParakeet::tokenId(const std::string& piece) const {
    auto it = ids_.find(piece);
    if (it == ids_.end()) throw std::invalid_argument("not a designed piece: " + piece);
    return it->second;
}

// Length is the larger of minimumSamples and, for each burst, one frame past its end times 1280;
// e.g. a burst at frame 3 lasting 2 frames needs (3 + 2 + 1) × 1280 = 7680 samples. The tone comes
// from the piece's index in designedPieces.
std::vector<float> SyntheticParakeet::audio(const std::vector<ToneBurst>& bursts, int64_t minimumSamples) const {
    int64_t total = minimumSamples;
    for (const auto& burst : bursts) total = std::max(total, (burst.startFrame + burst.frames + 1) * kFrameSamples);
    std::vector<float> samples(static_cast<size_t>(total), 0.0f);
    const auto& pieces = designedPieces();
    for (const auto& burst : bursts) {
        auto it = std::find(pieces.begin(), pieces.end(), burst.piece);
        if (it == pieces.end()) throw std::invalid_argument("not a designed piece: " + burst.piece);
        toneslots::addBurst(samples, static_cast<size_t>(it - pieces.begin()), burst.startFrame, burst.frames,
                            burst.amplitude);
    }
    return samples;
}

// Each burst starts frames + gapFrames after the previous one; e.g. three pieces from frame 2 with
// the defaults start at 2, 5 and 8. Amplitude is always 0.3.
std::vector<ToneBurst> SyntheticParakeet::sentence(const std::vector<std::string>& pieces, int64_t startFrame,
                                                   int64_t frames, int64_t gapFrames) {
    std::vector<ToneBurst> bursts;
    int64_t at = startFrame;
    for (const auto& piece : pieces) {
        bursts.push_back({piece, at, frames, 0.3f});
        at += frames + gapFrames;
    }
    return bursts;
}

// Only pieces are written, in the vocabulary's iteration order; ids themselves are not stored.
std::string SyntheticParakeet::vocabularyJson() const {
    json array = json::array();
    for (const auto& [id, piece] : vocabulary_) array.push_back(piece);
    return array.dump();
}

// ---- Bundles -----------------------------------------------------------------------------------------------------

void SyntheticParakeet::registerKernels() {
    // call_once runs these registrations only on the first call, even with concurrent callers. The
    // decoder takes no parameters, so it is registered as a plain kernel rather than a factory.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernelFactory("test.parakeet.preprocessor", preprocessorFactory);
        platform::registerMLKernelFactory("test.parakeet.encoder", encoderFactory);
        platform::registerMLKernel("test.parakeet.decoder", decoderKernel);
        platform::registerMLKernelFactory("test.parakeet.joint", jointFactory);
        registerStandardKernels();
        toneslots::bands();
    });
}

// A layout file name found in options.omit skips that file; bundles are written under the stem of
// their layout name.
void SyntheticParakeet::writeFolder(const fs::path& folder, const SyntheticFolderOptions& options) const {
    registerKernels();
    fs::create_directories(folder);
    const AsrModelFileLayout layout = AsrModelFileLayout::of(version_, options.precision);
    const int64_t hidden = AsrModelVersions::encoderHiddenSize(version_);
    const int64_t layers = AsrModelVersions::decoderLayers(version_);
    const bool fused = AsrModelVersions::hasFusedEncoder(version_);
    auto omitted = [&](const std::string& name) {
        return std::find(options.omit.begin(), options.omit.end(), name) != options.omit.end();
    };
    // Slot order, so the encoder maps slot i to tokenId(designedPieces()[i]).
    json slotTokens = json::array();
    for (const auto& piece : designedPieces()) slotTokens.push_back(tokenId(piece));

    // The declared shapes assume a 240000-sample window: 240000 / 160 + 1 = 1501 mel frames and
    // (1501 + 7) / 8 = 188 encoder frames. audio_signal's length dimension has no upper bound.
    const std::vector<int64_t> window{1, 240000};
    const int64_t melFrames = 240000 / kHop + 1;
    const int64_t encoderFrames = (melFrames + 7) / 8;
    if (!omitted(layout.preprocessor)) {
        MLBundleWriter writer("test.parakeet.preprocessor");
        writer.input(ranged("audio_signal", window, {{1, 1}, {1, std::nullopt}}))
            .input(i32("audio_length", {1}));
        // Versions with a fused encoder get encoder outputs, hidden and slot tokens on the
        // preprocessor; the others get mel outputs and fused set to false.
        if (fused) {
            writer.output(f32("encoder", {1, hidden, encoderFrames})).output(i32("encoder_length", {1}));
            writer.parameters(json{{"fused", true}, {"hidden", hidden}, {"slotTokens", slotTokens}}.dump());
        } else {
            writer.output(f32("mel", {1, kMels, melFrames})).output(i32("mel_length", {1}));
            writer.parameters(json{{"fused", false}}.dump());
        }
        writer.writeCompiled(folder, fs::path(layout.preprocessor).stem().string());
    }
    // The encoder bundle is written only when the layout names one.
    if (layout.encoder && !omitted(*layout.encoder)) {
        MLBundleWriter("test.parakeet.encoder")
            .input(ranged("mel", {1, kMels, melFrames}, {{1, 1}, {kMels, kMels}, {1, std::nullopt}}))
            .input(i32("mel_length", {1}))
            .output(f32("encoder", {1, hidden, encoderFrames}))
            .output(i32("encoder_length", {1}))
            .parameters(json{{"hidden", hidden}, {"slotTokens", slotTokens}}.dump())
            .writeCompiled(folder, fs::path(*layout.encoder).stem().string());
    }
    // The decoder state is [layers, 1, 640] with the version's layer count; this bundle gets no
    // parameters.
    if (!omitted(layout.decoder)) {
        MLBundleWriter("test.parakeet.decoder")
            .input(i32("targets", {1, 1}))
            .input(i32("target_length", {1}))
            .input(f32("h_in", {layers, 1, 640}))
            .input(f32("c_in", {layers, 1, 640}))
            .output(f32("decoder", {1, 1, 640}))
            .output(f32("h_out", {layers, 1, 640}))
            .output(f32("c_out", {layers, 1, 640}))
            .writeCompiled(folder, fs::path(layout.decoder).stem().string());
    }
    // The joint takes one encoder column [1, hidden, 1] and one decoder column; its only parameter
    // is the version's blank id.
    if (!omitted(layout.joint)) {
        MLBundleWriter("test.parakeet.joint")
            .input(f32("encoder_step", {1, hidden, 1}))
            .input(f32("decoder_step", {1, 640, 1}))
            .output(i32("token_id", {1, 1, 1}))
            .output(f32("token_prob", {1, 1, 1}))
            .output(i32("duration", {1, 1, 1}))
            .parameters(json{{"blank", AsrModelVersions::blankId(version_)}}.dump())
            .writeCompiled(folder, fs::path(layout.joint).stem().string());
    }
    // corruptCtcHead takes precedence: the bundle then names a kernel id that registerKernels
    // never registers; otherwise it uses the echo kernel.
    if (options.withCtcHead || options.corruptCtcHead) {
        MLBundleWriter(options.corruptCtcHead ? "test.parakeet.unregistered" : echoKernelId)
            .input(f32("x", {1}))
            .output(f32("x_out", {1}))
            .writeCompiled(folder, "CtcHead");
    }
    // Binary mode keeps the JSON bytes as written.
    if (!omitted(layout.vocabulary)) {
        std::ofstream(folder / layout.vocabulary, std::ios::binary) << vocabularyJson();
    }
}

// The counters are process-wide and cover every SyntheticParakeet and thread, so reset them before
// a measurement.
int64_t SyntheticParakeet::kernelNanoseconds() { return gKernelNanoseconds.load(); }
int64_t SyntheticParakeet::kernelCalls() { return gKernelCalls.load(); }
void SyntheticParakeet::resetKernelCounters() {
    gKernelNanoseconds = 0;
    gKernelCalls = 0;
}

}  // namespace sonavex::testsupport
