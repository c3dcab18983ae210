/*
 * Builds the Nano variant's synthetic model folder and its four scripted kernels, using the
 * multilingual synthetic model's encodings but with one sequence, no alignment output, no decoys
 * and one flow and vocoder bundle per output capacity. Table rows encode their own index, so the
 * prefill and decode kernels can recover the text and speech ids they were fed. The prefill seeds
 * its caches with markers and bookkeeping that the decode then requires in its state. The flow and
 * vocoder read their bucket sizes from input shapes, so one kernel serves every capacity. All
 * kernels record into gNanoState, which setScript resets, and writeFolder copies a template it
 * builds once.
 */
#include "tests/support/chatterbox/SyntheticChatterboxNano.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

#include "Platform/dsp/Half.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/foundation/ByteLevelBpe.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/chatterbox/SyntheticShared.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
namespace NC = ChatterboxNanoConstants;
using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Synthetic = SyntheticChatterbox;

namespace {

constexpr int64_t kNanoHidden = NC::hiddenSize;
constexpr int64_t kNanoVocab = NC::outputVocabSize;
constexpr int64_t kNanoLayer = NC::layerElements;

const char* const kNanoPrefill = "chatterbox-nano.test.prefill";
const char* const kNanoDecode = "chatterbox-nano.test.decode";
const char* const kNanoFlow = "chatterbox-nano.test.flow";
const char* const kNanoVocoder = "chatterbox-nano.test.vocoder";

ScriptedState<SyntheticChatterboxNano::Script, SyntheticChatterboxNano::Record> gNanoState{
    SyntheticChatterboxNano::defaultScript()};

void nanoExpect(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("synthetic chatterbox nano: " + what);
}

// Sets the step-k token to 30 and leaves every other logit as the caller left it. Past the end of
// the script, the stop token is favoured. The script is copied on each call.
void nanoFavour(float* logits, int64_t k) {
    const auto s = gNanoState.script();
    const int token =
        k < static_cast<int64_t>(s.tokens.size()) ? s.tokens[static_cast<size_t>(k)] : NC::stopSpeechToken;
    logits[token] = 30;
}

void nanoPrefillKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const std::vector<float> e = call.inputArray("inputs_embeds").toFloatVector();
    const int64_t G = static_cast<int64_t>(call.inputArray("input_len").get(int64_t{0}));
    // A single sequence laid out by position, then column.
    const auto at = [&](int64_t p, int64_t c) { return e[static_cast<size_t>(p * kNanoHidden + c)]; };
    int64_t Cr = 0;
    while (Cr < NC::prefillLength && at(Cr, 6) == 7) ++Cr;
    // input_len must leave at least the start-of-speech row after the conditioning rows. With G =
    // Cr + 1 there are no text rows, and textIds stays empty.
    nanoExpect(G > Cr && G <= NC::prefillLength, "input_len");
    std::vector<int> ids;
    for (int64_t p = Cr; p + 1 < G; ++p) {
        nanoExpect(at(p, 2) == 1, "text row " + std::to_string(p));
        // Every row between the conditioning rows and the last row is a text row. Its id is column
        // 0 + 64 × column 1, and column 2 must hold the text marker, following the f16Table
        // encoding.
        ids.push_back(static_cast<int>(at(p, 0) + 64 * at(p, 1)));
    }
    // The last row must be the speech-table row whose columns 0 and 1 are 33 and 102, with the
    // speech marker in column 3.
    nanoExpect(at(G - 1, 0) == 33 && at(G - 1, 1) == 102 && at(G - 1, 3) == 1, "start-of-speech row");
    for (int64_t p = G; p < NC::prefillLength; ++p)
        for (int64_t c = 0; c < kNanoHidden; ++c) nanoExpect(at(p, c) == 0, "padding");
    // Step 0's logits go into a float32 {1, vocab} output.
    nanoFavour(call.output("logits").data<float>(), 0);
    for (const char* name : {"kv_k", "kv_v"}) {
        const float sign = std::string(name) == "kv_k" ? 1.0f : -1.0f;
        auto* v = call.output(name).data<uint16_t>();
        for (int64_t i = 0; i < NC::layerCount; ++i) {
            // Each layer gets the same first and last markers as in the multilingual prefill, +1
            // for kv_k and −1 for kv_v, which nanoDecodeKernel checks.
            v[i * kNanoLayer] = toHalf(sign * static_cast<float>(i + 1));
            v[i * kNanoLayer + kNanoLayer - 1] = toHalf(sign * static_cast<float>(100 + i));
        }
        v[1] = toHalf(static_cast<float>(G));  // kv_k: next cur_len; kv_v: the prefill length
    }
    gNanoState.update([&](SyntheticChatterboxNano::Record& r) {
        ++r.prefillCalls;
        r.inputLen = G;
        r.textIds = ids;
    });
}

void nanoDecodeKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    for (int64_t i = 0; i < NC::layerCount; ++i) {
        const auto* k = call.stateTensor("kv_k_" + std::to_string(i)).data<uint16_t>();
        const auto* v = call.stateTensor("kv_v_" + std::to_string(i)).data<uint16_t>();
        nanoExpect(half(k[0]) == static_cast<float>(i + 1) && half(k[kNanoLayer - 1]) == static_cast<float>(100 + i) &&
                       half(v[0]) == -static_cast<float>(i + 1) &&
                       half(v[kNanoLayer - 1]) == -static_cast<float>(100 + i),
                   "state layer " + std::to_string(i) + " not seeded");
    }
    // kv_k_0's index 1 is rewritten on each call and persists between steps, while kv_v_0's index
    // 1 keeps the prefill length G.
    auto* next = call.stateTensor("kv_k_0").data<uint16_t>();
    const int64_t G = static_cast<int64_t>(half(call.stateTensor("kv_v_0").data<uint16_t>()[1]));
    const int64_t curLen = static_cast<int64_t>(call.inputArray("cur_len").get(int64_t{0}));
    // For example, with G = 40, the first decode call must pass cur_len 40. It produces step 1,
    // which is the script's second token (101 by default).
    nanoExpect(curLen == static_cast<int64_t>(half(next[1])), "cur_len did not grow by one");
    next[1] = toHalf(static_cast<float>(curLen + 1));
    const std::vector<float> e = call.inputArray("inputs_embeds").toFloatVector();
    // Column 3 is the speech table's marker, so a text row fed as a step fails here.
    nanoExpect(e[3] == 1, "step row is no speech embedding");
    const int token = static_cast<int>(e[0] + 64 * e[1]);
    std::vector<float> logits(kNanoVocab, 0.0f);
    nanoFavour(logits.data(), curLen - G + 1);
    platform::dsp::convertFloatToHalf(logits.data(), call.output("logits").data<uint16_t>(), kNanoVocab);
    gNanoState.update([&](SyntheticChatterboxNano::Record& r) {
        ++r.decodeCalls;
        r.fedTokens.push_back(token);
    });
}

void nanoFlowKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const MLMultiArray& tokensArray = call.inputArray("tokens");
    // The bucket comes from the tokens shape, and the frame count M is taken as twice the bucket.
    const int64_t B = tokensArray.shape()[1];
    const int64_t M = 2 * B;
    const auto* tokens = tokensArray.data<int32_t>();
    const int64_t K = static_cast<int64_t>(call.inputArray("token_len").get(int64_t{0}));
    const int64_t P = static_cast<int64_t>(call.inputArray("prompt_len").get(int64_t{0}));
    // Unlike the multilingual flow, the prompt length comes from the input and may be any value
    // below token_len.
    nanoExpect(K > P && K <= B, "token_len");
    for (int64_t i = 0; i < P; ++i)
        nanoExpect(tokens[i] == SyntheticChatterboxNano::promptTokenBase + i, "prompt tokens");
    for (int64_t i = K; i < B; ++i) nanoExpect(tokens[i] == 0, "token padding");
    const auto* z = call.inputArray("z").data<float>();
    // noisy becomes one past the last non-zero value among the first M entries of z, or 0 when all
    // of them are zero.
    int64_t noisy = 0;
    for (int64_t t = 0; t < M; ++t)
        if (z[t] != 0) noisy = t + 1;
    auto* mel = call.output("mel").data<float>();
    // Only mel channel 0 is written, with each token repeated over two frames.
    for (int64_t t = 0; t < 2 * K; ++t) mel[t] = static_cast<float>(tokens[t / 2]);
    gNanoState.update([&](SyntheticChatterboxNano::Record& r) {
        r.flowTokens.assign(tokens + P, tokens + K);
        r.tokenLen = K;
        r.promptLen = P;
        r.noisyFrames = noisy;
        // The bucket shows which capacity's bundle ran.
        r.tokenBucket = B;
    });
}

void nanoVocoderKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const MLMultiArray& melArray = call.inputArray("mel");
    // The frame count comes from the mel shape of the bundle that was loaded.
    const int64_t M = melArray.shape()[2];
    const auto* mel = melArray.data<float>();
    const auto* noise = call.inputArray("noise").data<float>();
    int64_t frames = 0;
    // frames is one past the last non-zero channel-0 value. For example, 25 non-zero tokens at two
    // frames each give 50.
    for (int64_t t = 0; t < M; ++t)
        if (mel[t] != 0) frames = t + 1;
    auto* audio = call.output("audio").data<float>();
    // Each sample is channel 0 at its frame plus 0.001 × the noise at the same index.
    for (int64_t s = 0; s < M * NC::samplesPerMelFrame; ++s)
        audio[s] = mel[s / NC::samplesPerMelFrame] + 0.001f * noise[s];
    gNanoState.update([&](SyntheticChatterboxNano::Record& r) { r.vocoderFrames = frames; });
}

