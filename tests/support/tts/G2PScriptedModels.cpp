/*
 * Test-only kernels stand in for grapheme-to-phoneme encoder and decoder models, in an English and
 * a multilingual variant. writeBundles serialises a G2PScript to JSON and stores it as the
 * parameters of both bundles; each kernel factory parses it back when loaded and keeps its own
 * copy. The encoder packs its input ids into its hidden states, and the decoder recovers them as
 * the lookup key, checks its inputs, and builds logits that favour the scripted next token. All
 * kernels share one violation list and one decoder call counter under a single mutex;
 * clearG2PRecords resets both between checks.
 */
#include "tests/support/tts/G2PScriptedModels.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

namespace {

using json = nlohmann::json;
using platform::MLKernelInvocation;
using platform::MLKernelLoadContext;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Range = platform::MLMultiArrayShapeConstraint::SizeRange;

// Guards violationList and decoderCallCount, which kernel calls and the query functions below may
// touch from different threads.
std::mutex recordsMutex;
std::vector<std::string> violationList;
int64_t decoderCallCount = 0;

// Records the message before throwing, so a test can still see the failed check if the caller
// catches the exception; the inner block releases the lock before the throw.
[[noreturn]] void violation(const std::string& what) {
    {
        std::lock_guard lock(recordsMutex);
        violationList.push_back(what);
    }
    throw std::runtime_error(what);
}

// Reads elements in flat order and truncates each to an integer, so ids stored in float arrays
// come back as whole numbers.
std::vector<int64_t> intsOf(const MLMultiArray& a) {
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(a.count()));
    for (int64_t i = 0; i < a.count(); ++i) out.push_back(static_cast<int64_t>(a.get(i)));
    return out;
}

