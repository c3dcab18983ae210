/*
 * Finds the feature names the PocketTTS models use for their state by looking at the declared
 * multi-array shapes of their outputs. For the conditioning and flow-LM models, discover sorts
 * outputs into cache, position, hidden-state and EOS groups. It orders caches by the layer index
 * parsed from their names and positions by their trailing number, then checks both counts against
 * the expected layer count. aneKeys instead spells out a fixed split-cache naming scheme. For the
 * Mimi decoder, discover takes the audio output, then pairs each state input, in canonical order,
 * with the output of the same name or else the next unused output of the same shape.
 */
#include "Sonavex/tts/pocket/PocketTtsKeys.hpp"

#include <algorithm>
#include <limits>

#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace {

using platform::MLFeatureDescription;
using platform::MLFeatureType;

std::string shapeText(const std::vector<int64_t>& shape) { return platform::formatShape(shape); }

// Outputs that are not multi-arrays, or that declare no shape, yield null and are skipped by every
// discovery pass.
const std::vector<int64_t>* arrayShape(const MLFeatureDescription& d) {
    if (d.type != MLFeatureType::multiArray || !d.multiArrayConstraint) return nullptr;
    return &d.multiArrayConstraint->shape;
}

// Stable ascending sort by (key, name); names without a key come last.
template <class KeyOf>
void sortByKey(std::vector<std::string>& names, KeyOf keyOf) {
    // Ties in the key fall back to name order, so the result does not depend on the input order
    // except among identical names.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const int64_t ka = keyOf(a).value_or(std::numeric_limits<int64_t>::max());
        const int64_t kb = keyOf(b).value_or(std::numeric_limits<int64_t>::max());
        if (ka != kb) return ka < kb;
        return a < b;
    });
}

// Accepts plain ASCII digits, with one leading sign only when allowSign is set. An empty text, a
// lone sign, any other character or an overflow gives nullopt. Negatives accumulate downward, so
// "-9223372036854775808" parses even though its magnitude exceeds the positive limit.
std::optional<int64_t> parseDecimal(std::string_view text, bool allowSign) {
    size_t i = 0;
    bool negative = false;
    if (allowSign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (negative) {
            if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value))
                return std::nullopt;
        } else if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// Outputs are matched only on these exact declared shapes; the cache shape is the joint layout
// with 512 positions.
const std::vector<int64_t> kCacheShape{2, 1, 512, 16, 64};
const std::vector<int64_t> kPositionShape{1};
const std::vector<int64_t> kTransformerShape{1, 1, 1024};
const std::vector<int64_t> kEosShape{1, 1, 1};
const std::vector<int64_t> kAudioShape{1, 1, 1920};

}  // namespace

// The kind's integer value doubles as the error code.
PocketTtsLayerKeys::DiscoveryError::DiscoveryError(Kind kind, std::string description)
    : Error(std::move(description), "Sonavex.PocketTtsLayerKeys.DiscoveryError", static_cast<long>(kind)), kind_(kind) {}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     int64_t expectedLayers,
                                                                                     int64_t actualCaches) {
    return DiscoveryError(Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                                   std::to_string(expectedLayers) + " cache outputs, found " +
                                                   std::to_string(actualCaches));
}
PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                        int64_t cacheCount,
                                                                                        int64_t positionCount) {
    return DiscoveryError(Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                                      std::to_string(cacheCount) + " cache outputs but " +
                                                      std::to_string(positionCount) + " position outputs");
}
PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName,
                                                                                            bool hasTransformer,
                                                                                            bool hasEos) {
    return DiscoveryError(Kind::missingFlowLMOutputs,
                          "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                              (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") + ")");
}

// Scans back over characters that the platform counts as numeric, then requires every one of them
// to be ASCII 0-9. "position12" gives 12 and "pos" gives nullopt. A suffix containing any other
// numeric character gives nullopt rather than a shorter number.
std::optional<int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const std::vector<char32_t> scalars = platform::text::scalars(name);
    size_t start = scalars.size();
    while (start > 0 && platform::text::isNumber(scalars[start - 1])) --start;
    if (start == scalars.size()) return std::nullopt;
    std::string digits;
    for (size_t i = start; i < scalars.size(); ++i) {
        if (scalars[i] < U'0' || scalars[i] > U'9') return std::nullopt;
        digits += static_cast<char>(scalars[i]);
    }
    return parseDecimal(digits, false);
}