void writeNanoBundles(const fs::path& folder) {
    namespace Names = ModelNames::ChatterboxNano;
    using T = MLMultiArrayDataType;
    using S = MLFeatureSpec;
    // Outputs are declared with S::array directly and are not made optional, unlike the
    // multilingual prefill.
    MLBundleWriter(kNanoPrefill)
        .input(S::array("inputs_embeds", T::float32, {1, NC::prefillLength, kNanoHidden}))
        .input(S::array("input_len", T::int32, {1}))
        .output(S::array("logits", T::float32, {1, kNanoVocab}))
        .output(S::array("kv_k", T::float16, {NC::layerCount, NC::kvHeads, NC::maxContext, NC::headDim}))
        .output(S::array("kv_v", T::float16, {NC::layerCount, NC::kvHeads, NC::maxContext, NC::headDim}))
        .writeCompiled(folder, bundleName(Names::prefillFile));
    MLBundleWriter decode(kNanoDecode);
    decode.input(S::array("inputs_embeds", T::float32, {1, 1, kNanoHidden}))
        .input(S::array("cur_len", T::int32, {1}))
        .output(S::array("logits", T::float16, {1, 1, kNanoVocab}));
    for (int i = 0; i < NC::layerCount; ++i) {
        decode.state("kv_k_" + std::to_string(i), T::float16, {NC::kvHeads, NC::maxContext, NC::headDim});
        decode.state("kv_v_" + std::to_string(i), T::float16, {NC::kvHeads, NC::maxContext, NC::headDim});
    }
    decode.writeCompiled(folder, bundleName(Names::decodeFile));
    // Each capacity gets a flow and a vocoder bundle under the same two kernel names, and the
    // kernels size themselves from the shapes.
    for (const auto capacity : ChatterboxNanoOutputCapacity::allCases()) {
        const int64_t B = capacity.flowTokenBucket();
        const int64_t M = capacity.melFrameBucket();
        MLBundleWriter(kNanoFlow)
            .input(S::array("tokens", T::int32, {1, B}))
            .input(S::array("token_len", T::int32, {1}))
            .input(S::array("prompt_len", T::int32, {1}))
            .input(S::array("prompt_feat", T::float32, {1, M, 80}))
            .input(S::array("embedding", T::float32, {1, 192}))
            .input(S::array("z", T::float32, {1, 80, M}))
            .output(S::array("mel", T::float32, {1, 80, M}))
            .writeCompiled(folder, bundleName(capacity.flowBundle()));
        MLBundleWriter(kNanoVocoder)
            .input(S::array("mel", T::float32, {1, 80, M}))
            .input(S::array("phase_vec", T::float32, {1, NC::hiftHarmonics, 1}))
            .input(S::array("noise", T::float32, {1, NC::hiftHarmonics, M * NC::samplesPerMelFrame}))
            .output(S::array("audio", T::float32, {1, M * NC::samplesPerMelFrame}))
            .writeCompiled(folder, bundleName(capacity.vocoderBundle()));
    }
}

// Row r stores r % 64 and r / 64 in columns 0 and 1 and 1 in column marker, so width must exceed
// marker. For example, row 130 stores 2 and 2.
std::string f16Table(int64_t rows, int64_t width, int64_t marker) {
    std::vector<float> values(static_cast<size_t>(rows * width), 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        float* row = values.data() + r * width;
        row[0] = static_cast<float>(r % 64);
        row[1] = static_cast<float>(r / 64);
        row[marker] = 1;
    }
    return Synthetic::f16Bytes(values);
}

}  // namespace

void SyntheticChatterboxNano::registerKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel(kNanoPrefill, nanoPrefillKernel);
        platform::registerMLKernel(kNanoDecode, nanoDecodeKernel);
        platform::registerMLKernel(kNanoFlow, nanoFlowKernel);
        platform::registerMLKernel(kNanoVocoder, nanoVocoderKernel);
    });
}

SyntheticChatterboxNano::Script SyntheticChatterboxNano::defaultScript() {
    Script s;
    // Tokens 100 to 119. The stop token is favoured from step 20 on.
    for (int i = 0; i < 20; ++i) s.tokens.push_back(100 + i);
    return s;
}

void SyntheticChatterboxNano::setScript(Script s) { gNanoState.reset(std::move(s)); }

SyntheticChatterboxNano::Record SyntheticChatterboxNano::record() { return gNanoState.record(); }

std::vector<SyntheticChatterbox::Tensor> SyntheticChatterboxNano::tableTensors(int64_t width) {
    // Text rows carry the marker in column 2 and speech rows in column 3, matching the prefill and
    // decode checks.
    return {
        {"text_emb", "F16", {NC::textVocabSize, width}, f16Table(NC::textVocabSize, width, 2)},
        {"speech_emb", "F16", {kNanoVocab, width}, f16Table(kNanoVocab, width, 3)},
    };
}

