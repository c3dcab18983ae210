/*
 * Builds an offline model folder whose encoder and decoder kernels check each call the engine
 * makes and log what they saw. The encoder rejects non-zero mel columns past feature_length and
 * stores that length in element [0,0,0] of its hidden states. The decoder reads the length back to
 * pick its scripted answer, so the engine must pass the encoder output through unchanged. Each
 * decoder step checks the fed token, both masks and every layer's k/v caches against what earlier
 * steps wrote. It then returns the caches with the current position filled in, plus one-hot logits
 * on the next token, so steps must run in order from position 0 with each step's *_out caches fed
 * back.
 */
#include "tests/support/offline/CohereFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// 3500 mel frames map onto 438 encoder frames; the decoder uses this ratio to size the valid part
// of the cross-attention mask.
constexpr int64_t melFrames = 3500;
constexpr int64_t encoderFrames = 438;
constexpr int64_t hiddenWidth = 4;
constexpr int64_t layers = 8;
// Cache length per layer, and the self-mask width when the mask is static.
constexpr int64_t maxSeq = 108;
constexpr int64_t vocabularySize = 16384;
const std::vector<int64_t> englishPrompt = {13764, 7, 4, 16, 62, 62, 5, 9, 11, 13};

// Appended to by every kernel call and read through cohereKernelLog; every access holds the mutex.
std::mutex cohereLogMutex;
CohereKernelLog cohereLog;

[[noreturn]] void cohereFail(const std::string& message) { throw std::runtime_error("cohere fixture: " + message); }

// Written into k caches, and negated into v caches, at each position. It is at least 1, so it
// never equals the zero of an unwritten slot, and the layer term keeps layers apart: position 2 of
// layer 3 gives 3.375.
double marker(int64_t position, int64_t layer) { return static_cast<double>(position + 1) + 0.125 * static_cast<double>(layer); }

// Parsed from the decoder bundle's parameters. script maps a feature length to the tokens spoken
// after the prompt, neverEnd replaces that with an endless count from 1000, and staticMask fixes
// the self-mask width at maxSeq.
struct DecoderParameters {
    std::vector<int64_t> prompt;
    std::map<int64_t, std::vector<int64_t>> script;
    bool neverEnd = false;
    bool staticMask = true;
};

// The token the decoder says at `step` for a window of `featureLength` frames.
int64_t said(const DecoderParameters& p, int64_t featureLength, int64_t step) {
    const int64_t promptLength = static_cast<int64_t>(p.prompt.size());
    // The step that consumes the last prompt token yields the first spoken token. With a 10-token
    // prompt, step 9 gives n = 0 and script[featureLength][0]. Earlier steps, a missing script and
    // steps past the script's end all give 3.
    if (step < promptLength - 1) return 3;
    const int64_t n = step - (promptLength - 1);
    if (p.neverEnd) return 1000 + n;
    const auto it = p.script.find(featureLength);
    if (it == p.script.end() || n >= static_cast<int64_t>(it->second.size())) return 3;
    return it->second[static_cast<size_t>(n)];
}

// The token the engine must feed at `step`: the prompt first, then what the decoder said one step
// earlier. With a 10-token prompt, step 10 expects said(step 9).
int64_t fed(const DecoderParameters& p, int64_t featureLength, int64_t step) {
    return step < static_cast<int64_t>(p.prompt.size()) ? p.prompt[static_cast<size_t>(step)]
                                                         : said(p, featureLength, step - 1);
}

void encoderKernel(MLKernelInvocation& call) {
    const MLMultiArray& features = call.inputArray("input_features");
    const auto featureLength = static_cast<int64_t>(call.inputArray("feature_length").get(int64_t{0}));
    const auto values = features.toFloatVector();
    // Features are read flat as [128, melFrames]. Every column from feature_length on must be
    // zero, and a negative length checks every column.
    for (int64_t r = 0; r < 128; ++r) {
        for (int64_t t = std::max<int64_t>(featureLength, 0); t < melFrames; ++t) {
            if (values[static_cast<size_t>(r * melFrames + t)] != 0.0f) {
                cohereFail("feature column " + std::to_string(t) + " past feature_length is not zero");
            }
        }
    }
    {
        std::lock_guard lock(cohereLogMutex);
        cohereLog.featureLengths.push_back(featureLength);
    }
    MLMultiArray& hidden = call.output("hidden_states", {1, encoderFrames, hiddenWidth});
    // Carries feature_length to the decoder. A decoder fed any other hidden states reads a wrong
    // length, so it expects other tokens and masks and fails its checks.
    hidden.set({0, 0, 0}, static_cast<double>(featureLength));
}

