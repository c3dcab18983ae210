/*
 * Provides fake kernels and model folders for a streaming transducer speech recognizer. The
 * encoder kernel finds a tone slot per output frame in the mel input. It writes each new token
 * (100 + slot) and the token expected to precede it into channels 0 and 1. It carries a chunk
 * counter, the last token, the last slot and a mel checksum in its caches, which it checks on the
 * next call. The step kernel plays decoder, joint, batched joint or a fused form; each form
 * reduces to decide(). The writers declare shapes and a parameters JSON, and the factories parse
 * that JSON back. gNemotronCalls counts calls and time per stem.
 */
#include "tests/support/nemotron/SyntheticNemotron.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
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

constexpr int64_t kMels = 128;
constexpr int64_t kProjWidth = 640;
// Shared by every kernel built here. Each call opens a Scope under its bundle's stem.
KernelCalls gNemotronCalls;

std::mutex gEncoderHookMutex;
SyntheticNemotron::EncoderHook gEncoderHook;

// The hook is copied under the lock and run outside it, so the hook may call setEncoderHook
// without waiting on this lock.
void runEncoderHook(int64_t run) {
    SyntheticNemotron::EncoderHook hook;
    {
        std::lock_guard lock(gEncoderHookMutex);
        hook = gEncoderHook;
    }
    if (hook) hook(run);
}

// Matches when each of the first min(count, 40) values equals (i % 17) * 0.01 + 0.1; for example,
// index 17 must hold 0.1. An empty array is never a probe.
bool isProbe(const float* data, int64_t count) {
    for (int64_t i = 0; i < std::min<int64_t>(count, 40); ++i)
        if (data[i] != static_cast<float>(i % 17) * 0.01f + 0.1f) return false;
    return count > 0;
}

// A checksum of mel frames [first, first + count) of a contiguous [1, M, N] array.
float melChecksum(const float* mel, int64_t M, int64_t N, int64_t first, int64_t count) {
    // Each element is weighted by m + 1 + (j + 1) * 131 (132 for m=0, j=0), so swapped bins or
    // frames change the sum. The sum accumulates in double and is returned as float.
    double sum = 0;
    for (int64_t j = 0; j < count; ++j)
        for (int64_t m = 0; m < M; ++m)
            sum += static_cast<double>(mel[m * N + first + j]) * static_cast<double>(m + 1 + (j + 1) * 131);
    return static_cast<float>(sum);
}

// The fields mirror the parameters JSON, with the same defaults as the factory. agedBlank -2
// matches no code, because codes start at 100.
struct EncoderParameters {
    std::string stem;
    int64_t blank = 0;
    int64_t pre = 9;
    int64_t width = 8;
    bool zero = false;
    bool projection = false;
    bool stateful = false;
    bool flat = false;
    std::map<int64_t, int64_t> promptTags;
    int64_t agedBlank = -2;
    bool failSilentSecond = false;
    int64_t projWidth = 640;
};

