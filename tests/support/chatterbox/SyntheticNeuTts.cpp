/*
 * Implements the kernels and folder writer behind SyntheticNeuTts. The prefill kernel checks the
 * padded prompt and favours scripted tokens in "logits_last". It also fills its float32
 * "kv_k"/"kv_v" outputs with a per-layer marker pattern and puts the prompt length in slot 1 of
 * each. Each decode call expects its float16 per-layer state to hold that pattern. It uses slot 1
 * of "kv_k_0" as a running position that "cur_len" must match, and writes back the next position.
 * The script and the record of what was asked live in gNeuTtsState under its mutex, shared with
 * the test thread.
 */
#include "tests/support/chatterbox/SyntheticNeuTts.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

#include "Platform/dsp/Half.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/names/OtherTtsNames.hpp"
#include "Sonavex/foundation/ByteLevelBpe.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsBpeTokenizer.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsConstants.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/chatterbox/SyntheticShared.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
namespace NeuC = NeuTtsConstants;
using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using N = SyntheticNeuTts;

namespace {

constexpr int64_t kNeuTtsLayer = NeuC::layerElements;
constexpr int64_t kNeuTtsVocab = N::vocabularySize;

const char* const kNeuTtsPrefill = "neutts.test.prefill";
const char* const kNeuTtsDecode = "neutts.test.decode";
const char* const kNeuTtsCodec = "neutts.test.codec";

// Read by every kernel through script() and written through update(); setScript replaces the
// script and clears the record together.
ScriptedState<N::Script, N::Record> gNeuTtsState;
void neuTtsExpect(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("synthetic neutts: " + what);
}

// Scores for the token after step k (0 = the prefill).
void neuTtsFavour(float* logits, int64_t k) {
    const auto s = gNeuTtsState.script();
    const int64_t a = N::speechBase + (100 + k) % 65536;
    const int64_t b = N::speechBase + (20000 + k) % 65536;
    // With endFirst the end token outranks a at every step, not only the first, so a only ever
    // comes second.
    if (s.endFirst) {
        logits[N::speechGenerationEnd] = 30;
        logits[a] = 20;
        return;
    }
    // With the default 60 steps, k = 0…59 favour speech and k = 60 favours the end token. With
    // twoWay, a and b tie at 30.
    if (k < s.speechSteps) {
        logits[a] = 30;
        if (s.twoWay) logits[b] = 30;
    } else {
        logits[N::speechGenerationEnd] = 30;
    }
}

void neuTtsPrefillKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const auto* ids = call.inputArray("input_ids").data<int32_t>();
    const int64_t P = static_cast<int64_t>(call.inputArray("input_length").get(int64_t{0}));
    // The length must be at least 4, and every slot past it must be zero padding.
    neuTtsExpect(P >= 4 && P <= NeuC::prefillLength, "input_length");
    neuTtsExpect(ids[0] == N::textPromptStart, "prompt does not open with the text-prompt token");
    for (int64_t i = 0; i < P; ++i) neuTtsExpect(ids[i] >= 0 && ids[i] < kNeuTtsVocab, "id outside the vocabulary");
    for (int64_t i = P; i < NeuC::prefillLength; ++i) neuTtsExpect(ids[i] == 0, "prompt padding");
    neuTtsFavour(call.output("logits_last").data<float>(), 0);
    // The pattern is +(i+1) in the first element and +(100+i) in the last element of layer i for
    // "kv_k", and the same values negated for "kv_v". The decode kernel checks exactly these four
    // values per layer.
    for (const char* name : {"kv_k", "kv_v"}) {
        const float sign = std::string(name) == "kv_k" ? 1.0f : -1.0f;
        auto* v = call.output(name).data<float>();
        for (int64_t i = 0; i < NeuC::layerCount; ++i) {
            v[i * kNeuTtsLayer] = sign * static_cast<float>(i + 1);
            v[i * kNeuTtsLayer + kNeuTtsLayer - 1] = sign * static_cast<float>(100 + i);
        }
        // Slot 1 of layer 0 holds P in both caches. In "kv_v" it stays as the prompt length; in
        // "kv_k" it is the position counter that decode advances.
        v[1] = static_cast<float>(P);
    }
    gNeuTtsState.update([&](N::Record& r) {
        ++r.prefillCalls;
        r.promptLength = P;
    });
}

void neuTtsDecodeKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    // The caller must have copied the prefill caches into the float16 state before any decode, or
    // this check throws.
    for (int64_t i = 0; i < NeuC::layerCount; ++i) {
        const auto* k = call.stateTensor("kv_k_" + std::to_string(i)).data<uint16_t>();
        const auto* v = call.stateTensor("kv_v_" + std::to_string(i)).data<uint16_t>();
        using platform::dsp::halfToFloat;
        neuTtsExpect(halfToFloat(k[0]) == static_cast<float>(i + 1) &&
                         halfToFloat(k[kNeuTtsLayer - 1]) == static_cast<float>(100 + i) &&
                         halfToFloat(v[0]) == -static_cast<float>(i + 1) &&
                         halfToFloat(v[kNeuTtsLayer - 1]) == -static_cast<float>(100 + i),
                     "state layer " + std::to_string(i) + " not seeded");
    }
    auto* next = call.stateTensor("kv_k_0").data<uint16_t>();
    // The counter is a float16 value, which holds every integer up to 2048 exactly.
    const int64_t P = static_cast<int64_t>(platform::dsp::halfToFloat(call.stateTensor("kv_v_0").data<uint16_t>()[1]));
    const int64_t curLen = static_cast<int64_t>(call.inputArray("cur_len").get(int64_t{0}));
    // On the first decode cur_len must equal P. Each call then stores cur_len + 1, so the next
    // call must pass exactly one more.
    neuTtsExpect(curLen == static_cast<int64_t>(platform::dsp::halfToFloat(next[1])), "cur_len did not grow by one");
    neuTtsExpect(curLen < NeuC::maxContext - 1, "position 2047 reached");
    next[1] = platform::dsp::floatToHalf(static_cast<float>(curLen + 1));
    const int token = call.inputArray("input_ids").data<int32_t>()[0];
    neuTtsExpect(token != N::speechGenerationEnd, "the end token was fed back");
    // Step k counts from the prefill. With P = 20, the first decode (cur_len 20) scores step 1 and
    // the next (cur_len 21) scores step 2.
    neuTtsFavour(call.output("logits").data<float>(), curLen - P + 1);
    gNeuTtsState.update([&](N::Record& r) {
        ++r.decodeCalls;
        r.fedTokens.push_back(token);
        r.lastCurLen = curLen;
    });
}

void neuTtsCodecKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const MLMultiArray& codes = call.inputArray("codes");
    // n is the width of "codes". The output is resized to n hops, so each code fills one hop of
    // samples. Codes [7, 8] give hopLength samples of 0.007 followed by hopLength samples of
    // 0.008.
    const int64_t n = codes.shape()[1];
    const auto* c = codes.data<int32_t>();
    auto& audio = call.output("audio", {1, n * NeuC::hopLength});
    auto* a = audio.data<float>();
    for (int64_t s = 0; s < n * NeuC::hopLength; ++s) a[s] = static_cast<float>(c[s / NeuC::hopLength]) * 1e-3f;
    gNeuTtsState.update([&](N::Record& r) { r.codecCodes.assign(c, c + n); });
}

}  // namespace

void SyntheticNeuTts::registerKernels() {
    // Repeated calls register the three kernels once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel(kNeuTtsPrefill, neuTtsPrefillKernel);
        platform::registerMLKernel(kNeuTtsDecode, neuTtsDecodeKernel);
        platform::registerMLKernel(kNeuTtsCodec, neuTtsCodecKernel);
    });
}

void SyntheticNeuTts::setScript(Script s) { gNeuTtsState.reset(std::move(s)); }

SyntheticNeuTts::Record SyntheticNeuTts::record() { return gNeuTtsState.record(); }