void decoderKernel(MLKernelInvocation& call, const DecoderParameters& p) {
    const auto step = static_cast<int64_t>(call.inputArray("position_id").get(int64_t{0}));
    const auto token = static_cast<int64_t>(call.inputArray("input_id").get(int64_t{0}));
    const MLMultiArray& hidden = call.inputArray("encoder_hidden_states");
    const auto featureLength = static_cast<int64_t>(hidden.get({0, 0, 0}));
    // The time length follows what the engine passed, since that input is ranged in its second
    // dimension.
    const int64_t sequence = hidden.shape()[1];
    if (token != fed(p, featureLength, step)) {
        cohereFail("step " + std::to_string(step) + " fed " + std::to_string(token) + ", expected " +
             std::to_string(fed(p, featureLength, step)));
    }
    // Cross-attention: open up to the encoder's valid frames.
    int64_t valid = static_cast<int64_t>(std::ceil(double(featureLength) * encoderFrames / double(melFrames)));
    valid = std::max<int64_t>(1, std::min(valid, sequence));
    const MLMultiArray& cross = call.inputArray("cross_attention_mask");
    if (cross.shape() != std::vector<int64_t>{1, 1, 1, sequence}) cohereFail("cross mask shape");
    for (int64_t i = 0; i < sequence; ++i) {
        if (cross.get(i) != (i < valid ? 0.0 : -10000.0)) cohereFail("cross mask at " + std::to_string(i));
    }
    const MLMultiArray& self = call.inputArray("attention_mask");
    // With a static mask the width is maxSeq; otherwise it grows by one each step, so step 5 needs
    // a mask of six zeros.
    const int64_t width = p.staticMask ? maxSeq : step + 1;
    if (self.shape() != std::vector<int64_t>{1, 1, 1, width})
        cohereFail("self mask shape at step " + std::to_string(step));
    for (int64_t i = 0; i < width; ++i) {
        if (self.get(i) != (i <= step ? 0.0 : -10000.0)) cohereFail("self mask at " + std::to_string(i));
    }
    // Caches: positions before `step` hold what this kernel wrote there; the rest is zero.
    for (int64_t layer = 0; layer < layers; ++layer) {
        for (const char* kind : {"k", "v"}) {
            const std::string name = std::string(kind) + "_cache_" + std::to_string(layer);
            const MLMultiArray& cache = call.inputArray(name);
            // A swapped k/v pair fails on the sign. Element 1 must hold the token fed at that
            // position, mod 1024. Only head 0, features 0 and 1, are checked.
            const double sign = kind[0] == 'k' ? 1.0 : -1.0;
            for (int64_t position = 0; position < maxSeq; ++position) {
                const double expectedMarker = position < step ? sign * marker(position, layer) : 0.0;
                const double expectedToken =
                    position < step ? static_cast<double>(fed(p, featureLength, position) % 1024) : 0.0;
                if (cache.get({0, 0, position, 0}) != expectedMarker || cache.get({0, 0, position, 1}) != expectedToken) {
                    cohereFail(name + " at position " + std::to_string(position) + " did not come back from step " +
                         std::to_string(position));
                }
            }
            // The output is the input cache plus this step's slot, and the next step checks
            // exactly that.
            MLMultiArray& out = call.output(name + "_out", cache.shape());
            out.copyFrom(cache);
            out.set({0, 0, step, 0}, sign * marker(step, layer));
            out.set({0, 0, step, 1}, static_cast<double>(token % 1024));
        }
    }
    {
        std::lock_guard lock(cohereLogMutex);
        cohereLog.decoderPositions.push_back(step);
    }
    MLMultiArray& logits = call.output("logits", {1, 1, vocabularySize});
    // The single 1.0 sits on the token the next step must receive as input_id.
    logits.set({0, 0, said(p, featureLength, step)}, 1.0);
}