platform::MLKernel encoderFactory(const MLKernelLoadContext& context) {
    const json p = json::parse(context.parametersJson);
    EncoderParameters e;
    // at() throws on a missing required key; the optional keys fall back to the defaults below.
    e.stem = p.at("stem").get<std::string>();
    e.blank = p.at("blank").get<int64_t>();
    e.pre = p.at("pre").get<int64_t>();
    e.width = p.at("width").get<int64_t>();
    e.zero = p.value("zero", false);
    e.projection = p.value("projection", false);
    e.stateful = p.value("stateful", false);
    e.flat = p.value("flat", false);
    e.agedBlank = p.value("agedBlank", int64_t{-2});
    e.failSilentSecond = p.value("failSilentSecond", false);
    e.projWidth = p.value("projWidth", int64_t{640});
    if (p.contains("promptTags"))
        for (const auto& [prompt, tag] : p.at("promptTags").items()) e.promptTags[std::stoll(prompt)] = tag.get<int64_t>();
    return [e](MLKernelInvocation& call) {
        KernelCalls::Scope scope(gNemotronCalls, e.stem);
        const MLMultiArray& melInput = call.inputArray("mel");
        auto mel = melInput.clone();
        const int64_t M = mel->shape()[1], N = mel->shape()[2];
        const float* data = mel->data<float>();
        const int32_t len = static_cast<int32_t>(call.inputArray("cache_len").get(int64_t{0}));
        // A stateful encoder reads and rewrites its caches in place as state tensors. Otherwise
        // the caches are only read here, and new values go to separate "_out" outputs.
        MLMultiArray& channelIn = e.stateful ? call.stateTensor("cache_channel")
                                             : const_cast<MLMultiArray&>(call.inputArray("cache_channel"));
        MLMultiArray& timeIn =
            e.stateful ? call.stateTensor("cache_time") : const_cast<MLMultiArray&>(call.inputArray("cache_time"));
        // Output frames: (N - pre) / 8, floored and at least 0. With N=233 and pre=9 that is 28;
        // with N=121 it is 14.
        const int64_t T = std::max<int64_t>(0, (N - e.pre) / 8);
        const bool probe = isProbe(data, mel->count());

        // By default a frame has no token (-1) and expects blank.
        std::vector<double> codes(static_cast<size_t>(T), -1.0), expected(static_cast<size_t>(T),
                                                                           static_cast<double>(e.blank));
        double nextChannel[3] = {static_cast<double>(len), 0, 0};
        double nextTime[2] = {static_cast<double>(len), 0};
        if (!probe) {
            runEncoderHook(len);
            const int64_t prefix = std::max<int64_t>(e.pre - 1, 0);
            // Element 0 of both caches must equal cache_len - 1, which the previous call stored as
            // its own len. Zeroed caches therefore accept only cache_len 1. timeIn[1] must equal
            // the checksum of this chunk's first pre - 1 frames (8 when pre is 9). The previous
            // call stored the checksum of its last pre - 1 frames, so consecutive chunks must
            // overlap by that many frames.
            if (channelIn.get(int64_t{0}) != len - 1 || timeIn.get(int64_t{0}) != len - 1 ||
                static_cast<float>(timeIn.get(int64_t{1})) != melChecksum(data, M, N, 0, prefix))
                throw std::runtime_error("synthetic encoder: caches or carried-over mel frames are not its own");
            // One slot per output frame is read from the frames after the pre region; a slot below
            // 0 counts as no tone.
            const auto slots = toneslots::dominantSlots(data + e.pre, N, 1, N - e.pre, T);
            if (e.failSilentSecond && len == 2 &&
                std::all_of(slots.begin(), slots.end(), [](int64_t slot) { return slot < 0; }))
                throw std::runtime_error("synthetic encoder: injected failure on a silent second chunk");
            static const std::vector<std::string>& pieces = SyntheticNemotron::designedPieces();
            // Channel 1 stores the previous token + 1, so a stored 0 means none. With no previous
            // token and prompt tags set, the tag mapped from prompt_id becomes the previous token.
            int64_t previous = static_cast<int64_t>(channelIn.get(int64_t{1})) - 1;
            if (previous < 0 && !e.promptTags.empty()) {
                auto tag = e.promptTags.find(static_cast<int64_t>(call.inputArray("prompt_id").get(int64_t{0})));
                if (tag != e.promptTags.end()) previous = tag->second;
            }
            // Channel 2 stores the last slot + 1, so a tone held across the chunk boundary is not
            // emitted again.
            int64_t lastSlot = static_cast<int64_t>(channelIn.get(int64_t{2})) - 1;
            for (int64_t t = 0; t < T; ++t) {
                const int64_t slot = slots[static_cast<size_t>(t)];
                // From the third chunk (len > 2) on, the agedBlank piece is suppressed.
                const bool aged = 100 + slot == e.agedBlank && len > 2;
                // A token is emitted only where the slot changes and is a designed piece. For
                // slots 3, 3, -1, 5 the frames get 103 (expecting blank) and 105 (expecting 103);
                // frames 1 and 2 stay -1.
                if (slot >= 0 && slot != lastSlot && slot < static_cast<int64_t>(pieces.size()) && !aged) {
                    const int64_t code = 100 + slot;
                    codes[static_cast<size_t>(t)] = static_cast<double>(code);
                    expected[static_cast<size_t>(t)] = static_cast<double>(previous >= 0 ? previous : e.blank);
                    previous = code;
                }
                lastSlot = slot;
            }
            nextChannel[1] = static_cast<double>(previous + 1);
            nextChannel[2] = static_cast<double>(lastSlot + 1);
            nextTime[1] = melChecksum(data, M, N, N - prefix, prefix);
        }
        std::shared_ptr<MLMultiArray> flatView;
        // A flat output is 2-D [width, T]. It is viewed as [1, width, T] over the same memory,
        // with a leading stride of width * T, so the same set({0, c, t}) calls serve both layouts.
        MLMultiArray& encodedOut = e.flat ? call.output("encoded", {e.width, T}) : call.output("encoded", {1, e.width, T});
        if (e.flat) flatView = MLMultiArray::make(encodedOut.dataPointer(), {1, e.width, T}, MLMultiArrayDataType::float32,
                                                  {e.width * T, encodedOut.strides()[0], encodedOut.strides()[1]});
        MLMultiArray& encoded = e.flat ? *flatView : encodedOut;
        MLMultiArray* proj = e.projection ? &call.output("encoder_proj", {1, T, e.projWidth}) : nullptr;
        for (int64_t t = 0; t < T; ++t) {
            // Zero mode writes 0 and a probe writes 1 into both channels. Otherwise each frame
            // gets its code and expected token. The projection mirrors these at [0, t, 0] and [0,
            // t, 1].
            const double code = e.zero ? 0.0 : probe ? 1.0 : codes[static_cast<size_t>(t)];
            const double before = e.zero ? 0.0 : probe ? 1.0 : expected[static_cast<size_t>(t)];
            encoded.set({0, 0, t}, code);
            encoded.set({0, 1, t}, before);
            if (proj) {
                proj->set({0, t, 0}, code);
                proj->set({0, t, 1}, before);
            }
        }
        if (probe) {
            // The probe's cache outputs are ignored; hand the inputs back.
            if (!e.stateful) {
                call.output("cache_channel_out", channelIn.shape()).copyFrom(channelIn);
                call.output("cache_time_out", timeIn.shape()).copyFrom(timeIn);
            }
            call.output("cache_len_out", {1}).set(int64_t{0}, len);
            return;
        }
        MLMultiArray& channelOut =
            e.stateful ? channelIn : call.output("cache_channel_out", channelIn.shape());
        MLMultiArray& timeOut = e.stateful ? timeIn : call.output("cache_time_out", timeIn.shape());
        // The caches are zeroed first, then only the leading entries are written; the rest of each
        // cache stays 0.
        channelOut.fill(0);
        timeOut.fill(0);
        for (int i = 0; i < 3; ++i) channelOut.set(int64_t{i}, nextChannel[i]);
        for (int i = 0; i < 2; ++i) timeOut.set(int64_t{i}, nextTime[i]);
        call.output("cache_len_out", {1}).set(int64_t{0}, len + 1);
    };
}

