/*
 * Provides a scoring kernel that ranks up to 32 options by how long a prefix each shares with the
 * context, with switches that corrupt its outputs on purpose. writeCompiled and writePackage build
 * a bundle from a SyntheticOmbrelModel, registering the kernel once and storing the fault switches
 * as JSON parameters; loading the bundle parses them back into a Faults value bound to the kernel.
 * Each call stores the decoded inputs under a mutex so tests can fetch them with lastOmbrelCall.
 */
#include "tests/support/offline/OmbrelFixtures.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/ml/Kernel.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
using platform::MLKernelInvocation;
using platform::MLMultiArrayDataType;

namespace {

// Holds only the most recent call's inputs; each call overwrites it.
std::mutex callMutex;
OmbrelKernelCall lastCall;

// The defaults inject no fault; a negative firstProbability leaves probability 0 alone.
struct Faults {
    float paddedMass = 0;
    bool nonfiniteLogit = false;
    float firstProbability = -1;
    bool shortLogits = false;
};

// Reads any numeric type through the float vector and truncates each value to int32.
std::vector<int32_t> ints(const platform::MLMultiArray& array) {
    std::vector<int32_t> out;
    for (float v : array.toFloatVector()) out.push_back(static_cast<int32_t>(v));
    return out;
}

void ombrelKernel(MLKernelInvocation& call, const Faults& faults) {
    OmbrelKernelCall seen{ints(call.inputArray("context_ids")), ints(call.inputArray("option_ids")),
                          ints(call.inputArray("option_mask"))};
    // Masked-out options keep logit 0 and probability 0.
    std::vector<float> logits(32, 0.0f), probabilities(32, 0.0f);
    double sum = 0;
    for (size_t i = 0; i < 32; ++i) {
        if (seen.optionMask[i] != 1) continue;
        int shared = 0;
        // Counts the leading tokens an option shares with the context, stopping at the option's 0
        // padding or the first mismatch, at most 96; context [5, 7, 9] and option [5, 7, 2, 0]
        // give logit 2.
        while (shared < 96 && shared < 224 && seen.optionIds[i * 96 + static_cast<size_t>(shared)] != 0 &&
               seen.optionIds[i * 96 + static_cast<size_t>(shared)] == seen.contextIds[static_cast<size_t>(shared)]) {
            ++shared;
        }
        logits[i] = static_cast<float>(shared);
        // Softmax over unmasked options only; with none unmasked, the second loop divides nothing.
        sum += std::exp(static_cast<double>(shared));
    }
    for (size_t i = 0; i < 32; ++i) {
        if (seen.optionMask[i] == 1) probabilities[i] = static_cast<float>(std::exp(double(logits[i])) / sum);
    }
    // paddedMass lands on option 5 whatever its mask says.
    probabilities[5] += faults.paddedMass;
    if (faults.nonfiniteLogit) logits[0] = std::numeric_limits<float>::quiet_NaN();
    if (faults.firstProbability >= 0) probabilities[0] = faults.firstProbability;
    {
        std::lock_guard lock(callMutex);
        lastCall = seen;
    }
    // shortLogits emits 31 values instead of 32.
    const int64_t width = faults.shortLogits ? 31 : 32;
    call.output("logits", {1, width}).assign(std::vector<float>(logits.begin(), logits.begin() + width));
    // Optional outputs are written only when the bundle declares them.
    if (call.description().outputDescriptionsByName.contains("probabilities")) {
        call.output("probabilities", {1, 32}).assign(probabilities);
    }
    if (call.description().outputDescriptionsByName.contains("extra")) call.output("extra", {1}).set(int64_t{0}, 1.0);
}

void registerKernel() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernelFactory("offline.ombrel", [](const platform::MLKernelLoadContext& context) {
            // at() needs all four keys, which writer() always stores.
            const auto json = nlohmann::json::parse(context.parametersJson);
            Faults faults{json.at("paddedMass").get<float>(), json.at("nonfiniteLogit").get<bool>(),
                          json.at("firstProbability").get<float>(), json.at("shortLogits").get<bool>()};
            return platform::MLKernel([faults](MLKernelInvocation& call) { ombrelKernel(call, faults); });
        });
    });
}

MLBundleWriter writer(const SyntheticOmbrelModel& m) {
    registerKernel();
    MLBundleWriter w("offline.ombrel");
    for (const auto& name : m.inputNames) {
        // option_ids takes the model's configured type and shape [1, 32, 96], context_ids is int32
        // [1, 224], and any other name is int32 [1, 32]; the kernel itself reads context_ids,
        // option_ids and option_mask.
        if (name == "option_ids") {
            w.input(MLFeatureSpec::array(name, m.optionIdsType, {1, 32, 96}));
        } else if (name == "context_ids") {
            w.input(MLFeatureSpec::array(name, MLMultiArrayDataType::int32, {1, 224}));
        } else {
            w.input(MLFeatureSpec::array(name, MLMultiArrayDataType::int32, {1, 32}));
        }
    }
    w.output(MLFeatureSpec::array("logits", MLMultiArrayDataType::float32, m.logitsShape));
    if (m.declareProbabilities) w.output(MLFeatureSpec::array("probabilities", MLMultiArrayDataType::float32, {1, 32}));
    if (m.extraOutput) w.output(MLFeatureSpec::array("extra", MLMultiArrayDataType::float32, {1}));
    w.parameters(nlohmann::json{{"paddedMass", m.paddedMass},
                                {"nonfiniteLogit", m.nonfiniteLogit},
                                {"firstProbability", m.firstProbability},
                                {"shortLogits", m.shortLogits}}
                     .dump());
    return w;
}

}  // namespace

fs::path SyntheticOmbrelModel::writeCompiled(const fs::path& folder, const std::string& name) const {
    return writer(*this).writeCompiled(folder, name);
}

fs::path SyntheticOmbrelModel::writePackage(const fs::path& folder, const std::string& name) const {
    return writer(*this).writePackage(folder, name);
}

OmbrelKernelCall lastOmbrelCall() {
    std::lock_guard lock(callMutex);
    return lastCall;
}

}  // namespace sonavex::testsupport
