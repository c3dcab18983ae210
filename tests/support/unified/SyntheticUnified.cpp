/*
 * Writes synthetic model folders whose compiled bundles name kernel factories registered
 * in-process. The encoder kernel finds tone bursts in the normalised mel and writes, per encoder
 * frame, the token code and the code that must precede it. The decoder echoes the fed token into
 * its output and states, and the joint kernel emits a code only when the fed token matches the
 * required predecessor, else the blank. Every kernel invocation is timed and counted per stem in
 * one shared global counter that tests read and reset. registerKernels must run before any bundle
 * is loaded, and writeFolder does this itself.
 */
#include "tests/support/unified/SyntheticUnified.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"
#include "tests/support/KernelCalls.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/ToneSlots.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLKernelLoadContext;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// The mel bin count, the same as the encoder's declared "mel" input [1, 128, frames].
constexpr int64_t kMels = 128;
constexpr float kNormalisedThreshold = 0.3f;
// One counter set shared by all kernels; each Scope adds one call and its run time under a stem.
KernelCalls gUnifiedCalls;

// Per encoder frame: whether the signal band is on in at least 4 of its 8 mel frames. Normalisation keeps the
// order of one band's values over time, so on-frames of the burst tone sit above the band's mean, silence below.
std::vector<bool> onFrames(const float* mel, int64_t frames, int64_t validMel, int64_t encoderFrames) {
    const int band = toneslots::bands()[SyntheticUnified::signalSlot];
    std::vector<bool> out(static_cast<size_t>(encoderFrames), false);
    for (int64_t t = 0; t < encoderFrames; ++t) {
        int count = 0;
        // The mel is band-major, so band b at frame i is mel[b * frames + i]; frames past validMel
        // are not counted, so the last encoder frame may see fewer than 8.
        for (int64_t i = t * 8; i < std::min(validMel, t * 8 + 8); ++i)
            if (mel[band * frames + i] > kNormalisedThreshold) ++count;
        // For example, 4 of 8 on-frames count as on, while 3 do not.
        out[static_cast<size_t>(t)] = count >= 4;
    }
    return out;
}

platform::MLKernel encoderFactory(const MLKernelLoadContext& context) {
    const json p = json::parse(context.parametersJson);
    // at() throws when a bundle's parameters lack the key.
    const bool withLength = p.at("withLength").get<bool>();
    const int64_t extra = p.at("lengthExtra").get<int64_t>();
    return [withLength, extra](MLKernelInvocation& call) {
        KernelCalls::Scope scope(gUnifiedCalls, "encoder");
        const MLMultiArray& mel = call.inputArray("mel");
        const int64_t N = mel.shape()[2];
        // onFrames indexes a dense [1, 128, N] layout, which is read from this copy rather than
        // from the input array.
        const auto contiguous = mel.clone();
        // A negative or oversized mel_length is clamped into [0, N].
        const int64_t validMel = std::clamp<int64_t>(static_cast<int64_t>(call.inputArray("mel_length").get(int64_t{0})), 0, N);
        // For the 240000-sample offline window: 240000 / 160 + 1 = 1501 mel frames, and F = 1500 /
        // 8 = 187.
        const int64_t F = (N - 1) / 8;
        // Frames at or past `valid` are never scanned, so they keep element 0 at -1 (no token).
        const int64_t valid = std::min<int64_t>(validMel / 8, F);
        const auto on = onFrames(contiguous->data<float>(), N, validMel, F);
        MLMultiArray& encoded = call.output("encoder", {1, SyntheticUnified::width, F});
        encoded.fill(0);
        // Element 0 is -1 on every frame that holds no token, and elements 1 to 3 stay 0.
        for (int64_t t = 0; t < F; ++t) encoded.set({0, 0, t}, -1);
        // A burst of n frames is piece n - 1, read at the first silent frame after it. The window's first burst
        // may follow any token; later ones must follow the burst before them.
        int64_t previous = -2;
        // `previous` starts at -2, so the window's first read token may follow any token but
        // itself.
        int64_t run = 0;
        for (int64_t t = 0; t < valid; ++t) {
            if (on[static_cast<size_t>(t)]) {
                ++run;
                continue;
            }
            // Runs of 1 to 8 frames map to codes 100 to 107; longer runs give no token and leave
            // `previous` unchanged, and a run still on at the last valid frame is never read.
            if (run > 0 && run <= static_cast<int64_t>(SyntheticUnified::designedPieces().size())) {
                const int64_t code = 100 + run - 1;
                encoded.set({0, 0, t}, static_cast<double>(code));
                encoded.set({0, 1, t}, static_cast<double>(previous));
                previous = code;
            }
            run = 0;
        }
        // For example, with 1500 valid mel frames and extra 3, this reports 187 + 3 = 190.
        if (withLength) call.output("encoder_length", {1}).set(int64_t{0}, static_cast<double>(valid + extra));
    };
}