// The one decision every joint layout makes: a frame's token when fed the token that must precede it. The babbling
// piece is emitted whatever was fed, so its frame never ends on its own (only the decoder's per-frame cap ends it).
int64_t decide(double code, double expected, double fed, int64_t blank, double babble = -2) {
    if (code >= 0 && code == babble) return static_cast<int64_t>(code);
    // With code 103, expected 1024 and blank 1024: fed 1024 gives 103, and fed 103 gives 1024. A
    // frame with code -1 always gives blank.
    return code >= 0 && fed == expected ? static_cast<int64_t>(code) : blank;
}

void writeLogits(MLMultiArray& logits, int64_t row, int64_t rowLength, int64_t choice) {
    // Writes a one-hot row at the flat index row * rowLength + i. With the default length of blank
    // + 1, a blank choice sets the row's last entry.
    for (int64_t i = 0; i < rowLength; ++i) logits.set(row * rowLength + i, i == choice ? 1.0 : 0.0);
}

// The new state is the incoming state with element 0 of h and c set to the fed token.
void foldToken(MLKernelInvocation& call, double token) {
    MLMultiArray& h = call.output("h_out");
    MLMultiArray& c = call.output("c_out");
    h.copyFrom(call.inputArray("h_in"));
    c.copyFrom(call.inputArray("c_in"));
    h.set(int64_t{0}, token);
    c.set(int64_t{0}, token);
}

