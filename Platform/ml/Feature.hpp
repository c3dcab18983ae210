#pragma once
// Feature values and feature providers: how inputs reach a model and outputs come back.
//
// An MLFeatureValue is a small tagged value (multi-array, int64, double, string or state). A multi-array value holds
// the caller's array by reference: no data is copied when a value is made, stored or returned.
//
// An MLFeatureProvider answers its feature names and the value for a name. Engines implement it for their own input
// records (reusable arrays, zero-copy providers); MLDictionaryFeatureProvider is the plain map form and the type of
// every prediction result.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/ml/MultiArray.hpp"

namespace platform {

class MLState;

// Raw values are the runtime's feature type codes.
enum class MLFeatureType : int32_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    multiArray = 5,
    state = 8,
};

// "invalid", "int64", "double", "string", "multiArray", "state".
std::string_view featureTypeName(MLFeatureType type);
std::optional<MLFeatureType> featureTypeFromName(std::string_view name);

class MLFeatureValue {
public:
    // An undefined value (type `invalid`).
    MLFeatureValue() = default;
    // A multi-array value referring to `array` (which may be null only to be rejected later).
    MLFeatureValue(std::shared_ptr<MLMultiArray> array);  // NOLINT: implicit on purpose, the common case

    static MLFeatureValue fromMultiArray(std::shared_ptr<MLMultiArray> array) { return MLFeatureValue(std::move(array)); }
    static MLFeatureValue fromInt64(int64_t value);
    static MLFeatureValue fromDouble(double value);
    static MLFeatureValue fromString(std::string value);
    static MLFeatureValue fromState(std::shared_ptr<MLState> state);

    MLFeatureType type() const;
    // The array of a multi-array value; null for every other type.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    // The payload of an int64, double or string value; 0, 0.0 or "" for other types.
    int64_t int64Value() const;
    double doubleValue() const;
    const std::string& stringValue() const;
    // The state of a state value; null for other types.
    const std::shared_ptr<MLState>& stateValue() const;

private:
    struct Undefined {};
    std::variant<Undefined, std::shared_ptr<MLMultiArray>, int64_t, double, std::string, std::shared_ptr<MLState>>
        value_;
};

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider();
    // The names this provider answers, in sorted (deterministic) order.
    virtual std::set<std::string> featureNames() const = 0;
    // The value for `name`, or nothing when the provider has none.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

using MLFeatureProviderPtr = std::shared_ptr<MLFeatureProvider>;

// A provider over a fixed map, for providers that are nothing more (the dictionary provider below, the toolkit's
// zero-copy providers). The map is fixed at construction.
class MLMapFeatureProvider : public MLFeatureProvider {
public:
    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }

protected:
    explicit MLMapFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
        : dictionary_(std::move(dictionary)) {}

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

class MLDictionaryFeatureProvider final : public MLMapFeatureProvider {
public:
    // Throws MLModelError (featureType) when a value is undefined or a multi-array or state value is null.
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);
};

}  // namespace platform
