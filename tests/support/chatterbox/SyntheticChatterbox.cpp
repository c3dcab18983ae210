/*
 * Builds a synthetic multilingual Chatterbox model folder and four scripted kernels that stand in
 * for its prefill, decode, flow and vocoder bundles. writeFolder writes the bundle declarations,
 * the safetensors tables, the default voice and the tokenizer once into a process-wide template,
 * then copies that template to each requested folder. Every table row encodes its own index, so
 * the kernels can decode the ids and positions the engine fed them and throw on any mismatch. The
 * prefill seeds marker values and bookkeeping into its key/value caches, and the decode requires
 * them in its state. Every kernel adds what it saw to gState, which setScript resets and record
 * reads.
 */
#include "tests/support/chatterbox/SyntheticChatterbox.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <functional>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "Platform/dsp/Half.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxConstants.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/chatterbox/SyntheticShared.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
namespace C = ChatterboxConstants;
using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

constexpr int64_t kVocab = C::outputVocabSize;
constexpr int64_t kHidden = C::hiddenSize;
constexpr int64_t kLayer = C::layerElements;
// Two mel frames per prompt token, so the 10 prompt tokens give 20 prompt_feat frames.
constexpr int kPromptFrames = 2 * SyntheticChatterbox::promptTokenCount;

// Each bundle that writeBundles declares under one of these names runs the kernel function that
// registerKernels installs under the same name.
const char* const kPrefillKernel = "chatterbox.test.prefill";
const char* const kDecodeKernel = "chatterbox.test.decode";
const char* const kFlowKernel = "chatterbox.test.flow";
const char* const kVocoderKernel = "chatterbox.test.vocoder";

// All four kernels share this process-wide script and record. Each kernel copies the script with
// script() and adds to the record through update().
ScriptedState<SyntheticChatterbox::Script, SyntheticChatterbox::Record> gState{SyntheticChatterbox::defaultScript()};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("synthetic chatterbox: " + what); }