platform::MLKernel stepFactory(const MLKernelLoadContext& context) {
    const json p = json::parse(context.parametersJson);
    const std::string stem = p.at("stem").get<std::string>();
    const std::string kind = p.at("kind").get<std::string>();
    const int64_t blank = p.at("blank").get<int64_t>();
    const double failCode = p.value("failCode", -2.0);
    const double babble = p.value("babble", -2.0);
    // The number of logits defaults to blank + 1.
    const int64_t logitsLength = p.value("logits", blank + 1);
    return [stem, kind, blank, failCode, babble, logitsLength](MLKernelInvocation& call) {
        KernelCalls::Scope scope(gNemotronCalls, stem);
        auto failOn = [&](double code) {
            if (code == failCode) throw std::runtime_error("synthetic " + stem + ": injected failure");
        };
        const int64_t V = logitsLength;
        if (kind == "decoder") {
            // decoder_out carries the token at element 0 and zeros elsewhere; the joint reads
            // element 0 of its decoder input as the fed token.
            const double token = call.inputArray("token").get(int64_t{0});
            MLMultiArray& out = call.output("decoder_out");
            out.fill(0);
            out.set(int64_t{0}, token);
            foldToken(call, token);
            return;
        }
        if (kind == "joint") {
            const MLMultiArray& enc = call.inputArray("encoder");
            // The default failCode -2 matches no written code (-1, 0, 1 or 100 and up), so no call
            // fails unless a piece is named.
            failOn(enc.get(int64_t{0}));
            const double fed = call.inputArray("decoder").get(int64_t{0});
            writeLogits(call.output("logits"), 0, V, decide(enc.get(int64_t{0}), enc.get(int64_t{1}), fed, blank, babble));
            return;
        }
        if (kind == "batched") {
            const MLMultiArray& proj = call.inputArray("encoder_proj");
            const double fed = call.inputArray("decoder").get(int64_t{0});
            const int64_t K = proj.shape()[1];
            MLMultiArray& logits = call.output("logits");
            // All K frames are checked before any row is written. Each row is then decided against
            // the same fed token.
            for (int64_t k = 0; k < K; ++k) failOn(proj.get({0, k, 0}));
            for (int64_t k = 0; k < K; ++k)
                writeLogits(logits, k, V, decide(proj.get({0, k, 0}), proj.get({0, k, 1}), fed, blank, babble));
            return;
        }
        // Fused forms: the fed token, then the joint decision.
        const double token = call.inputArray("token").get(int64_t{0});
        // noencproj reads the projection at [0,0,0] and [0,0,1]; the other fused forms read
        // elements 0 and 1 of the encoder frame.
        const bool projected = kind == "noencproj";
        const MLMultiArray& enc = call.inputArray(projected ? "encoder_proj" : "encoder");
        const double code = projected ? enc.get({0, 0, 0}) : enc.get(int64_t{0});
        const double before = projected ? enc.get({0, 0, 1}) : enc.get(int64_t{1});
        failOn(code);
        const int64_t choice = decide(code, before, token, blank, babble);
        if (kind == "argmax") {
            MLMultiArray& id = call.output("token_id");
            // When token_id is declared with zero length, nothing is written.
            if (id.count() > 0) id.set(int64_t{0}, static_cast<double>(choice));
        } else {
            writeLogits(call.output("logits"), 0, V, choice);
        }
        // Fused forms also advance the decoder state, as the separate decoder kind does.
        foldToken(call, token);
    };
}

MLFeatureSpec f32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::float32, std::move(shape));
}
MLFeatureSpec i32(const std::string& name, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, MLMultiArrayDataType::int32, std::move(shape));
}

// The English defaults: total 233 = 224 + 9 mel frames, and frames() = 224 / 8 = 28 output frames.
struct Geometry {
    int64_t chunkMelFrames = 224;
    int64_t pre = 9;
    int64_t total = 233;
    int64_t blank = 1024;
    int64_t width = SyntheticNemotron::encoderWidth;
    int64_t hidden = SyntheticNemotron::englishHidden;
    int64_t layers = 2;
    int64_t logitsLength = 0;  // 0: blank + 1
    bool flatWindowLogits = false;
    bool emptyTokenId = false;
    std::vector<int64_t> channel{1, 2, 3, 4};
    std::vector<int64_t> time{1, 2, 4, 3};
    int64_t frames() const { return chunkMelFrames / 8; }
};