// Formats ids for messages, e.g. {3, 4} gives "[3, 4]".
std::string listText(const std::vector<int64_t>& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

// The table is keyed by encoder ids so the decoder can find its entry from the ids it recovers
// from the hidden states.
struct Parsed {
    std::map<std::vector<int64_t>, G2PTableEntry> table;
    int64_t vocabSize = 0, startToken = 0, endToken = 0;
    MLMultiArrayDataType logitsType = MLMultiArrayDataType::float32;
    bool padded = false;
    std::vector<int64_t> failingEncoderIds;
};

// The keys written here must match the ones fromJson reads.
json toJson(const G2PScript& s) {
    json table = json::array();
    for (const auto& e : s.table) table.push_back({{"in", e.encoderIds}, {"out", e.tokens}, {"fail", e.failDecoder}});
    return {{"table", table},
            {"vocabSize", s.vocabSize},
            {"start", s.startToken},
            {"end", s.endToken},
            {"logitsType", std::string(platform::dataTypeName(s.logitsType))},
            {"padded", s.paddedLogits},
            {"failingEncoderIds", s.failingEncoderIds}};
}

// at() throws on a missing key; if two entries share the same encoder ids, the later one replaces
// the earlier.
Parsed fromJson(const std::string& text) {
    const json j = json::parse(text);
    Parsed p;
    for (const auto& e : j.at("table")) {
        G2PTableEntry entry{e.at("in").get<std::vector<int64_t>>(), e.at("out").get<std::vector<int64_t>>(),
                            e.at("fail").get<bool>()};
        p.table[entry.encoderIds] = entry;
    }
    p.vocabSize = j.at("vocabSize").get<int64_t>();
    p.startToken = j.at("start").get<int64_t>();
    p.endToken = j.at("end").get<int64_t>();
    p.logitsType = *platform::dataTypeFromName(j.at("logitsType").get<std::string>());
    p.padded = j.at("padded").get<bool>();
    p.failingEncoderIds = j.at("failingEncoderIds").get<std::vector<int64_t>>();
    return p;
}

// Hidden states [1, L, 2] in float16: element [0, i, 0] carries input id i.
platform::MLKernel makeEncoder(const MLKernelLoadContext& context, bool multilingual) {
    // Parsed once at load time and copied into the kernel closure, so every call sees the same
    // script.
    const Parsed script = fromJson(context.parametersJson);
    return [script, multilingual](MLKernelInvocation& call) {
        const auto ids = intsOf(call.inputArray("input_ids"));
        if (multilingual) {
            const auto mask = intsOf(call.inputArray("attention_mask"));
            // The mask must be all ones and the same length as the ids.
            if (mask != std::vector<int64_t>(ids.size(), 1)) violation("encoder attention mask " + listText(mask));
        }
        // Scripted failures are raised before any output is set.
        for (int64_t id : ids) {
            for (int64_t bad : script.failingEncoderIds) {
                if (id == bad) throw std::runtime_error("scripted encoder failure");
            }
        }
        const int64_t length = static_cast<int64_t>(ids.size());
        // Channel 0 carries the id and channel 1 a constant 0.5; ids {5, 7} give [0,0,0] = 5 and
        // [0,1,0] = 7.
        auto& hidden = call.output(multilingual ? "last_hidden_state" : "encoder_hidden_states", {1, length, 2});
        for (int64_t i = 0; i < length; ++i) {
            hidden.set({0, i, 0}, static_cast<double>(ids[static_cast<size_t>(i)]));
            hidden.set({0, i, 1}, 0.5);
        }
    };
}

platform::MLKernel makeDecoder(const MLKernelLoadContext& context, bool multilingual) {
    const Parsed script = fromJson(context.parametersJson);
    return [script, multilingual](MLKernelInvocation& call) {
        {
            // Counted before any check, so calls that fail are counted too.
            std::lock_guard lock(recordsMutex);
            ++decoderCallCount;
        }
        const MLMultiArray& hidden = call.inputArray("encoder_hidden_states");
        // The rank is checked first, so shape()[2] is only read on a rank-3 array.
        if (hidden.rank() != 3 || hidden.shape()[2] != 2) violation("hidden states of shape " + platform::formatShape(hidden.shape()));
        std::vector<int64_t> key;
        // float16 holds integers up to 2048 exactly, so small ids survive the trip through the
        // hidden states.
        for (int64_t i = 0; i < hidden.shape()[1]; ++i) key.push_back(static_cast<int64_t>(hidden.get({0, i, 0})));

        const auto decoderIds = intsOf(call.inputArray("decoder_input_ids"));
        const int64_t t = static_cast<int64_t>(decoderIds.size());
        if (multilingual) {
            const auto mask = intsOf(call.inputArray("encoder_attention_mask"));
            if (mask != std::vector<int64_t>(key.size(), 1)) violation("decoder attention mask " + listText(mask));
        } else {
            // Each position id must be its index plus 2; three decoder ids need [2, 3, 4].
            const auto positions = intsOf(call.inputArray("position_ids"));
            for (int64_t i = 0; i < static_cast<int64_t>(positions.size()); ++i) {
                if (positions.size() != decoderIds.size() || positions[static_cast<size_t>(i)] != i + 2) {
                    violation("position ids " + listText(positions));
                }
            }
            const MLMultiArray& mask = call.inputArray("causal_mask");
            // For t = 2 the expected mask is [[0, -10000], [0, 0]].
            if (mask.shape() != std::vector<int64_t>{1, t, t}) violation("causal mask of shape " + platform::formatShape(mask.shape()));
            for (int64_t i = 0; i < t; ++i) {
                for (int64_t j = 0; j < t; ++j) {
                    const double want = j <= i ? 0.0 : -10000.0;
                    if (mask.get({0, i, j}) != want) violation("causal mask element " + std::to_string(i) + "," + std::to_string(j));
                }
            }
        }

        auto found = script.table.find(key);
        // violation throws, so found is dereferenced only when an entry exists.
        if (found == script.table.end()) violation("no script entry for encoder ids " + listText(key));
        const G2PTableEntry& entry = found->second;
        if (entry.failDecoder) throw std::runtime_error("scripted decoder failure");
        // With start token 1 and tokens {9, 11}: the ids [1] give 9, [1, 9] give 11, and [1, 9,
        // 11] give the end token.
        if (decoderIds.empty() || decoderIds[0] != script.startToken) violation("decoder ids " + listText(decoderIds));
        for (int64_t i = 1; i < t; ++i) {
            const size_t k = static_cast<size_t>(i - 1);
            if (k >= entry.tokens.size() || decoderIds[static_cast<size_t>(i)] != entry.tokens[k]) {
                violation("decoder ids " + listText(decoderIds) + " do not follow the script");
            }
        }

        const int64_t v = script.vocabSize;
        // Padded rows hold three extra elements beyond the V scores.
        const int64_t rowStride = script.padded ? v + 3 : v;
        std::shared_ptr<MLMultiArray> logits;
        if (script.padded) {
            // Allocates t × (V + 3) elements; the strides skip the padding, and the deleter frees
            // the block with the matching operator delete.
            const size_t bytes = static_cast<size_t>(t * rowStride) * static_cast<size_t>(platform::elementSize(script.logitsType));
            void* memory = ::operator new(bytes);
            logits = MLMultiArray::make(memory, {1, t, v}, script.logitsType, {t * rowStride, rowStride, 1},
                                        [](void* p) { ::operator delete(p); });
            // Padding holds values that would win if they were read as scores.
            for (int64_t i = 0; i < t * rowStride; ++i) {
                // Only the padding columns (index V and above) are filled here; the score columns
                // are written below.
                const int64_t column = i % rowStride;
                if (column < v) continue;
                switch (script.logitsType) {
                    case MLMultiArrayDataType::float32: static_cast<float*>(memory)[i] = 1e6f; break;
                    case MLMultiArrayDataType::float64: static_cast<double*>(memory)[i] = 1e6; break;
                    case MLMultiArrayDataType::float16: static_cast<uint16_t*>(memory)[i] = platform::floatToHalfBits(6e4f); break;
                    case MLMultiArrayDataType::int32: static_cast<int32_t*>(memory)[i] = 1000000; break;
                }
            }
        } else {
            logits = MLMultiArray::make({1, t, v}, script.logitsType);
        }
        // Earlier positions point to the decoy V − 2, and V − 1 is NaN, so a reader must take the
        // last row and ignore NaN.
        const int64_t decoy = v - 2;
        const size_t step = static_cast<size_t>(t - 1);
        // Step t − 1 indexes the entry's tokens; once they run out, the end token comes next.
        const int64_t next = step < entry.tokens.size() ? entry.tokens[step] : script.endToken;
        for (int64_t p = 0; p < t; ++p) {
            // Every score starts at −1, then the chosen column of each row is raised to 4.
            for (int64_t j = 0; j < v; ++j) logits->set({0, p, j}, -1.0);
            logits->set({0, p, p == t - 1 ? next : decoy}, 4.0);
            // int32 has no NaN, so integer logits skip the NaN column.
            if (script.logitsType != MLMultiArrayDataType::int32) {
                logits->set({0, p, v - 1}, std::numeric_limits<double>::quiet_NaN());
            }
        }
        call.setOutput("logits", platform::MLFeatureValue(logits));
    };
}

// Kernels are registered before writing so the bundles can be loaded; both bundles carry the same
// parameters, so encoder and decoder parse the same script.
void writeBundles(const std::filesystem::path& folder, const G2PScript& script, bool multilingual) {
    registerG2PKernels();
    const std::string params = toJson(script).dump();
    const auto i32 = MLMultiArrayDataType::int32;
    const auto f16 = MLMultiArrayDataType::float16;
    // Sequence inputs have a default shape of [1, 4], with the second dimension ranging from 1 to
    // 512.
    auto seq = [](std::string name, MLMultiArrayDataType type) {
        return MLFeatureSpec::ranged(std::move(name), type, {1, 4}, {Range{1, 1}, Range{1, 512}});
    };
    // Rank-3 features share the sequence range but fix the last dimension to `last`.
    auto cube = [](std::string name, MLMultiArrayDataType type, int64_t last) {
        return MLFeatureSpec::ranged(std::move(name), type, {1, 4, last}, {Range{1, 1}, Range{1, 512}, Range{last, last}});
    };
    const std::string hiddenName = multilingual ? "last_hidden_state" : "encoder_hidden_states";
    MLBundleWriter encoder(multilingual ? "test.mg2p.encoder" : "test.g2p.encoder");
    encoder.input(seq("input_ids", i32));
    if (multilingual) encoder.input(seq("attention_mask", i32));
    encoder.output(cube(hiddenName, f16, 2)).parameters(params);
    encoder.writeCompiled(folder, multilingual ? "MultilingualG2PEncoder" : "G2PEncoder");

    MLBundleWriter decoder(multilingual ? "test.mg2p.decoder" : "test.g2p.decoder");
    // The decoder input is named encoder_hidden_states in both variants, even though the
    // multilingual encoder's output is named last_hidden_state.
    decoder.input(seq("decoder_input_ids", i32)).input(cube("encoder_hidden_states", f16, 2));
    if (multilingual) {
        decoder.input(seq("encoder_attention_mask", i32));
    } else {
        decoder.input(seq("position_ids", i32))
            .input(MLFeatureSpec::ranged("causal_mask", MLMultiArrayDataType::float32, {1, 4, 4},
                                         {Range{1, 1}, Range{1, 512}, Range{1, 512}}));
    }
    // The logits' last dimension is fixed to vocabSize, in the script's data type.
    decoder.output(cube("logits", script.logitsType, script.vocabSize)).parameters(params);
    decoder.writeCompiled(folder, multilingual ? "MultilingualG2PDecoder" : "G2PDecoder");
}

}  // namespace