platform::MLKernel stepFactory(const MLKernelLoadContext& context) {
    const json p = json::parse(context.parametersJson);
    const std::string kind = p.at("kind").get<std::string>();
    // When the key is missing, the probability is written.
    const bool withProb = p.value("withProb", true);
    return [kind, withProb](MLKernelInvocation& call) {
        KernelCalls::Scope scope(gUnifiedCalls, kind);
        if (kind == "decoder") {
            const double token = call.inputArray("targets").get(int64_t{0});
            MLMultiArray& out = call.output("decoder");
            out.fill(0);
            // Element 0 carries the fed token to the joint kernel as decoder_step[0], and element
            // 1 exposes h_in[0], the token fed before it.
            out.set(int64_t{0}, token);
            out.set(int64_t{1}, call.inputArray("h_in").get(int64_t{0}));
            MLMultiArray& h = call.output("h_out");
            MLMultiArray& c = call.output("c_out");
            h.copyFrom(call.inputArray("h_in"));
            c.copyFrom(call.inputArray("c_in"));
            // The returned states hold the token in element 0, so the next call's h_in[0] is this
            // call's token.
            h.set(int64_t{0}, token);
            c.set(int64_t{0}, token);
            return;
        }
        const MLMultiArray& enc = call.inputArray("encoder_step");
        const double code = enc.get(int64_t{0});
        const double before = enc.get(int64_t{1});
        const double fed = call.inputArray("decoder_step").get(int64_t{0});
        // For example, code 101 with predecessor 100 emits only when the decoder was last fed 100;
        // a first burst (before -2) with code 100 emits on any fed token except 100.
        const bool emit = code >= 0 && (before == -2 ? fed != code : fed == before);
        const double token = emit ? code : static_cast<double>(SyntheticUnified::blank);
        call.output("token_id").set(int64_t{0}, token);
        // For example, code 103 gives 0.5103, and the blank always gives 0.9.
        if (withProb) call.output("token_prob").set(int64_t{0}, emit ? 0.5 + code / 10000.0 : 0.9);
    };
}

MLFeatureSpec f32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::float32, std::move(shape));
}
MLFeatureSpec i32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::int32, std::move(shape));
}

void writeEncoder(const fs::path& folder, const std::string& file, int64_t windowSamples,
                  const SyntheticUnifiedOptions& options) {
    // 160 samples per mel frame at 16 kHz is 10 ms, so 8 mel frames make one 80 ms encoder frame.
    const int64_t melFrames = windowSamples / 160 + 1;
    MLBundleWriter w("test.unified.encoder");
    w.input(f32("mel", {1, kMels, melFrames})).input(i32("mel_length", {1}));
    w.output(f32("encoder", {1, SyntheticUnified::width, (melFrames - 1) / 8}));
    if (!options.omitEncoderLength) w.output(i32("encoder_length", {1}));
    w.parameters(json{{"withLength", !options.omitEncoderLength}, {"lengthExtra", options.encoderLengthExtra}}.dump());
    // The stem drops the ".mlmodelc" suffix, so `file` is expected to end with it.
    const std::string stem = file.substr(0, file.size() - std::string(".mlmodelc").size());
    w.writeCompiled(folder, stem);
}

// Matching is by exact file name.
bool omitted(const std::vector<std::string>& omit, std::string_view name) {
    return std::find(omit.begin(), omit.end(), name) != omit.end();
}

}  // namespace

const std::vector<std::string>& SyntheticUnified::designedPieces() {
    // "." has no B prefix, so text() joins it to the previous word with no space.
    static const std::vector<std::string> pieces{B + "hello", B + "world", B + "this", B + "is",
                                                 B + "a",     B + "test",  ".",        B + "again"};
    return pieces;
}

int64_t SyntheticUnified::tokenId(const std::string& piece) {
    const auto& pieces = designedPieces();
    auto it = std::find(pieces.begin(), pieces.end(), piece);
    if (it == pieces.end()) throw std::invalid_argument("not a designed piece: " + piece);
    // For example, B + "is" sits in slot 3 and gets id 103; an unknown piece throws.
    return 100 + (it - pieces.begin());
}

std::string SyntheticUnified::vocabularyJson() {
    json vocab = json::object();
    // Filler entries cover ids 0 to 1023, so every id below the blank has an entry; 100 to 107 are
    // overwritten below with the designed pieces.
    for (int64_t id = 0; id < blank; ++id) vocab[std::to_string(id)] = B + "f" + std::to_string(id);
    const auto& pieces = designedPieces();
    for (size_t slot = 0; slot < pieces.size(); ++slot) vocab[std::to_string(100 + slot)] = pieces[slot];
    return vocab.dump();
}