void write(const MLBundleWriter& writer, const fs::path& folder, const std::string& stem, bool packaged) {
    if (packaged) {
        writer.writePackage(folder, stem);
    } else {
        writer.writeCompiled(folder, stem);
    }
}

// The declared shapes must agree with what encoderFactory writes, and every parameters key is read
// back there. The prompt tags map prompt 1 to <en> (112) and prompt 2 to <de> (113).
MLBundleWriter encoderWriter(const Geometry& g, const std::string& stem, bool zero, bool projection, bool stateful,
                             bool withPrompt, bool flat = false, int64_t agedBlank = -2,
                             bool failSilentSecond = false, int64_t projWidth = 640) {
    MLBundleWriter w("test.nemotron.encoder");
    w.input(f32("mel", {1, kMels, g.total})).input(i32("mel_length", {1})).input(i32("cache_len", {1}));
    if (stateful) {
        w.state("cache_channel", MLMultiArrayDataType::float32, g.channel)
            .state("cache_time", MLMultiArrayDataType::float32, g.time);
    } else {
        w.input(f32("cache_channel", g.channel)).input(f32("cache_time", g.time));
        w.output(f32("cache_channel_out", g.channel)).output(f32("cache_time_out", g.time));
    }
    if (withPrompt) w.input(i32("prompt_id", {1}));
    w.output(flat ? f32("encoded", {g.width, g.frames()}) : f32("encoded", {1, g.width, g.frames()}))
        .output(i32("cache_len_out", {1}));
    if (projection) w.output(f32("encoder_proj", {1, g.frames(), projWidth}));
    w.parameters(json{{"stem", stem},
                      {"blank", g.blank},
                      {"pre", g.pre},
                      {"width", g.width},
                      {"zero", zero},
                      {"projection", projection},
                      {"stateful", stateful},
                      {"flat", flat},
                      {"agedBlank", agedBlank},
                      {"failSilentSecond", failSilentSecond},
                      {"projWidth", projWidth},
                      {"promptTags", withPrompt ? json{{"1", SyntheticNemotron::tokenId("<en>")},
                                                       {"2", SyntheticNemotron::tokenId("<de>")}}
                                                : json::object()}}
                     .dump());
    return w;
}

MLBundleWriter stepWriter(const Geometry& g, const std::string& stem, const std::string& kind, int64_t K = 1,
                          int64_t failCode = -2, int64_t babbleCode = -2) {
    MLBundleWriter w("test.nemotron.step");
    // Decoder state has the shape [layers, 1, hidden], both for h and for c.
    const std::vector<int64_t> state{g.layers, 1, g.hidden};
    const int64_t V = g.logitsLength > 0 ? g.logitsLength : g.blank + 1;
    auto decoderInputs = [&] {
        w.input(i32("token", {1, 1})).input(i32("token_length", {1})).input(f32("h_in", state)).input(f32("c_in", state));
    };
    auto stateOutputs = [&] { w.output(f32("h_out", state)).output(f32("c_out", state)); };
    if (kind == "decoder") {
        decoderInputs();
        w.output(f32("decoder_out", {1, g.hidden, 1}));
        stateOutputs();
    } else if (kind == "joint") {
        w.input(f32("encoder", {1, g.width, 1})).input(f32("decoder", {1, g.hidden, 1}));
        w.output(f32("logits", {1, 1, 1, V}));
    } else if (kind == "batched") {
        w.input(f32("encoder_proj", {1, K, kProjWidth})).input(f32("decoder", {1, g.hidden, 1}));
        w.output(g.flatWindowLogits ? f32("logits", {1, K, V}) : f32("logits", {1, K, 1, V}));
    } else {
        decoderInputs();
        if (kind == "noencproj") {
            w.input(f32("encoder_proj", {1, 1, kProjWidth}));
        } else {
            w.input(f32("encoder", {1, g.width, 1}));
        }
        if (kind == "argmax") {
            // emptyTokenId declares a zero-length token_id.
            w.output(i32("token_id", {g.emptyTokenId ? 0 : 1}));
        } else {
            w.output(f32("logits", {1, 1, 1, V}));
        }
        stateOutputs();
    }
    w.parameters(json{{"stem", stem},
                      {"kind", kind},
                      {"blank", g.blank},
                      {"failCode", failCode},
                      {"babble", babbleCode},
                      {"logits", V}}
                     .dump());
    return w;
}