// Registration runs once per process. The decoder is a factory, so each loaded bundle parses its
// own parameters into a copy the kernel owns.
void registerKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel("offline.cohereEncoder", encoderKernel);
        platform::registerMLKernelFactory("offline.cohereDecoder", [](const platform::MLKernelLoadContext& context) {
            const auto json = nlohmann::json::parse(context.parametersJson);
            DecoderParameters p;
            p.prompt = json.at("prompt").get<std::vector<int64_t>>();
            // Script keys arrive as strings because JSON object keys are strings; write() produces
            // them with std::to_string.
            for (const auto& [key, tokens] : json.at("script").items()) {
                p.script[std::stoll(key)] = tokens.get<std::vector<int64_t>>();
            }
            p.neverEnd = json.at("neverEnd").get<bool>();
            p.staticMask = json.at("staticMask").get<bool>();
            return platform::MLKernel([p](MLKernelInvocation& call) { decoderKernel(call, p); });
        });
    });
}

}  // namespace

// Returns a copy taken under the lock, so callers see a consistent snapshot while kernels keep
// appending.
CohereKernelLog cohereKernelLog() {
    std::lock_guard lock(cohereLogMutex);
    return cohereLog;
}

void clearCohereKernelLog() {
    std::lock_guard lock(cohereLogMutex);
    cohereLog = {};
}

fs::path SyntheticCohereSet::write(const fs::path& folder) const {
    registerKernels();
    platform::fs::createDirectories(folder);
    MLBundleWriter(std::string("offline.cohereEncoder"))
        .input(MLFeatureSpec::array("input_features", MLMultiArrayDataType::float32, {1, 128, melFrames}))
        .input(MLFeatureSpec::array("feature_length", MLMultiArrayDataType::int32, {1}))
        .output(MLFeatureSpec::array("hidden_states", MLMultiArrayDataType::float32, {1, encoderFrames, hiddenWidth}))
        .writeCompiled(folder, "cohere_encoder");

    nlohmann::json script = nlohmann::json::object();
    for (const auto& [length, tokens] : this->script) script[std::to_string(length)] = tokens;
    MLBundleWriter decoder("offline.cohereDecoder");
    decoder.input(MLFeatureSpec::array("input_id", MLMultiArrayDataType::int32, {1, 1}))
        .input(MLFeatureSpec::array("position_id", MLMultiArrayDataType::int32, {1, 1}))
        .input(MLFeatureSpec::ranged("encoder_hidden_states", MLMultiArrayDataType::float32, {1, encoderFrames, hiddenWidth},
                                     {{1, 1}, {1, std::nullopt}, {hiddenWidth, hiddenWidth}}))
        .input(MLFeatureSpec::ranged("cross_attention_mask", cacheType, {1, 1, 1, encoderFrames},
                                     {{1, 1}, {1, 1}, {1, 1}, {1, std::nullopt}}))
        .input(v1 ? MLFeatureSpec::ranged("attention_mask", cacheType, {1, 1, 1, 1}, {{1, 1}, {1, 1}, {1, 1}, {1, maxSeq}})
                  : MLFeatureSpec::array("attention_mask", cacheType, {1, 1, 1, maxSeq}))
        .output(MLFeatureSpec::array("logits", logitsType, {1, 1, vocabularySize}))
        .parameters(nlohmann::json{{"prompt", prompt.empty() ? englishPrompt : prompt},
                                   {"script", script},
                                   {"neverEnd", neverEnd},
                                   {"staticMask", !v1}}
                        .dump());
    for (int64_t layer = 0; layer < layers; ++layer) {
        for (const char* kind : {"k", "v"}) {
            const std::string name = std::string(kind) + "_cache_" + std::to_string(layer);
            // Cache inputs are declared only when declareCaches is set, while the _out outputs are
            // always declared.
            if (declareCaches) decoder.input(MLFeatureSpec::array(name, cacheType, {1, 8, maxSeq, 128}));
            decoder.output(MLFeatureSpec::array(name + "_out", cacheType, {1, 8, maxSeq, 128}));
        }
    }
    // The two mask layouts are written under different bundle names.
    decoder.writeCompiled(folder, v1 ? "cohere_decoder_cache_external" : "cohere_decoder_cache_external_v2");

    nlohmann::json vocab = nlohmann::json::object();
    for (const auto& [id, piece] : vocabulary) vocab[std::to_string(id)] = piece;
    // vocab.json maps each id, as a string key, to its piece.
    platform::fs::writeFile(folder / "vocab.json", vocab.dump());
    return folder;
}

}  // namespace sonavex::testsupport
