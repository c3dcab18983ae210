/*
 * Produces binary reading tables and a scripted g2pW model bundle for Mandarin tests, plus a
 * runner for a Python jieba peer. writeG2pwBundle serializes a G2pwScript into the bundle's
 * parameters and registers the kernel factory once. Each load parses those parameters, and each
 * call checks its inputs, logs the target position and any violations into shared lists, and emits
 * logits favouring the label of the first matching rule. Tests read the lists through
 * g2pwTargetPositions and g2pwViolations and reset them with clearG2pwRecords.
 */
#include "tests/support/mandarin/MandarinFixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/wait.h>

#include "Platform/ml/Kernel.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

namespace {

using json = nlohmann::json;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

void appendReadings(std::string& out, const std::vector<std::string>& readings) {
    // The count and each length take one byte, so only values below 256 round-trip; each reading's
    // bytes follow its length byte.
    out += static_cast<char>(readings.size());
    for (const auto& r : readings) {
        out += static_cast<char>(r.size());
        out += r;
    }
}

// These lists are shared by every kernel instance and thread, guarded by recordsMutex, until
// clearG2pwRecords empties them.
std::mutex recordsMutex;
std::vector<int64_t> targetPositions;
std::vector<std::string> violations;

void violation(const std::string& what) {
    std::lock_guard lock(recordsMutex);
    violations.push_back(what);
}

platform::MLKernel makeKernel(const platform::MLKernelLoadContext& context) {
    // The script is parsed once per load and captured by value, so calls do not parse it again.
    const json script = json::parse(context.parametersJson);
    return [script](platform::MLKernelInvocation& call) {
        const MLMultiArray& ids = call.inputArray("input_ids");
        const MLMultiArray& mask = call.inputArray("attention_mask");
        const MLMultiArray& types = call.inputArray("token_type_ids");
        const MLMultiArray& target = call.inputArray("target_position");
        const int64_t n = ids.count();
        const auto position = static_cast<int64_t>(target.get(int64_t{0}));
        {
            std::lock_guard lock(recordsMutex);
            // The position is logged before any check, so rejected calls still appear.
            targetPositions.push_back(position);
        }
        if (mask.count() != n || types.count() != n) violation("inputs of unequal length");
        const int64_t padId = script.at("padId").get<int64_t>();
        // The per-element check runs only when the mask length matches. The mask must be 0 exactly
        // where the id equals padId and 1 elsewhere, and every type id must be 0.
        for (int64_t i = 0; i < n && mask.count() == n; ++i) {
            const bool padding = static_cast<int64_t>(ids.get(i)) == padId;
            if (mask.get(i) != (padding ? 0.0 : 1.0)) violation("mask at " + std::to_string(i));
            if (types.get(i) != 0.0) violation("type id at " + std::to_string(i));
        }
        // Position 0 is rejected because the rule lookup reads the left neighbour at position - 1.
        if (position < 1 || position >= n) {
            violation("target position " + std::to_string(position));
            throw std::runtime_error("target position out of range");
        }
        const auto targetId = static_cast<int32_t>(ids.get(position));
        const auto leftId = static_cast<int32_t>(ids.get(position - 1));
        if (targetId == script.at("failOnTargetId").get<int32_t>()) throw std::runtime_error("scripted g2pW failure");

        int64_t favoured = -1;
        // The first match wins, and a left id of -1 matches any neighbour: with rules [500, -1, 3]
        // then [500, 42, 7], target 500 after 42 gets label 3. With no match, favoured stays -1
        // and every logit is -1.
        for (const auto& rule : script.at("rules")) {
            if (rule.at(0).get<int32_t>() != targetId) continue;
            const auto wantLeft = rule.at(1).get<int32_t>();
            if (wantLeft != -1 && wantLeft != leftId) continue;
            favoured = rule.at(2).get<int64_t>();
            break;
        }
        const int64_t labels = script.at("labelCount").get<int64_t>();
        const auto type = *platform::dataTypeFromName(script.at("logitsType").get<std::string>());
        std::shared_ptr<MLMultiArray> logits;
        if (script.at("strided").get<bool>()) {
            // Twice the label count is allocated, so logical element j sits at memory index 2j;
            // with 3 labels, memory ends as [L0, 1000, L1, 1000, L2, 1000].
            const size_t bytes = static_cast<size_t>(2 * labels) * static_cast<size_t>(platform::elementSize(type));
            void* memory = ::operator new(bytes);
            logits = MLMultiArray::make(memory, {1, labels}, type, {2 * labels, 2}, [](void* p) { ::operator delete(p); });
            // The decoys sit between the logical elements: a reader that ignores the strides picks them up.
            auto whole = MLMultiArray::make(memory, {2 * labels}, type, {1});
            for (int64_t i = 0; i < 2 * labels; ++i) whole->set(i, 1000.0);
        } else {
            logits = MLMultiArray::make({1, labels}, type);
        }
        for (int64_t j = 0; j < labels; ++j) logits->set({0, j}, j == favoured ? 5.0 : -1.0);
        // Under omitLogits the output is named "scores", matching the name writeG2pwBundle
        // declares.
        call.setOutput(script.at("omitLogits").get<bool>() ? "scores" : "logits", platform::MLFeatureValue(logits));
    };
}

}  // namespace