Geometry englishGeometry(const NemotronEnglishFolderOptions& options) {
    // Without metadata, a fixed geometry is used and chunkMs is ignored. With metadata, the chunk
    // is chunkMs / 10 mel frames; 560 ms gives 56 mel frames, 65 in total and 7 output frames.
    Geometry g;
    if (!options.withMetadata) {
        g.width = 1024;
        g.hidden = 640;
        g.channel = {1, 24, 70, 1024};
        g.time = {1, 24, 1024, 8};
        return g;
    }
    g.chunkMelFrames = options.chunkMs / 10;
    g.total = g.chunkMelFrames + g.pre;
    g.logitsLength = options.logitsLength;
    return g;
}

Geometry multilingualGeometry() {
    // 112 mel frames plus 9 pre frames give 121 in total and 14 output frames. Blank is the id
    // just past the multilingual vocabulary.
    Geometry g;
    g.chunkMelFrames = 112;
    g.total = 121;
    g.blank = SyntheticNemotron::multilingualVocab;
    g.hidden = SyntheticNemotron::multilingualHidden;
    return g;
}

bool omitted(const std::vector<std::string>& omit, std::string_view name) {
    return std::find(omit.begin(), omit.end(), name) != omit.end();
}

}  // namespace

// ---- Pieces and audio ------------------------------------------------------------------------------------------------

const std::vector<std::string>& SyntheticNemotron::designedPieces() {
    // Piece i gets id 100 + i; for example, "." is 111, "<en>" 112 and "<de>" 113.
    static const std::vector<std::string> pieces{
        B + "hello", B + "world", B + "this", B + "is",   B + "a",   B + "test", B + "the", B + "cat",
        B + "sat",   B + "on",    B + "mat",  ".",        "<en>",    "<de>",     B + "guten", B + "tag",
        B + "wie",   B + "geht",  "'s",       B + "kube", "r",       "net",      "es",       "?"};
    return pieces;
}

int64_t SyntheticNemotron::tokenId(const std::string& piece) {
    const auto& pieces = designedPieces();
    auto it = std::find(pieces.begin(), pieces.end(), piece);
    // Any piece not in the list throws, including an empty string.
    if (it == pieces.end()) throw std::invalid_argument("not a designed piece: " + piece);
    return 100 + (it - pieces.begin());
}

std::set<int64_t> SyntheticNemotron::langTagIds() { return {tokenId("<en>"), tokenId("<de>")}; }

std::vector<float> SyntheticNemotron::audio(const std::vector<NemotronBurst>& bursts, int64_t minimumSamples) {
    // The buffer starts at least minimumSamples long (0 when negative). Each burst plays at its
    // piece's slot, tokenId - 100.
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(minimumSamples, 0)), 0.0f);
    for (const auto& burst : bursts) {
        const auto slot = static_cast<size_t>(tokenId(burst.piece) - 100);
        toneslots::addBurst(samples, slot, burst.startFrame, burst.frames, burst.amplitude);
    }
    return samples;
}

std::vector<NemotronBurst> SyntheticNemotron::sentence(const std::vector<std::string>& pieces, int64_t startFrame,
                                                       int64_t frames, int64_t gap) {
    std::vector<NemotronBurst> out;
    int64_t frame = startFrame;
    for (const auto& piece : pieces) {
        out.push_back({piece, frame, frames, 0.3f});
        // Bursts are laid out back to back with `gap` frames between them. With start 10, frames 5
        // and gap 2 they start at 10, 17 and 24, each at amplitude 0.3.
        frame += frames + gap;
    }
    return out;
}