void expect(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

// The text position attended at step k for a text of S ids.
int64_t alignedPosition(SyntheticChatterbox::Alignment mode, int64_t k, int64_t S) {
    // For example, with S = 5, walk gives 0, 1, 2, 3, 4 for k = 0 to 4 and then stays at 4, hold
    // always gives 0, and end always gives 4.
    switch (mode) {
        case SyntheticChatterbox::Alignment::walk: return std::min(k, S - 1);
        case SyntheticChatterbox::Alignment::hold: return 0;
        case SyntheticChatterbox::Alignment::end: return S - 1;
    }
    // Reached only for a value outside the three enumerators.
    return 0;
}

void scriptedLogits(const SyntheticChatterbox::Script& script, int64_t k, float* cond, float* uncond) {
    // Both callers pass zeroed rows, so only the favoured token and its decoy stand out. Once k
    // passes the end of the script, every step favours the stop token.
    const int token =
        k < static_cast<int64_t>(script.tokens.size()) ? script.tokens[static_cast<size_t>(k)] : C::stopSpeechToken;
    cond[token] = 30;
    uncond[token] = 10;
    // On its own, the conditional row prefers the decoy (34 over 30), so the scripted token wins
    // only once the unconditional row is used. For example, with cond + w·(cond − uncond) and w =
    // 0.5, the token scores 30 + 0.5·20 = 40 and the decoy scores 34 − 0.5·6 = 31.
    if (script.decoys && token != C::stopSpeechToken) {
        int decoy = (token + SyntheticChatterbox::decoyOffset) % static_cast<int>(kVocab);
        // A decoy that lands on the stop token moves one id up, wrapping at the vocabulary size,
        // so a decoy is never the stop token.
        if (decoy == C::stopSpeechToken) decoy = (decoy + 1) % static_cast<int>(kVocab);
        cond[decoy] = 34;
        uncond[decoy] = 40;
    }
}

// Feature declarations of the four bundles.
using platform::MLFeatureType;
MLFeatureSpec array(const std::string& name, MLMultiArrayDataType type, std::vector<int64_t> shape) {
    return MLFeatureSpec::array(name, type, std::move(shape));
}
// writeBundles declares every output through this helper, including the prefill outputs that a
// script may leave out with dropPrefillOutput.
MLFeatureSpec optionalArray(const std::string& name, MLMultiArrayDataType type, std::vector<int64_t> shape) {
    auto spec = MLFeatureSpec::array(name, type, std::move(shape));
    spec.makeOptional();
    return spec;
}

// ---- Kernels ---------------------------------------------------------------------------------------------------

void prefillKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    // The script is copied once, so the whole call works from one script even if setScript runs
    // meanwhile.
    const SyntheticChatterbox::Script script = gState.script();
    const std::vector<float> e = call.inputArray("inputs_embeds").toFloatVector();
    const int64_t L = static_cast<int64_t>(call.inputArray("input_len").get(int64_t{0}));
    // e is laid out by sequence, then position, then column, with 256 positions per sequence.
    // Sequence 0 is conditional and sequence 1 unconditional, as the checks below show.
    const auto at = [&](int64_t b, int64_t p, int64_t c) { return e[static_cast<size_t>((b * 256 + p) * kHidden + c)]; };
    // The conditioning rows carry the marker 7 in column 6.
    int64_t Cr = 0;
    while (Cr < C::prefillLength && at(0, Cr, 6) == 7) ++Cr;
    // n is the text length: input_len minus the conditioning rows and the two start-of-speech
    // rows. For example, Cr = 34 and L = 46 put n = 10 text rows at positions 34 to 43 and the
    // speech rows at 44 and 45.
    const int64_t n = L - Cr - 2;
    // n ≥ 2 leaves room for the start and stop text tokens that are required below.
    expect(n >= 2 && L <= C::prefillLength, "input_len " + std::to_string(L) + " out of range");

    for (int64_t r = 0; r < Cr; ++r) {
        // Conditioning row r must hold r + 1 in column 5, as voiceTensors writes it, and must be
        // identical in both sequences.
        expect(at(0, r, 5) == static_cast<float>(r + 1) && at(0, r, 6) == 7, "conditioning row " + std::to_string(r));
        for (int64_t c = 0; c < kHidden; ++c) expect(at(0, r, c) == at(1, r, c), "sequences differ in conditioning");
    }
    std::vector<int> ids;
    for (int64_t k = 0; k < n; ++k) {
        const int64_t p = Cr + k;
        // Unconditional text rows keep only the text position in column 3. Columns 0 to 2, which
        // the text table fills, must be zero.
        expect(at(1, p, 3) == static_cast<float>(k) && at(1, p, 2) == 0 && at(1, p, 0) == 0 && at(1, p, 1) == 0,
               "unconditional text position " + std::to_string(k));
        expect(at(0, p, 3) == static_cast<float>(k) && at(0, p, 2) == 1, "conditional text position " + std::to_string(k));
        // Column 0 + 32 × column 1 inverts the text_emb encoding of tableTensors. For example, id
        // 70 is stored as 6 and 2.
        ids.push_back(static_cast<int>(at(0, p, 0) + 32 * at(0, p, 1)));
    }
    expect(ids.front() == C::startTextToken && ids.back() == C::stopTextToken, "text not framed by start and stop");
    // In both sequences, the two rows after the text must be the speech-table row whose columns 0
    // and 1 are 33 and 102, with columns 3 and 4 at zero.
    for (int64_t p = Cr + n; p < L; ++p)
        for (int64_t b = 0; b < 2; ++b)
            expect(at(b, p, 0) == 33 && at(b, p, 1) == 102 && at(b, p, 4) == 0 && at(b, p, 3) == 0,
                   "bos at " + std::to_string(p));
    // Everything from input_len to the end of both sequences must be zero padding.
    for (int64_t b = 0; b < 2; ++b)
        for (int64_t p = L; p < C::prefillLength; ++p)
            for (int64_t c = 0; c < kHidden; ++c) expect(at(b, p, c) == 0, "padding not zero");

    // The name is compared as a string, and an empty dropPrefillOutput matches none of the four
    // outputs.
    const auto wanted = [&](const char* name) { return script.dropPrefillOutput != name; };
    if (wanted("logits")) {
        // Padded rows: the engine must read through the strides.
        const int64_t stride = kVocab + 6;
        // The deleter given to make releases this buffer with delete[], which matches this new[].
        auto* memory = new float[static_cast<size_t>(2 * stride)]();
        auto logits = MLMultiArray::make(memory, {2, kVocab}, MLMultiArrayDataType::float32, {stride, 1},
                                         [](void* p) { delete[] static_cast<float*>(p); });
        for (int64_t i = 0; i < 2 * stride; ++i) memory[i] = (i % stride) >= kVocab ? 9999.0f : 0.0f;
        // Row 0 receives the conditional logits and row 1 the unconditional logits, both for step
        // 0.
        scriptedLogits(script, 0, memory, memory + stride);
        call.setOutput("logits", platform::MLFeatureValue(logits));
    }
    if (wanted("align_attn")) {
        // align_attn is {3, 2, 1024} in half floats, so index h·2048 + j·1024 + key is head h, row
        // j, key position key. All three heads and both rows peak at the step-0 text position,
        // offset past the conditioning rows.
        auto* a = call.output("align_attn").data<uint16_t>();
        const int64_t key = Cr + alignedPosition(script.alignment, 0, n);
        for (int64_t h = 0; h < 3; ++h)
            for (int64_t j = 0; j < 2; ++j) a[h * 2048 + j * 1024 + key] = toHalf(1.0f);
    }
    // A positive kvElements shrinks each cache to that many elements. Layers that no longer fit
    // entirely get no markers, so the decode seeding check rejects them.
    const int64_t kvCount = script.kvElements > 0 ? script.kvElements : C::layerCount * kLayer;
    for (const char* name : {"kv_k", "kv_v"}) {
        if (!wanted(name)) continue;
        const float sign = std::string(name) == "kv_k" ? 1.0f : -1.0f;
        // When kvElements is set, the output is requested with shape {kvCount} instead of the
        // declared shape.
        MLMultiArray& kv = script.kvElements > 0 ? call.output(name, {kvCount}) : call.output(name);
        auto* v = kv.data<uint16_t>();
        for (int64_t i = 0; i < C::layerCount && (i + 1) * kLayer <= kvCount; ++i) {
            // Each layer holds sign × (i + 1) in its first element and sign × (100 + i) in its
            // last, with sign +1 for kv_k and −1 for kv_v. decodeKernel checks these four values
            // per layer.
            v[i * kLayer] = toHalf(sign * static_cast<float>(i + 1));
            v[i * kLayer + kLayer - 1] = toHalf(sign * static_cast<float>(100 + i));
        }
        // Bookkeeping for the decode steps: the prefill length, and the next expected cur_len.
        if (kvCount > 2) {
            // Both caches get L at index 1 and Cr at index 2, stored as half floats, which hold
            // integers exactly up to 2048. decodeKernel advances kv_k's index 1 as the next
            // cur_len, while kv_v keeps the prefill length and Cr. The kvCount > 2 guard keeps
            // both indices inside the buffer.
            v[1] = toHalf(static_cast<float>(L));
            v[2] = toHalf(static_cast<float>(Cr));
        }
    }
    // Each prefill call increments the call count and replaces the length and ids, so the record
    // describes the last prefill.
    gState.update([&](SyntheticChatterbox::Record& r) {
        ++r.prefillCalls;
        r.prefillLength = L;
        r.textIds = ids;
    });
}

void decodeKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const SyntheticChatterbox::Script script = gState.script();
    // Every layer's state must carry the prefill's markers, so the engine must copy kv_k and kv_v
    // layer by layer into the matching kv_k_i and kv_v_i states before the first step.
    for (int64_t i = 0; i < C::layerCount; ++i) {
        const auto* k = call.stateTensor("kv_k_" + std::to_string(i)).data<uint16_t>();
        const auto* v = call.stateTensor("kv_v_" + std::to_string(i)).data<uint16_t>();
        expect(half(k[0]) == static_cast<float>(i + 1) && half(k[kLayer - 1]) == static_cast<float>(100 + i) &&
                   half(v[0]) == -static_cast<float>(i + 1) && half(v[kLayer - 1]) == -static_cast<float>(100 + i),
               "state layer " + std::to_string(i) + " not seeded from the prefill caches");
    }
    // kv_k_0's index 1 is changed in place. Because the state persists across calls, cur_len must
    // be L on the first step, then L + 1, and so on.
    auto* bookkeeping = call.stateTensor("kv_k_0").data<uint16_t>();
    const int64_t L = static_cast<int64_t>(half(call.stateTensor("kv_v_0").data<uint16_t>()[1]));
    const int64_t expected = static_cast<int64_t>(half(bookkeeping[1]));
    // For example, with L = 46, the first decode call must pass cur_len 46. It produces step 1's
    // logits and leaves 47 as the next expected value.
    const int64_t curLen = static_cast<int64_t>(call.inputArray("cur_len").get(int64_t{0}));
    expect(curLen == expected, "cur_len " + std::to_string(curLen) + ", expected " + std::to_string(expected));
    bookkeeping[1] = toHalf(static_cast<float>(curLen + 1));
    const int64_t k = curLen - L + 1;  // the step whose logits this call produces

    const std::vector<float> e = call.inputArray("inputs_embeds").toFloatVector();
    // Both rows of the step input must be the same embedding, so the conditional and unconditional
    // sequences are fed the same token.
    for (int64_t c = 0; c < kHidden; ++c) expect(e[c] == e[kHidden + c], "step rows differ");
    // Column 4 comes from speech_pos_emb and must equal the step index k.
    expect(e[4] == static_cast<float>(k), "speech position " + std::to_string(e[4]) + " at step " + std::to_string(k));
    // Column 0 + 64 × column 1 inverts the speech_emb encoding, which recovers the fed token id.
    const int token = static_cast<int>(e[0] + 64 * e[1]);

    auto* logits = call.output("logits").data<uint16_t>();
    std::vector<float> cond(kVocab, 0.0f), uncond(kVocab, 0.0f);
    scriptedLogits(script, k, cond.data(), uncond.data());
    // The conditional logits fill the first kVocab half floats and the unconditional logits the
    // next kVocab. The values 10, 30, 34 and 40 are exact in half precision.
    platform::dsp::convertFloatToHalf(cond.data(), logits, kVocab);
    platform::dsp::convertFloatToHalf(uncond.data(), logits + kVocab, kVocab);
    auto* a = call.output("align_attn").data<float>();
    const int64_t Cr = static_cast<int64_t>(half(call.stateTensor("kv_v_0").data<uint16_t>()[2]));
    // S repeats the prefill's n from the stored L and Cr, so the attention key walks the same text
    // positions.
    const int64_t S = L - 2 - Cr;
    const int64_t key = Cr + alignedPosition(script.alignment, k, S);
    // This align_attn is {1, 3, 1024} in float32, one row of keys per head.
    for (int64_t h = 0; h < 3; ++h) a[h * 1024 + key] = 1.0f;
    gState.update([&](SyntheticChatterbox::Record& r) {
        ++r.decodeCalls;
        r.fedTokens.push_back(token);
    });
}

void flowKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const auto* tokens = call.inputArray("tokens").data<int32_t>();
    const int64_t tokenLen = static_cast<int64_t>(call.inputArray("token_len").get(int64_t{0}));
    const int64_t promptLen = static_cast<int64_t>(call.inputArray("prompt_len").get(int64_t{0}));
    constexpr int P = SyntheticChatterbox::promptTokenCount;
    // prompt_len must be exactly the 10 voice prompt tokens. token_len must leave at least one
    // speech token after them and still fit the bucket.
    expect(promptLen == P && tokenLen > P && tokenLen <= C::flowTokenBucket, "token_len/prompt_len");
    for (int i = 0; i < P; ++i) expect(tokens[i] == SyntheticChatterbox::promptTokenBase + i, "prompt tokens");
    for (int64_t i = tokenLen; i < C::flowTokenBucket; ++i) expect(tokens[i] == 0, "token padding");
    const auto feat = call.inputArray("prompt_feat").toFloatVector();
    // prompt_feat must hold the voice file's 20 × 80 values, i × 0.25, followed by zero padding up
    // to the bucket.
    for (int64_t i = 0; i < C::melFrameBucket * 80; ++i)
        expect(feat[i] == (i < kPromptFrames * 80 ? static_cast<float>(i) * 0.25f : 0.0f), "prompt_feat");
    const auto embedding = call.inputArray("embedding").toFloatVector();
    for (int64_t i = 0; i < 192; ++i) expect(embedding[i] == static_cast<float>(i) * 0.5f, "embedding");
    const auto z = call.inputArray("z").toFloatVector();
    // Two frames per token, so token_len 30 uses 60 frames. Each of the 80 noise channels must be
    // non-zero somewhere and zero from frame 60 on.
    const int64_t frames = 2 * tokenLen;
    for (int64_t c = 0; c < 80; ++c) {
        bool any = false;
        for (int64_t t = 0; t < C::melFrameBucket; ++t) {
            const float value = z[c * C::melFrameBucket + t];
            if (t >= frames) expect(value == 0, "noise past the used frames");
            any = any || value != 0;
        }
        expect(any, "no noise in channel " + std::to_string(c));
    }
    auto* mel = call.output("mel").data<float>();
    for (int64_t t = 0; t < frames; ++t) {
        // Channel 0 repeats each token for two frames and channel 1 copies noise channel 1. The
        // other channels are left as the output buffer arrived.
        mel[t] = static_cast<float>(tokens[t / 2]);
        mel[C::melFrameBucket + t] = z[C::melFrameBucket + t];
    }
    gState.update([&](SyntheticChatterbox::Record& r) {
        // Only the tokens after the P prompt tokens are recorded.
        r.flowTokens.assign(tokens + P, tokens + tokenLen);
        r.tokenLen = tokenLen;
        r.promptLen = promptLen;
    });
}

void vocoderKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const auto phases = call.inputArray("phase_vec").toFloatVector();
    const float pi = std::bit_cast<float>(0x40490FDAu);
    // The first harmonic's phase must be exactly 0, and every later phase must lie in [−pi, pi).
    expect(phases[0] == 0, "fundamental phase");
    for (size_t h = 1; h < phases.size(); ++h) expect(phases[h] >= -pi && phases[h] < pi, "phase range");
    const auto* mel = call.inputArray("mel").data<float>();
    const auto* noise = call.inputArray("noise").data<float>();
    auto* audio = call.output("audio").data<float>();
    const int64_t length = int64_t{C::melFrameBucket} * C::samplesPerMelFrame;
    // Sample s reads frame s / samplesPerMelFrame of mel channel 0, plus 0.001 × the first noise
    // row. For example, sample 1000 reads frame 2 when a frame is 480 samples.
    for (int64_t s = 0; s < length; ++s) audio[s] = mel[s / C::samplesPerMelFrame] + 0.001f * noise[s];
    gState.update([&](SyntheticChatterbox::Record& r) { r.phases = phases; });
}

// ---- Files -----------------------------------------------------------------------------------------------------

std::vector<float> encodedTable(int64_t rows, int64_t width, const std::function<void(int64_t, float*)>& row) {
    // Unset columns stay 0. A row callback can set only columns 0 to 7 of the 8-float scratch, and
    // copying min(8, width) of them keeps a narrower table in bounds.
    std::vector<float> values(static_cast<size_t>(rows * width), 0.0f);
    std::vector<float> scratch(8, 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        row(r, scratch.data());
        std::copy_n(scratch.begin(), std::min<int64_t>(8, width), values.begin() + r * width);
    }
    return values;
}

