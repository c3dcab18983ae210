/*
 * Implements the scripted TDT prediction and joint kernels, the encoder-frame packing that drives
 * the joint, and a process-wide log of fed tokens. makeTdtEncoderOutput packs each TdtFrame into a
 * hidden vector: the default decision in elements 0–2, then four-element rules. The joint unpacks
 * the same layout and matches rule labels against decoder_step[0], which the prediction network
 * sets to the token it was fed. The prediction network appends every token to a mutex-guarded log
 * that tdtFedTokens reads and clearTdtFedTokens empties. writeAndLoadTdtModels registers the
 * kernels before writing and loading the bundles.
 */
#include "tests/support/asr/TdtScriptedModels.hpp"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Platform/ml/Kernel.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

namespace sonavex::testsupport {

namespace {

using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLKernelLoadContext;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Width of the prediction network's state and output, and of the joint's decoder_step.
constexpr int64_t kWidth = 640;

// Function-local statics share one log across all prediction-network invocations and threads; the
// mutex guards every read and write of it.
std::mutex& fedMutex() {
    static std::mutex m;
    return m;
}
std::vector<int64_t>& fedLog() {
    static std::vector<int64_t> log;
    return log;
}

void tdtRequire(bool condition, const std::string& message) {
    if (!condition) throw std::runtime_error(message);
}

// Rejects NaN, infinities and fractional values, naming the offending field in the message.
int64_t exactInt(double value, const std::string& what) {
    tdtRequire(std::isfinite(value) && std::trunc(value) == value, what + " is not an integer");
    return static_cast<int64_t>(value);
}

void predictionNetwork(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const MLMultiArray& targets = call.inputArray("targets");
    const MLMultiArray& length = call.inputArray("target_length");
    const MLMultiArray& h = call.inputArray("h_in");
    const MLMultiArray& c = call.inputArray("c_in");
    tdtRequire(targets.shape() == std::vector<int64_t>{1, 1}, "decoder: targets must be [1, 1]");
    // One token is fed per call, so target_length must be exactly 1.
    tdtRequire(length.get(int64_t{0}) == 1.0, "decoder: target_length must hold 1");
    // h_in must be [layers, 1, 640]; any layer count passes.
    tdtRequire(h.shape().size() == 3 && h.shape()[1] == 1 && h.shape()[2] == kWidth, "decoder: h_in shape");
    tdtRequire(c.shape() == h.shape(), "decoder: c_in shape");
    const int64_t token = exactInt(targets.get(int64_t{0}), "decoder: target");
    // Read everything before writing: the outputs may be backed by the inputs.
    std::vector<float> hidden = h.toFloatVector();
    std::vector<float> cell = c.toFloatVector();
    // Element 0 of the first layer counts feeds: starting from zeros, the third feed outputs 3.
    hidden[0] += 1.0f;
    // Only element 0 of c_out changes; it records the last token fed.
    cell[0] = static_cast<float>(token);
    {
        std::lock_guard lock(fedMutex());
        fedLog().push_back(token);
    }
    call.output("h_out", h.shape()).assign(hidden);
    call.output("c_out", c.shape()).assign(cell);
    MLMultiArray& projection = call.output("decoder");
    projection.fill(0);
    // Element 0 of the projection is the fed token, which the joint reads back as its label;
    // element 1 is the feed count.
    projection.set(int64_t{0}, static_cast<double>(token));
    projection.set(int64_t{1}, hidden[0]);
}

platform::MLKernel makeJoint(const MLKernelLoadContext& context) {
    const auto& inputs = context.description.inputDescriptionsByName;
    // H comes from the declared encoder_step shape, so the kernel follows whatever hiddenSize the
    // bundle was written with.
    const int64_t hiddenSize = inputs.at("encoder_step").multiArrayConstraint->shape.at(1);
    const auto& outputs = context.description.outputDescriptionsByName;
    // Each top-K output is written only when declared, so a bundle may declare both, only ids, or
    // neither.
    const bool hasIds = outputs.count("top_k_ids") > 0;
    const bool hasLogits = outputs.count("top_k_logits") > 0;
    std::map<int64_t, std::pair<std::vector<int64_t>, std::vector<float>>> table;
    json parameters = json::parse(context.parametersJson);
    if (parameters.is_object() && parameters.contains("topK")) {
        for (const auto& [key, entry] : parameters["topK"].items()) {
            // Keys arrive as JSON object strings and are parsed back to token ids.
            table[std::stoll(key)] = {entry.at("ids").get<std::vector<int64_t>>(),
                                      entry.at("logits").get<std::vector<float>>()};
        }
    }
    return [hiddenSize, hasIds, hasLogits, table](MLKernelInvocation& call) {
        checkDeclaredInputs(call);
        const MLMultiArray& encoder = call.inputArray("encoder_step");
        const MLMultiArray& decoder = call.inputArray("decoder_step");
        tdtRequire(encoder.shape() == std::vector<int64_t>{1, hiddenSize, 1}, "joint: encoder_step shape");
        tdtRequire(decoder.shape() == std::vector<int64_t>{1, kWidth, 1}, "joint: decoder_step shape");
        // The label is element 0 of decoder_step, i.e. the token last fed to the prediction
        // network.
        const int64_t label = exactInt(decoder.get({0, 0, 0}), "joint: label");
        auto at = [&](int64_t j) { return encoder.get({0, j, 0}); };
        TdtDecision decision{exactInt(at(0), "joint: token"), exactInt(at(1), "joint: duration"),
                             static_cast<float>(at(2))};
        // Rules are tried in slot order and the first matching label wins. A negative label marks
        // an empty slot and is skipped rather than ending the search. With H = 16 there are three
        // slots, at bases 3, 7 and 11.
        for (int64_t r = 0; r < tdtRulesPerFrame(hiddenSize); ++r) {
            const int64_t base = 3 + 4 * r;
            if (at(base) < 0) continue;
            if (exactInt(at(base), "joint: rule label") == label) {
                decision = {exactInt(at(base + 1), "joint: rule token"), exactInt(at(base + 2), "joint: rule duration"),
                            static_cast<float>(at(base + 3))};
                break;
            }
        }
        MLMultiArray& tokenId = call.output("token_id");
        // Zeroing first means a token_id declared with more than one element holds the token at 0
        // and zeros elsewhere.
        tokenId.fill(0);
        tokenId.set(int64_t{0}, static_cast<double>(decision.token));
        call.output("token_prob").set(int64_t{0}, decision.probability);
        call.output("duration").set(int64_t{0}, static_cast<double>(decision.durationClass));
        if (hasIds || hasLogits) {
            std::vector<int64_t> ids{decision.token};
            std::vector<float> logits{0.0f};
            // A token without a table entry reports ids [token] and logits [0]; the output length
            // follows the entry, not the declared K.
            if (auto it = table.find(decision.token); it != table.end()) {
                ids = it->second.first;
                logits = it->second.second;
            }
            if (hasIds) {
                MLMultiArray& out = call.output("top_k_ids", {static_cast<int64_t>(ids.size())});
                for (size_t i = 0; i < ids.size(); ++i) out.set(static_cast<int64_t>(i), static_cast<double>(ids[i]));
            }
            if (hasLogits) {
                MLMultiArray& out = call.output("top_k_logits", {static_cast<int64_t>(logits.size())});
                for (size_t i = 0; i < logits.size(); ++i) out.set(static_cast<int64_t>(i), logits[i]);
            }
        }
    };
}

}  // namespace

// Three elements hold the default decision and each rule takes four: (16 - 3) / 4 = 3 rules for H
// = 16, and the leftover element stays 0.
int64_t tdtRulesPerFrame(int64_t hiddenSize) { return (hiddenSize - 3) / 4; }

// Throws runtime_error when a frame has more rules than fit; unused slots get label -1 so the
// joint skips them.
std::shared_ptr<MLMultiArray> makeTdtEncoderOutput(const std::vector<TdtFrame>& frames, int64_t hiddenSize,
                                                   bool hiddenMajor) {
    const int64_t T = static_cast<int64_t>(frames.size());
    auto array = MLMultiArray::make(hiddenMajor ? std::vector<int64_t>{1, hiddenSize, T}
                                                : std::vector<int64_t>{1, T, hiddenSize},
                                    MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < T; ++t) {
        std::vector<double> v(static_cast<size_t>(hiddenSize), 0.0);
        const TdtFrame& f = frames[static_cast<size_t>(t)];
        v[0] = static_cast<double>(f.otherwise.token);
        v[1] = static_cast<double>(f.otherwise.durationClass);
        v[2] = f.otherwise.probability;
        const int64_t slots = tdtRulesPerFrame(hiddenSize);
        if (static_cast<int64_t>(f.rules.size()) > slots) throw std::runtime_error("too many rules for this width");
        for (int64_t r = 0; r < slots; ++r) {
            const size_t base = static_cast<size_t>(3 + 4 * r);
            if (r < static_cast<int64_t>(f.rules.size())) {
                const TdtRule& rule = f.rules[static_cast<size_t>(r)];
                v[base] = static_cast<double>(rule.afterLabel);
                v[base + 1] = static_cast<double>(rule.decision.token);
                v[base + 2] = static_cast<double>(rule.decision.durationClass);
                v[base + 3] = rule.decision.probability;
            } else {
                v[base] = -1;
            }
        }
        for (int64_t j = 0; j < hiddenSize; ++j) {
            // hiddenMajor gives [1, H, T]; otherwise [1, T, H], which lets tests exercise the
            // caller's handling of either layout.
            if (hiddenMajor) {
                array->set({0, j, t}, v[static_cast<size_t>(j)]);
            } else {
                array->set({0, t, j}, v[static_cast<size_t>(j)]);
            }
        }
    }
    return array;
}

// call_once makes registration idempotent across tests and writeAndLoadTdtModels calls.
void registerTdtKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel("test.tdt.decoder", predictionNetwork);
        platform::registerMLKernelFactory("test.tdt.joint", makeJoint);
    });
}