std::vector<float> SyntheticUnified::audio(const std::vector<UnifiedBurst>& bursts, int64_t minimumSamples) {
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(minimumSamples, 0)), 0.0f);
    for (const auto& burst : bursts)
        toneslots::addBurst(samples, signalSlot, burst.startFrame, tokenId(burst.piece) - 100 + 1, burst.amplitude);
    // At least one silent frame after the last burst, where it is read.
    int64_t end = 0;
    // end = start + length + 1: B + "world" (2 frames) from frame 10 is on in frames 10 and 11 and
    // read in frame 12, so 13 frames are needed.
    for (const auto& burst : bursts) end = std::max(end, burst.startFrame + tokenId(burst.piece) - 100 + 2);
    // The buffer only grows; a longer minimumSamples is kept.
    if (static_cast<int64_t>(samples.size()) < end * toneslots::frameSamples)
        samples.resize(static_cast<size_t>(end * toneslots::frameSamples), 0.0f);
    return samples;
}

std::vector<UnifiedBurst> SyntheticUnified::sentence(const std::vector<std::string>& pieces, int64_t startFrame,
                                                     int64_t gap) {
    std::vector<UnifiedBurst> out;
    int64_t frame = startFrame;
    for (const auto& piece : pieces) {
        const int64_t length = tokenId(piece) - 100 + 1;
        out.push_back({piece, frame, 0.3f});
        // For example, B + "hello" then B + "world" from frame 0 with gap 2: the second starts at
        // 0 + 1 + 2 = 3.
        frame += length + gap;
    }
    return out;
}

std::string SyntheticUnified::text(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        std::string p = piece;
        // For example, {B + "hello", B + "world", "."} reads "hello world."; the leading space is
        // trimmed below, and all-space or empty input gives "".
        if (p.rfind(B, 0) == 0) p = " " + p.substr(B.size());
        out += p;
    }
    const auto first = out.find_first_not_of(' ');
    return first == std::string::npos ? "" : out.substr(first);
}

void SyntheticUnified::writeFolder(const fs::path& folder, const SyntheticUnifiedOptions& options) {
    registerKernels();
    fs::create_directories(folder);
    for (auto precision : options.precisions) {
        if (options.offline) {
            const std::string file(ModelNames::ParakeetUnified::offlineEncoderFile(precision));
            // The offline encoder's window is fixed at 240000 samples.
            if (!omitted(options.omit, file)) writeEncoder(folder, file, 240000, options);
        }
        for (const auto& [chunk, right] : options.streamingContexts) {
            const UnifiedConfig config = UnifiedConfig::streaming(chunk, right);
            const auto file = ModelNames::ParakeetUnified::streamingEncoderFile(precision, config.contextSuffix());
            if (!omitted(options.omit, file)) writeEncoder(folder, file, config.windowSamples(), options);
        }
    }
    // The decoder states are [2, 1, hidden], and h_out and c_out share this shape.
    const std::vector<int64_t> state{2, 1, hidden};
    if (!omitted(options.omit, ModelNames::ParakeetUnified::decoderFile)) {
        MLBundleWriter w("test.unified.step");
        w.input(i32("targets", {1, 1})).input(i32("target_length", {1})).input(f32("h_in", state)).input(f32("c_in", state));
        w.output(f32("decoder", {1, hidden, 1})).output(f32("h_out", state)).output(f32("c_out", state));
        w.parameters(json{{"kind", "decoder"}}.dump());
        w.writeCompiled(folder, "parakeet_unified_decoder");
    }
    if (!omitted(options.omit, ModelNames::ParakeetUnified::jointDecisionFile)) {
        MLBundleWriter w("test.unified.step");
        w.input(f32("encoder_step", {1, width, 1})).input(f32("decoder_step", {1, hidden, 1}));
        w.output(i32("token_id", {1}));
        if (options.withTokenProb) w.output(f32("token_prob", {1}));
        w.parameters(json{{"kind", "joint"}, {"withProb", options.withTokenProb}}.dump());
        w.writeCompiled(folder, "parakeet_unified_joint_decision_single_step");
    }
    if (!omitted(options.omit, ModelNames::ParakeetUnified::vocab))
        platform::fs::writeFile(folder / "vocab.json", vocabularyJson());
}

void SyntheticUnified::registerKernels() {
    static std::once_flag once;
    // call_once makes repeated or concurrent calls register each factory only once.
    std::call_once(once, [] {
        platform::registerMLKernelFactory("test.unified.encoder", encoderFactory);
        platform::registerMLKernelFactory("test.unified.step", stepFactory);
    });
}

// Counts are per stem since the last resetCounters, summed over every kernel of that stem.
int64_t SyntheticUnified::callCount(const std::string& stem) { return gUnifiedCalls.count(stem); }

int64_t SyntheticUnified::kernelNanoseconds() { return gUnifiedCalls.nanoseconds(); }

void SyntheticUnified::resetCounters() { gUnifiedCalls.reset(); }

}  // namespace sonavex::testsupport