// Declares each bundle's feature names, types and shapes under its kernel name, and the kernels'
// index arithmetic relies on these shapes. The prefill takes both sequences at once, and the
// decode holds one kv_k_i/kv_v_i state pair per layer.
void writeBundles(const fs::path& folder) {
    namespace Names = ModelNames::Chatterbox;
    using T = MLMultiArrayDataType;
    MLBundleWriter(kPrefillKernel)
        .input(array("inputs_embeds", T::float32, {2, C::prefillLength, kHidden}))
        .input(array("input_len", T::int32, {1}))
        .output(optionalArray("logits", T::float32, {2, kVocab}))
        .output(optionalArray("align_attn", T::float16, {3, 2, 1024}))
        .output(optionalArray("kv_k", T::float16, {C::layerCount, 2, C::kvHeads, C::maxContext, C::headDim}))
        .output(optionalArray("kv_v", T::float16, {C::layerCount, 2, C::kvHeads, C::maxContext, C::headDim}))
        .writeCompiled(folder, bundleName(Names::prefillFile));
    MLBundleWriter decode(kDecodeKernel);
    decode.input(array("inputs_embeds", T::float32, {2, 1, kHidden}))
        .input(array("cur_len", T::int32, {1}))
        .output(optionalArray("logits", T::float16, {1, 2, kVocab}))
        .output(optionalArray("align_attn", T::float32, {1, 3, 1024}));
    for (int i = 0; i < C::layerCount; ++i) {
        decode.state("kv_k_" + std::to_string(i), T::float16, {2, C::kvHeads, C::maxContext, C::headDim});
        decode.state("kv_v_" + std::to_string(i), T::float16, {2, C::kvHeads, C::maxContext, C::headDim});
    }
    decode.writeCompiled(folder, bundleName(Names::decodeFile));
    MLBundleWriter(kFlowKernel)
        .input(array("tokens", T::int32, {1, C::flowTokenBucket}))
        .input(array("token_len", T::int32, {1}))
        .input(array("prompt_len", T::int32, {1}))
        .input(array("prompt_feat", T::float32, {1, C::melFrameBucket, 80}))
        .input(array("embedding", T::float32, {1, 192}))
        .input(array("z", T::float32, {1, 80, C::melFrameBucket}))
        .output(optionalArray("mel", T::float32, {1, 80, C::melFrameBucket}))
        .writeCompiled(folder, bundleName(Names::flowFile));
    MLBundleWriter(kVocoderKernel)
        .input(array("mel", T::float32, {1, 80, C::melFrameBucket}))
        .input(array("phase_vec", T::float32, {1, C::hiftHarmonics, 1}))
        .input(array("noise", T::float32, {1, C::hiftHarmonics, int64_t{C::melFrameBucket} * C::samplesPerMelFrame}))
        .output(optionalArray("audio", T::float32, {1, int64_t{C::melFrameBucket} * C::samplesPerMelFrame}))
        .writeCompiled(folder, bundleName(Names::vocoderFile));
}

}  // namespace

void SyntheticChatterbox::registerKernels() {
    // call_once makes repeated calls, such as one per test SetUp, register the four kernels only
    // once.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel(kPrefillKernel, prefillKernel);
        platform::registerMLKernel(kDecodeKernel, decodeKernel);
        platform::registerMLKernel(kFlowKernel, flowKernel);
        platform::registerMLKernel(kVocoderKernel, vocoderKernel);
    });
}

SyntheticChatterbox::Script SyntheticChatterbox::defaultScript() {
    Script script;
    // Tokens 100 to 1099. After step 999, the logits favour the stop token.
    for (int i = 0; i < 1000; ++i) script.tokens.push_back(100 + i);
    return script;
}