TdtModels writeAndLoadTdtModels(const std::filesystem::path& folder, const TdtBundleOptions& options) {
    registerTdtKernels();
    using F = MLFeatureSpec;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    // The two state inputs and two state outputs share [decoderLayers, 1, 640].
    const std::vector<int64_t> stateShape{options.decoderLayers, 1, kWidth};
    auto decoderPath = MLBundleWriter("test.tdt.decoder")
                           .input(F::array("targets", i32, {1, 1}))
                           .input(F::array("target_length", i32, {1}))
                           .input(F::array("h_in", f32, stateShape))
                           .input(F::array("c_in", f32, stateShape))
                           .output(F::array("decoder", f32, {1, 1, kWidth}))
                           .output(F::array("h_out", f32, stateShape))
                           .output(F::array("c_out", f32, stateShape))
                           .writeCompiled(folder, "Decoder");

    // Serialises the top-K table with string keys for makeJoint to parse back.
    json table = json::object();
    for (const auto& [token, entry] : options.topKTable) {
        table[std::to_string(token)] = {{"ids", entry.first}, {"logits", entry.second}};
    }
    MLBundleWriter joint("test.tdt.joint");
    joint.input(F::array("encoder_step", f32, {1, options.hiddenSize, 1}))
        .input(F::array("decoder_step", f32, {1, kWidth, 1}))
        .output(F::array("token_id", i32, {1, 1, options.tokenIdElements}))
        .output(F::array("token_prob", f32, {1, 1, 1}))
        .output(F::array("duration", i32, {1, 1, 1}))
        .parameters(json{{"topK", table}}.dump());
    // top_k_ids is declared with withTopK or topKIdsOnly, top_k_logits only with withTopK.
    if (options.withTopK || options.topKIdsOnly) joint.output(F::array("top_k_ids", i32, {options.topK}));
    if (options.withTopK) joint.output(F::array("top_k_logits", f32, {options.topK}));
    auto jointPath = joint.writeCompiled(folder, "Joint");

    // Returns both models loaded from the paths the writers returned.
    return {platform::MLModel::load(decoderPath), platform::MLModel::load(jointPath)};
}

// Returns a copy taken under the lock, so later feeds do not change it.
std::vector<int64_t> tdtFedTokens() {
    std::lock_guard lock(fedMutex());
    return fedLog();
}

void clearTdtFedTokens() {
    std::lock_guard lock(fedMutex());
    fedLog().clear();
}

}  // namespace sonavex::testsupport
