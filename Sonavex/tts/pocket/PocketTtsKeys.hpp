#pragma once
// Feature names of the stateless PocketTTS models: per-layer cache and position outputs of the conditioning and
// flow-LM models (discovered by declared shape on `gpu`, a fixed scheme on `ane`), and the Mimi decoder's audio
// output with the pairing of its state inputs to the outputs that carry their next values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/ModelDescription.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

struct PocketTtsLayerKeys {
    enum class ModelKind { conditioner, flowLM };

    class DiscoveryError : public Error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(std::string modelName, int64_t expectedLayers, int64_t actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, int64_t cacheCount, int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);
        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, std::string description);
        Kind kind_;
    };

    std::vector<std::string> cacheKeys;                 // per layer: the joint cache, or the key cache
    std::optional<std::vector<std::string>> vCacheKeys;  // per layer: the value cache (fixed scheme only)
    std::vector<std::string> positionKeys;               // per layer: the position counter
    std::optional<std::string> transformerOut;           // flow LM: hidden state [1, 1, 1024]
    std::optional<std::string> eosLogit;                 // flow LM: end-of-speech logit [1, 1, 1]

    bool operator==(const PocketTtsLayerKeys&) const = default;

    // From the declared output shapes. Where several outputs have the hidden-state or logit shape, the smallest name.
    static PocketTtsLayerKeys discover(const platform::MLModelDescription& description, ModelKind kind,
                                       int64_t expectedLayers, const std::string& modelName);
    static PocketTtsLayerKeys discover(const platform::MLModel& model, ModelKind kind, int64_t expectedLayers,
                                       const std::string& modelName) {
        return discover(model.modelDescription(), kind, expectedLayers, modelName);
    }
    // "new_k_cache{i}", "new_v_cache{i}", "new_position{i}"; "transformer_out" and "is_eos" for the flow LM.
    static PocketTtsLayerKeys aneKeys(int64_t layers, ModelKind kind);
    // The number spelled by the longest suffix of numeric characters, when it is plain decimal in range.
    static std::optional<int64_t> trailingNumber(std::string_view name);
    // "new_cache_{n}[_...]" -> (n - 1) / 2, truncated toward zero.
    static std::optional<int64_t> cacheLayerIndex(std::string_view name);
};

struct PocketTtsMimiKeys {
    class DiscoveryError : public Error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(std::string name, std::vector<int64_t> shape);
        static DiscoveryError missingAudioOutput();
        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, std::string description);
        Kind kind_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;                                   // [1, 1, 1920]
    std::vector<StatePair> stateMapping;                       // canonical order
    std::map<std::string, std::vector<int64_t>> stateShapes;  // every multi-array input except "latent"

    // The canonical state names, in pairing order.
    static const std::vector<std::string>& canonicalStateOrder();

    static PocketTtsMimiKeys discover(const platform::MLModelDescription& description);
    static PocketTtsMimiKeys discover(const platform::MLModel& model) { return discover(model.modelDescription()); }
};

}  // namespace sonavex