void SyntheticChatterbox::setScript(Script script) { gState.reset(std::move(script)); }

SyntheticChatterbox::Record SyntheticChatterbox::record() { return gState.record(); }

// Two bytes per value, in host byte order.
std::string SyntheticChatterbox::f16Bytes(std::span<const float> values) {
    std::vector<uint16_t> halves(values.size());
    platform::dsp::convertFloatToHalf(values.data(), halves.data(), values.size());
    return std::string(reinterpret_cast<const char*>(halves.data()), halves.size() * 2);
}

std::string SyntheticChatterbox::f32Bytes(std::span<const float> values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

std::string SyntheticChatterbox::i32Bytes(std::span<const int32_t> values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// Lays out an 8-byte header length, the JSON header, then the tensor bytes back to back in the
// given order. data_offsets are [begin, end) within the data section, so tensors of 4 and 6 bytes
// get [0, 4] and [4, 10].
std::string SyntheticChatterbox::safetensors(const std::vector<Tensor>& tensors, const std::string& metadataJson) {
    json header = json::object();
    std::string data;
    for (const auto& t : tensors) {
        const auto begin = static_cast<int64_t>(data.size());
        data += t.bytes;
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {begin, static_cast<int64_t>(data.size())}}};
    }
    // A non-empty metadata string must be valid JSON, since json::parse throws otherwise.
    if (!metadataJson.empty()) header["__metadata__"] = json::parse(metadataJson);
    std::string text = header.dump();
    while (text.size() % 8 != 0) text += ' ';
    std::string out(8, '\0');
    const uint64_t length = text.size();
    // The length is copied in host byte order.
    std::memcpy(out.data(), &length, 8);
    out.reserve(8 + text.size() + data.size());
    out += text;
    out += data;
    return out;
}

std::vector<SyntheticChatterbox::Tensor> SyntheticChatterbox::tableTensors(int64_t textRows, int64_t speechRows,
                                                                            int64_t textPosRows,
                                                                            int64_t speechPosRows, int64_t width) {
    const auto table = [&](const std::string& name, int64_t rows, const std::function<void(int64_t, float*)>& row) {
        // Each table is rows × width half floats, and only the leading columns are set by its row
        // callback.
        return Tensor{name, "F16", {rows, width}, f16Bytes(encodedTable(rows, width, row))};
    };
    return {
        table("text_emb", textRows,
              [](int64_t r, float* v) {
                  // Text row r stores r % 32 and r / 32. Column 2 holds 1, which tells the
                  // prefill's conditional text rows from the unconditional ones.
                  v[0] = static_cast<float>(r % 32);
                  v[1] = static_cast<float>(r / 32);
                  v[2] = 1;
              }),
        table("speech_emb", speechRows,
              [](int64_t r, float* v) {
                  // Speech row r stores r % 64 and r / 64. All table values are integers below
                  // 2048, which half floats hold exactly.
                  v[0] = static_cast<float>(r % 64);
                  v[1] = static_cast<float>(r / 64);
              }),
        table("text_pos_emb", textPosRows, [](int64_t r, float* v) { v[3] = static_cast<float>(r); }),
        table("speech_pos_emb", speechPosRows, [](int64_t r, float* v) { v[4] = static_cast<float>(r); }),
    };
}