std::vector<SyntheticChatterbox::Tensor> SyntheticChatterboxNano::voiceTensors(int promptTokens) {
    std::vector<float> cond(static_cast<size_t>(condRows * kNanoHidden), 0.0f);
    for (int r = 0; r < condRows; ++r) {
        // Column 5 holds r + 1 and column 6 holds marker 7, which is the marker the prefill
        // counts.
        cond[static_cast<size_t>(r * kNanoHidden + 5)] = static_cast<float>(r + 1);
        cond[static_cast<size_t>(r * kNanoHidden + 6)] = 7;
    }
    // Two frames per prompt token. The values wrap every 1000, so i % 1000 × 0.25 stays below 250.
    std::vector<float> feat(static_cast<size_t>(2 * promptTokens * 80));
    for (size_t i = 0; i < feat.size(); ++i) feat[i] = static_cast<float>(i % 1000) * 0.25f;
    std::vector<int32_t> prompt;
    for (int i = 0; i < promptTokens; ++i) prompt.push_back(promptTokenBase + i);
    // 192 values of 0.5, shaped {192} rather than the multilingual {1, 192}.
    std::vector<float> embedding(192, 0.5f);
    return {
        {"t3_cond_emb", "F16", {1, condRows, kNanoHidden}, Synthetic::f16Bytes(cond)},
        {"prompt_feat", "F32", {1, 2 * promptTokens, 80}, Synthetic::f32Bytes(feat)},
        {"prompt_token", "I32", {promptTokens}, Synthetic::i32Bytes(prompt)},
        {"embedding", "F32", {192}, Synthetic::f32Bytes(embedding)},
    };
}

std::string SyntheticChatterboxNano::vocabJson() {
    json vocab = json::object();
    const auto& bytes = ByteLevelBpe::byteChars();
    // Ids 0 to 255 are the byte characters. Merged pieces start at 256, so "Hello" is 259 and the
    // space-prefixed "world" is 264.
    for (int b = 0; b < 256; ++b) vocab[bytes[static_cast<size_t>(b)]] = b;
    // The byte character that stands for a space, used as a prefix in merges that start a word.
    const std::string space = bytes[' '];
    int next = 256;
    for (const std::string& merged :
         std::vector<std::string>{"He", "ll", "llo", "Hello", space + "w", space + "wo", "rl", "rld", space + "world"})
        vocab[merged] = next++;
    return vocab.dump();
}

std::string SyntheticChatterboxNano::mergesText() {
    const std::string space = ByteLevelBpe::byteChars()[' '];
    // The version line comes first, then one merge per line in priority order. For example,
    // "Hello" forms through H e, l l, ll o and He llo, and each result has an id in vocabJson.
    return "#version: 0.2\nH e\nl l\nll o\nHe llo\n" + space + " w\n" + space + "w o\nr l\nrl d\n" + space + "wo rld\n";
}

// The added ids 300 and 301 sit above the highest merged id, 264.
std::string SyntheticChatterboxNano::addedTokensJson() { return R"({"[laugh]": 300, "<|endoftext|>": 301})"; }

void SyntheticChatterboxNano::writeFolder(const fs::path& folder) {
    namespace Names = ModelNames::ChatterboxNano;
    struct Template {
        fs::path root;
        ~Template() {
            std::error_code ec;
            if (!root.empty()) fs::remove_all(root, ec);
        }
    };
    static std::mutex mutex;
    static Template holder;
    std::lock_guard lock(mutex);
    // holder.root is set only after every write succeeds, so an exception leaves it empty and the
    // next call builds again in a new temporary directory.
    if (holder.root.empty()) {
        const fs::path root = platform::fs::makeTemporaryDirectory("chatterbox-nano-template");
        const fs::path t = root / "chatterbox-nano";
        writeNanoBundles(t);
        fs::create_directories(t / "tables");
        fs::create_directories(t / "tokenizer");
        platform::fs::writeFile(t / std::string(Names::tablesFile), Synthetic::safetensors(tableTensors()));
        platform::fs::writeFile(t / std::string(Names::defaultVoiceFile), Synthetic::safetensors(voiceTensors()));
        platform::fs::writeFile(t / std::string(Names::vocabFile), vocabJson());
        platform::fs::writeFile(t / std::string(Names::mergesFile), mergesText());
        platform::fs::writeFile(t / std::string(Names::addedTokensFile), addedTokensJson());
        holder.root = root;
    }
    fs::create_directories(folder);
    // Copies the template's contents into folder and overwrites matching files.
    fs::copy(holder.root / "chatterbox-nano", folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace sonavex::testsupport