void registerG2PKernels() {
    // call_once makes repeated calls, including one from each writeBundles, register the factories
    // only once.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernelFactory("test.g2p.encoder", [](const MLKernelLoadContext& c) { return makeEncoder(c, false); });
        platform::registerMLKernelFactory("test.g2p.decoder", [](const MLKernelLoadContext& c) { return makeDecoder(c, false); });
        platform::registerMLKernelFactory("test.mg2p.encoder", [](const MLKernelLoadContext& c) { return makeEncoder(c, true); });
        platform::registerMLKernelFactory("test.mg2p.decoder", [](const MLKernelLoadContext& c) { return makeDecoder(c, true); });
    });
}

void writeEnglishG2PBundles(const std::filesystem::path& folder, const G2PScript& script) {
    writeBundles(folder, script, false);
}

void writeMultilingualG2PBundles(const std::filesystem::path& folder, const G2PScript& script) {
    writeBundles(folder, script, true);
}

// Returns a copy taken under the lock.
std::vector<std::string> g2pViolations() {
    std::lock_guard lock(recordsMutex);
    return violationList;
}

int64_t g2pDecoderCalls() {
    std::lock_guard lock(recordsMutex);
    return decoderCallCount;
}

// Resets both records, so counts and violations cover only the checks that run after the call.
void clearG2PRecords() {
    std::lock_guard lock(recordsMutex);
    violationList.clear();
    decoderCallCount = 0;
}

}  // namespace sonavex::testsupport