std::vector<SyntheticChatterbox::Tensor> SyntheticChatterbox::voiceTensors(int64_t conditioningRows) {
    const auto cond = encodedTable(conditioningRows, kHidden, [](int64_t r, float* v) {
        // Column 5 holds r + 1 and column 6 holds marker 7. The prefill counts the conditioning
        // rows by the marker and checks each one by column 5.
        v[5] = static_cast<float>(r + 1);
        v[6] = 7;
    });
    std::vector<float> feat(kPromptFrames * 80);
    // 20 frames × 80 values of i × 0.25, exact in F32, matching flowKernel's equality check.
    for (size_t i = 0; i < feat.size(); ++i) feat[i] = static_cast<float>(i) * 0.25f;
    std::vector<int32_t> prompt;
    for (int i = 0; i < promptTokenCount; ++i) prompt.push_back(promptTokenBase + i);
    std::vector<float> embedding(192);
    for (size_t i = 0; i < embedding.size(); ++i) embedding[i] = static_cast<float>(i) * 0.5f;
    return {
        {"t3_cond_emb", "F16", {1, conditioningRows, kHidden}, f16Bytes(cond)},
        {"prompt_feat", "F32", {1, kPromptFrames, 80}, f32Bytes(feat)},
        {"prompt_token", "I32", {promptTokenCount}, i32Bytes(prompt)},
        {"embedding", "F32", {1, 192}, f32Bytes(embedding)},
    };
}

// A BPE tokenizer with the specials at 1 to 4, letters a to z at 10 to 35, digits at 40 to 49,
// punctuation at 50 to 59 and four merged pieces at 60 to 63.
std::string SyntheticChatterbox::tokenizerJson() {
    json vocab = json::object();
    vocab["[UNK]"] = 1;
    vocab["[SPACE]"] = 2;
    vocab["[en]"] = 3;
    vocab["[fr]"] = 4;
    for (int i = 0; i < 26; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = 10 + i;
    for (int i = 0; i < 10; ++i) vocab[std::string(1, static_cast<char>('0' + i))] = 40 + i;
    const char* punctuation[] = {".", ",", "'", "!", "?", "-", "\"", "\xCC\x81" /* U+0301 */, "[", "]"};
    for (int i = 0; i < 10; ++i) vocab[punctuation[i]] = 50 + i;
    vocab["he"] = 60;
    vocab["ll"] = 61;
    vocab["hell"] = 62;
    vocab["or"] = 63;
    // The merges use both the "a b" string form and the two-element array form. The three-element
    // array and the number 7 fit neither form.
    json merges = json::array({"h e", json::array({"l", "l"}), "he ll", "o r", json::array({"a", "b", "c"}), 7});
    json added = json::array();
    for (const auto& [content, id] : std::vector<std::pair<std::string, int>>{
             {"[UNK]", 1}, {"[SPACE]", 2}, {"[en]", 3}, {"[fr]", 4}})
        added.push_back({{"id", id}, {"content", content}, {"special", true}});
    return json{{"version", "1.0"}, {"added_tokens", added}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}
        .dump();
}

void SyntheticChatterbox::writeFolder(const fs::path& folder) {
    namespace Names = ModelNames::Chatterbox;
    // One template per process, removed at exit.
    struct Template {
        fs::path root;
        // Runs at process exit for the static holder and removes the whole temporary root,
        // ignoring errors.
        ~Template() {
            std::error_code ec;
            if (!root.empty()) fs::remove_all(root, ec);
        }
    };
    static std::mutex mutex;
    static Template holder;
    static fs::path templateFolder;
    // The mutex serialises the one-time build and every copy out of the template.
    std::lock_guard lock(mutex);
    // templateFolder is set only after every write succeeds, so an exception during the build
    // leaves it empty and the next call builds again.
    if (templateFolder.empty()) {
        holder.root = platform::fs::makeTemporaryDirectory("chatterbox-template");
        const fs::path t = holder.root / "chatterbox-multilingual";
        writeBundles(t);
        fs::create_directories(t / "tables");
        fs::create_directories(t / "tokenizer");
        platform::fs::writeFile(t / std::string(Names::tablesFile), safetensors(tableTensors()));
        platform::fs::writeFile(t / std::string(Names::defaultVoiceFile), safetensors(voiceTensors()));
        platform::fs::writeFile(t / std::string(Names::tokenizerFile), tokenizerJson());
        templateFolder = t;
    }
    fs::create_directories(folder);
    // Copies the template's contents into folder and overwrites matching files. Files already in
    // folder that the template lacks are kept.
    fs::copy(templateFolder, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace sonavex::testsupport