std::string SyntheticNemotron::vocabularyJson(int64_t vocabSize, const std::map<int64_t, std::string>& overrides) {
    json vocab = json::object();
    // Every id below vocabSize gets a filler entry. The designed pieces then overwrite ids from
    // 100 up, and the overrides are applied last, so they win. The blank id, equal to vocabSize,
    // gets no entry.
    for (int64_t id = 0; id < vocabSize; ++id) vocab[std::to_string(id)] = B + "f" + std::to_string(id);
    const auto& pieces = designedPieces();
    for (size_t slot = 0; slot < pieces.size(); ++slot) vocab[std::to_string(100 + slot)] = pieces[slot];
    for (const auto& [id, piece] : overrides) vocab[std::to_string(id)] = piece;
    return vocab.dump();
}

std::string SyntheticNemotron::stem(NemotronModel model) {
    switch (model) {
        case NemotronModel::encoder: return "encoder";
        case NemotronModel::decoder: return "decoder";
        case NemotronModel::joint: return "joint";
        case NemotronModel::decoderJoint: return "decoder_joint";
        case NemotronModel::decoderJointArgmax: return "decoder_joint_argmax";
        case NemotronModel::decoderJointNoEncProj: return "decoder_joint_noencproj";
        case NemotronModel::jointBatched: return "joint_noencproj_batched";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

// ---- Folders ---------------------------------------------------------------------------------------------------------

std::string SyntheticNemotron::englishMetadataJson(int64_t chunkMs) {
    NemotronEnglishFolderOptions options;
    options.chunkMs = chunkMs;
    const Geometry g = englishGeometry(options);
    // vocab_size and blank_idx are fixed at 1024, matching the Geometry default blank.
    return json{{"sample_rate", 16000},
                {"mel_features", kMels},
                {"chunk_mel_frames", g.chunkMelFrames},
                {"chunk_ms", chunkMs},
                {"pre_encode_cache", g.pre},
                {"total_mel_frames", g.total},
                {"vocab_size", 1024},
                {"blank_idx", 1024},
                {"encoder_dim", g.width},
                {"decoder_hidden", g.hidden},
                {"decoder_layers", g.layers},
                {"cache_channel_shape", g.channel},
                {"cache_time_shape", g.time}}
        .dump();
}

void SyntheticNemotron::writeEnglishFolder(const fs::path& folder, const NemotronEnglishFolderOptions& options) {
    // The kernels are registered before any bundle is written. Each file can be left out by naming
    // its path, relative to the folder, in `omit`.
    registerKernels();
    const Geometry g = englishGeometry(options);
    fs::create_directories(folder / "encoder");
    const auto& omit = options.omit;
    if (options.withMetadata && !omitted(omit, "metadata.json"))
        platform::fs::writeFile(folder / "metadata.json", englishMetadataJson(options.chunkMs));
    if (!omitted(omit, "encoder/encoder_int8.mlmodelc"))
        encoderWriter(g, "encoder_int8", options.zeroEncoder, false, false, false, options.flatEncoded)
            .writeCompiled(folder / "encoder", "encoder_int8");
    if (!omitted(omit, "decoder.mlmodelc")) stepWriter(g, "decoder", "decoder").writeCompiled(folder, "decoder");
    // An empty piece name keeps the code at -2, so no call fails and no piece babbles.
    const int64_t failCode = options.failOnPiece.empty() ? -2 : tokenId(options.failOnPiece);
    const int64_t babble = options.babblePiece.empty() ? -2 : tokenId(options.babblePiece);
    if (!omitted(omit, "joint.mlmodelc"))
        stepWriter(g, "joint", "joint", 1, failCode, babble).writeCompiled(folder, "joint");
    if (options.withFusedDecoder && !omitted(omit, "decoder_joint.mlmodelc"))
        stepWriter(g, "decoder_joint", "fused", 1, failCode, babble).writeCompiled(folder, "decoder_joint");
    // The repository publishes a preprocessor the engine does not use; the hub's required set names it.
    if (!omitted(omit, "preprocessor.mlmodelc"))
        stepWriter(g, "preprocessor", "decoder").writeCompiled(folder, "preprocessor");
    if (!omitted(omit, "tokenizer.json")) platform::fs::writeFile(folder / "tokenizer.json", vocabularyJson(1024));
}

std::string SyntheticNemotron::multilingualMetadataJson() {
    const Geometry g = multilingualGeometry();
    json tags = json::array();
    // The tags come from a std::set and are therefore written in ascending order: [112, 113].
    for (int64_t id : langTagIds()) tags.push_back(id);
    return json{{"sample_rate", 16000},
                {"mel_features", kMels},
                {"chunk_mel_frames", g.chunkMelFrames},
                {"chunk_ms", 1120},
                {"pre_encode_cache", g.pre},
                {"total_mel_frames", g.total},
                {"vocab_size", multilingualVocab},
                {"blank_idx", multilingualVocab},
                {"encoder_dim", g.width},
                {"decoder_hidden", g.hidden},
                {"decoder_layers", g.layers},
                {"cache_channel_shape", g.channel},
                {"cache_time_shape", g.time},
                {"num_prompts", 128},
                {"default_prompt_id", 101},
                {"prompt_dictionary", {{"auto", 101}, {"en", 1}, {"de", 2}}},
                {"lang_tag_token_ids", tags}}
        .dump();
}

void SyntheticNemotron::writeMultilingualFolder(const fs::path& folder,
                                                const NemotronMultilingualFolderOptions& options) {
    registerKernels();
    Geometry g = multilingualGeometry();
    g.flatWindowLogits = options.flatWindowLogits;
    g.emptyTokenId = options.emptyTokenId;
    fs::create_directories(folder);
    if (options.withMetadata) platform::fs::writeFile(folder / "metadata.json", multilingualMetadataJson());
    if (options.withTokenizer)
        platform::fs::writeFile(folder / "tokenizer.json",
                                vocabularyJson(multilingualVocab, options.vocabularyOverrides));
    const int64_t failCode = options.failOnPiece.empty() ? -2 : tokenId(options.failOnPiece);
    const int64_t babble = options.babblePiece.empty() ? -2 : tokenId(options.babblePiece);
    // Only the listed models are written, each as a package if it appears in options.packaged and
    // as a compiled bundle otherwise. The encoder always has a projection and a prompt input.
    for (NemotronModel model : options.models) {
        const std::string name = stem(model);
        const bool packaged = options.packaged.count(model) > 0;
        switch (model) {
            case NemotronModel::encoder:
                write(encoderWriter(g, name, false, true, options.statefulEncoder, true, false,
                                    options.agedBlankPiece.empty() ? -2 : tokenId(options.agedBlankPiece),
                                    options.failOnSilentSecondCall, options.projWidth),
                      folder, name, packaged);
                break;
            case NemotronModel::decoder: write(stepWriter(g, name, "decoder", 1, failCode), folder, name, packaged); break;
            case NemotronModel::joint:
                write(stepWriter(g, name, "joint", 1, failCode, babble), folder, name, packaged);
                break;
            case NemotronModel::decoderJoint:
                write(stepWriter(g, name, "fused", 1, failCode, babble), folder, name, packaged);
                break;
            case NemotronModel::decoderJointArgmax:
                write(stepWriter(g, name, "argmax", 1, failCode, babble), folder, name, packaged);
                break;
            case NemotronModel::decoderJointNoEncProj:
                write(stepWriter(g, name, "noencproj", 1, failCode, babble), folder, name, packaged);
                break;
            case NemotronModel::jointBatched:
                write(stepWriter(g, name, "batched", options.batchedK, failCode, babble), folder, name, packaged);
                break;
        }
    }
}

// ---- Kernels and counters --------------------------------------------------------------------------------------------

void SyntheticNemotron::registerKernels() {
    // call_once registers both factories a single time, even when folders are written repeatedly
    // or from several threads.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernelFactory("test.nemotron.encoder", encoderFactory);
        platform::registerMLKernelFactory("test.nemotron.step", stepFactory);
    });
}

int64_t SyntheticNemotron::callCount(const std::string& stem) { return gNemotronCalls.count(stem); }

int64_t SyntheticNemotron::kernelNanoseconds() { return gNemotronCalls.nanoseconds(); }

void SyntheticNemotron::resetCounters() { gNemotronCalls.reset(); }

// The hook is replaced under the same mutex that runEncoderHook uses when it copies the hook.
void SyntheticNemotron::setEncoderHook(EncoderHook hook) {
    std::lock_guard lock(gEncoderHookMutex);
    gEncoderHook = std::move(hook);
}

}  // namespace sonavex::testsupport