// Only the number up to the next underscore is read, so "new_cache_5_k" gives (5 - 1) / 2 = 2.
// Consecutive numbers pair up: 1 and 2 give 0, and 3 and 4 give 1. "new_cache_0" gives 0 by
// truncation, and a negative n maps to a negative index.
std::optional<int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    static constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    rest = rest.substr(0, rest.find('_'));
    const std::optional<int64_t> n = parseDecimal(rest, true);
    if (!n) return std::nullopt;
    return (*n - 1) / 2;  // C++ division truncates toward zero
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::MLModelDescription& description, ModelKind kind,
                                                int64_t expectedLayers, const std::string& modelName) {
    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    // The description is ordered by name, so the first match is the smallest name.
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        const std::vector<int64_t>* shape = arrayShape(feature);
        if (!shape) continue;
        // Each output falls into at most one group by its exact shape; outputs of any other shape
        // are ignored.
        if (*shape == kCacheShape) {
            caches.push_back(name);
        } else if (*shape == kPositionShape) {
            positions.push_back(name);
        } else if (*shape == kTransformerShape) {
            if (!transformer) transformer = name;
        } else if (*shape == kEosShape) {
            if (!eos) eos = name;
        }
    }
    // Caches with an equal layer index, such as new_cache_1 and new_cache_2, keep name order;
    // names that do not parse sort last.
    sortByKey(caches, cacheLayerIndex);
    sortByKey(positions, trailingNumber);
    if (static_cast<int64_t>(caches.size()) != expectedLayers)
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, static_cast<int64_t>(caches.size()));
    // At this point the cache count already equals expectedLayers, so passing expectedLayers as
    // the cache count reports the real number.
    if (static_cast<int64_t>(positions.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, static_cast<int64_t>(positions.size()));
    PocketTtsLayerKeys keys;
    keys.cacheKeys = std::move(caches);
    keys.positionKeys = std::move(positions);
    // A conditioner's keys never name hidden or EOS outputs, even when outputs of those shapes
    // were found.
    if (kind == ModelKind::flowLM) {
        if (!transformer || !eos) throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

// Setting vCacheKeys is what selects the split layout in runFlowLMStep and prefillKVCache.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int64_t layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    keys.vCacheKeys.emplace();
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        keys.cacheKeys.push_back("new_k_cache" + n);
        keys.vCacheKeys->push_back("new_v_cache" + n);
        keys.positionKeys.push_back("new_position" + n);
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

PocketTtsMimiKeys::DiscoveryError::DiscoveryError(Kind kind, std::string description)
    : Error(std::move(description), "Sonavex.PocketTtsMimiKeys.DiscoveryError", static_cast<long>(kind)), kind_(kind) {}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(std::string name,
                                                                                         std::vector<int64_t> shape) {
    return DiscoveryError(Kind::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " + shapeText(shape) +
                                                         " for state input '" + name + "'");
}
PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return DiscoveryError(Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

// Built once on the first call; only inputs listed here receive a pairing in discover.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateOrder() {
    static const std::vector<std::string> order{
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first",
    };
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::MLModelDescription& description) {
    PocketTtsMimiKeys keys;
    std::optional<std::string> audio;
    // Outputs are visited in name order, so the break keeps the smallest name that has the audio
    // shape.
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        const std::vector<int64_t>* shape = arrayShape(feature);
        if (shape && *shape == kAudioShape) {
            audio = name;  // the smallest name of several
            break;
        }
    }
    if (!audio) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = *audio;

    // Every other multi-array input is treated as decoder state, and its shape is recorded.
    for (const auto& [name, feature] : description.inputDescriptionsByName) {
        if (name == "latent") continue;
        if (const std::vector<int64_t>* shape = arrayShape(feature)) keys.stateShapes[name] = *shape;
    }

    std::map<std::string, bool> sameName;
    std::map<std::vector<int64_t>, std::vector<std::string>> buckets;
    // An output that shares a state input's name pairs with that input by name, whatever its
    // shape. The remaining outputs, apart from the audio output, are bucketed by shape.
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (name == keys.audioOutput) continue;
        if (keys.stateShapes.count(name)) {
            sameName[name] = true;
        } else if (const std::vector<int64_t>* shape = arrayShape(feature)) {
            buckets[*shape].push_back(name);
        }
    }
    std::map<std::vector<int64_t>, size_t> taken;  // names used from the front of each bucket
    // Within a shape, outputs are handed out in trailing-number order. For example, for inputs
    // attn0_cache and attn1_cache of one shape and outputs out_7 and out_3 of that shape,
    // attn0_cache gets out_3 and attn1_cache gets out_7.
    for (auto& [_, names] : buckets) sortByKey(names, PocketTtsLayerKeys::trailingNumber);

    // Canonical names absent from the inputs are skipped. Inputs not in the canonical list stay in
    // stateShapes without a pairing, and leftover outputs raise no error.
    for (const std::string& name : canonicalStateOrder()) {
        auto shape = keys.stateShapes.find(name);
        if (shape == keys.stateShapes.end()) continue;
        if (sameName.count(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        auto bucket = buckets.find(shape->second);
        // next counts the outputs already taken from this shape's bucket, so no output is paired
        // twice; running out of outputs throws.
        size_t& next = taken[shape->second];
        if (bucket == buckets.end() || next >= bucket->second.size())
            throw DiscoveryError::unmatchedStateInput(name, shape->second);
        keys.stateMapping.push_back({name, bucket->second[next++]});
    }
    return keys;
}

}  // namespace sonavex