std::string singlesFile(const std::vector<std::pair<uint32_t, std::vector<std::string>>>& records) {
    std::string out;
    for (const auto& [codePoint, readings] : records) {
        // The code point is written in 4 bytes, least significant first: 0x4E2D becomes 2D 4E 00
        // 00.
        for (int i = 0; i < 4; ++i) out += static_cast<char>(codePoint >> (8 * i) & 0xFF);
        appendReadings(out, readings);
    }
    return out;
}

std::string phrasesFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& records) {
    std::string out;
    for (const auto& [word, readings] : records) {
        // The word's byte length takes 2 bytes, low byte first, so a 6-byte UTF-8 word starts 06
        // 00.
        out += static_cast<char>(word.size() & 0xFF);
        out += static_cast<char>(word.size() >> 8 & 0xFF);
        out += word;
        appendReadings(out, readings);
    }
    return out;
}

std::filesystem::path writeG2pwBundle(const std::filesystem::path& folder, const G2pwScript& script) {
    static std::once_flag once;
    // Registering the factory once per process lets several bundles share it, each with its own
    // parameters.
    std::call_once(once, [] { platform::registerMLKernelFactory("test.mandarin.g2pw", makeKernel); });
    json rules = json::array();
    for (const auto& r : script.rules) rules.push_back({r.targetId, r.leftId, r.label});
    // padId is fixed at 0, so the kernel treats id 0 as padding.
    const json params = {{"rules", rules},
                         {"labelCount", script.labelCount},
                         {"logitsType", std::string(platform::dataTypeName(script.logitsType))},
                         {"strided", script.stridedLogits},
                         {"failOnTargetId", script.failOnTargetId},
                         {"omitLogits", script.omitLogits},
                         {"padId", 0}};
    using Range = platform::MLMultiArrayShapeConstraint::SizeRange;
    auto row = [](std::string name) {
        // Ids, mask and types accept shape [1, L] with L from 2 to 512, declared as [1, 8] by
        // default; L of at least 2 leaves room for a target at position 1.
        return MLFeatureSpec::ranged(std::move(name), MLMultiArrayDataType::int32, {1, 8}, {Range{1, 1}, Range{2, 512}});
    };
    return MLBundleWriter("test.mandarin.g2pw")
        .input(row("input_ids"))
        .input(row("attention_mask"))
        .input(row("token_type_ids"))
        .input(MLFeatureSpec::array("target_position", MLMultiArrayDataType::int32, {1}))
        .output(MLFeatureSpec::array(script.omitLogits ? "scores" : "logits", script.logitsType, {1, script.labelCount}))
        .parameters(params.dump())
        .writeCompiled(folder, "g2pw");
}

std::vector<int64_t> g2pwTargetPositions() {
    std::lock_guard lock(recordsMutex);
    return targetPositions;
}

std::vector<std::string> g2pwViolations() {
    std::lock_guard lock(recordsMutex);
    return violations;
}

void clearG2pwRecords() {
    std::lock_guard lock(recordsMutex);
    targetPositions.clear();
    violations.clear();
}

PeerResult runJiebaPeer(const std::string& mode, const std::filesystem::path& folder, int64_t count, uint32_t seed) {
    const std::filesystem::path script =
        std::filesystem::path(SONAVEX_PEER_SOURCE_DIR) / "tests/support/mandarin/jieba_peer.py";
    // The paths are single-quoted for the shell, while mode, count and seed are passed as bare
    // words.
    const std::string command = "/usr/bin/python3 '" + script.string() + "' " + mode + " '" + folder.string() + "' " +
                                std::to_string(count) + " " + std::to_string(seed);
    PeerResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // status is the script's exit code, or -1 when it did not exit normally, for example when a
    // signal ended it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace sonavex::testsupport