std::string SyntheticNeuTts::tokenizerJson() {
    json vocab = json::object();
    const auto& bytes = ByteLevelBpe::byteChars();
    // Ids 0–255 are the byte-level symbols, so any text tokenizes even without merges.
    for (int b = 0; b < 256; ++b) vocab[bytes[static_cast<size_t>(b)]] = b;
    const std::string space = bytes[' '];
    vocab["He"] = 256;
    vocab["ll"] = 257;
    vocab["llo"] = 258;
    vocab["Hello"] = 259;
    // The merges build "Hello" (id 259) through "He", "ll" and "llo". The second merge uses the
    // pair-array form and the others the space-separated string form.
    json merges = json::array({"H e", json::array({"l", "l"}), "ll o", "He llo"});
    json added = json::array();
    const auto add = [&](const std::string& content, int64_t id) {
        added.push_back({{"id", id}, {"content", content}, {"special", true}});
    };
    add("<|TEXT_PROMPT_START|>", textPromptStart);
    add("<|TEXT_PROMPT_END|>", textPromptEnd);
    add("<|SPEECH_GENERATION_START|>", speechGenerationStart);
    add("<|SPEECH_GENERATION_END|>", speechGenerationEnd);
    // The emotion tokens take consecutive ids from 1010 in the listed order.
    int64_t emotion = 1010;
    for (const char* e : {"ANGRY", "DISGUSTED", "FEARFUL", "HAPPY", "SAD", "SURPRISED"})
        add(std::string("<|") + e + "|>", emotion++);
    // Speech token i gets id speechBase + i, so the last id is vocabularySize − 1 and fits the
    // logits width.
    for (int64_t i = 0; i < 65536; ++i) add("<|speech_" + std::to_string(i) + "|>", speechBase + i);
    json pre = {{"type", "Sequence"},
                {"pretokenizers",
                 json::array({{{"type", "Split"},
                               {"pattern", {{"Regex", std::string(NeuTtsBpeTokenizer::defaultPattern)}}},
                               {"behavior", "Isolated"}},
                              {{"type", "ByteLevel"}, {"add_prefix_space", false}}})}};
    return json{{"version", "1.0"}, {"added_tokens", added}, {"pre_tokenizer", pre},
                {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}
        .dump();
}

std::string SyntheticNeuTts::referenceJson(int codes) {
    std::vector<int64_t> list;
    // The codes are 7, 8, …; the default count of 10 gives 7 to 16.
    for (int i = 0; i < codes; ++i) list.push_back(7 + i);
    return json{{"codes", list}, {"text", "Hello there."}}.dump();
}

void SyntheticNeuTts::writeFolder(const fs::path& folder) {
    namespace Names = ModelNames::NeuTts;
    using T = MLMultiArrayDataType;
    using S = MLFeatureSpec;
    fs::create_directories(folder / "samples");
    MLBundleWriter(kNeuTtsPrefill)
        .input(S::array("input_ids", T::int32, {1, NeuC::prefillLength}))
        .input(S::array("input_length", T::int32, {1}))
        .output(S::array("logits_last", T::float32, {1, kNeuTtsVocab}))
        .output(S::array("kv_k", T::float32, {NeuC::layerCount, NeuC::kvHeads, NeuC::maxContext, NeuC::headDim}))
        .output(S::array("kv_v", T::float32, {NeuC::layerCount, NeuC::kvHeads, NeuC::maxContext, NeuC::headDim}))
        .writeCompiled(folder, bundleName(Names::prefillFile));
    MLBundleWriter decode(kNeuTtsDecode);
    decode.input(S::array("input_ids", T::int32, {1, 1}))
        .input(S::array("cur_len", T::int32, {1}))
        .output(S::array("logits", T::float32, {1, kNeuTtsVocab}));
    for (int i = 0; i < NeuC::layerCount; ++i) {
        // Unlike the prefill's float32 stacked caches, decode keeps one float16 state per layer
        // and per cache.
        decode.state("kv_k_" + std::to_string(i), T::float16, {NeuC::kvHeads, NeuC::maxContext, NeuC::headDim});
        decode.state("kv_v_" + std::to_string(i), T::float16, {NeuC::kvHeads, NeuC::maxContext, NeuC::headDim});
    }
    decode.writeCompiled(folder, bundleName(Names::decodeFile));
    MLBundleWriter(kNeuTtsCodec)
        .input(S::ranged("codes", T::int32, {1, 1}, {{1, 1}, {1, NeuC::maxCodecCodes}}))
        .output(S::ranged("audio", T::float32, {1, NeuC::hopLength}, {{1, 1}, {1, std::nullopt}}))
        .writeCompiled(folder, bundleName(Names::codecFile));
    platform::fs::writeFile(folder / std::string(Names::tokenizerFile), tokenizerJson());
    // Every speaker preset gets the same reference file.
    for (const auto preset : NeuC::speakers)
        platform::fs::writeFile(folder / "samples" / (std::string(preset) + ".json"), referenceJson());
}

}  // namespace sonavex::testsupport
