/*
 * Implements feature type names, the tagged feature value and the map-backed providers.
 * MLFeatureValue holds one alternative of a variant and derives its type from the index of that
 * alternative. Each typed getter returns a neutral default rather than throwing when the type
 * differs. MLDictionaryFeatureProvider checks every value once, after the base has taken over the
 * map, and later lookups only read that map.
 */
#include "Platform/ml/Feature.hpp"

#include "Platform/ml/ModelError.hpp"

namespace platform {

// Reached only for a raw value outside the enumeration, which is named "invalid" like the invalid
// enumerator.
std::string_view featureTypeName(MLFeatureType type) {
    switch (type) {
        case MLFeatureType::invalid: return "invalid";
        case MLFeatureType::int64: return "int64";
        case MLFeatureType::double_: return "double";
        case MLFeatureType::string: return "string";
        case MLFeatureType::multiArray: return "multiArray";
        case MLFeatureType::state: return "state";
    }
    return "invalid";
}

// `invalid` is left out of the search, so featureTypeFromName("invalid") returns nothing, as does
// any unknown name.
std::optional<MLFeatureType> featureTypeFromName(std::string_view name) {
    for (auto t : {MLFeatureType::int64, MLFeatureType::double_, MLFeatureType::string, MLFeatureType::multiArray,
                   MLFeatureType::state}) {
        if (featureTypeName(t) == name) return t;
    }
    return std::nullopt;
}

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) : value_(std::move(array)) {}

MLFeatureValue MLFeatureValue::fromInt64(int64_t value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
}

MLFeatureValue MLFeatureValue::fromDouble(double value) {
    MLFeatureValue v;
    v.value_ = value;
    return v;
}

MLFeatureValue MLFeatureValue::fromString(std::string value) {
    MLFeatureValue v;
    v.value_ = std::move(value);
    return v;
}

MLFeatureValue MLFeatureValue::fromState(std::shared_ptr<MLState> state) {
    MLFeatureValue v;
    v.value_ = std::move(state);
    return v;
}

// The indices follow the order of the variant's alternatives (0 is Undefined, 1 the array, …, 5
// the state); reordering the variant would silently change every answer here.
MLFeatureType MLFeatureValue::type() const {
    switch (value_.index()) {
        case 1: return MLFeatureType::multiArray;
        case 2: return MLFeatureType::int64;
        case 3: return MLFeatureType::double_;
        case 4: return MLFeatureType::string;
        case 5: return MLFeatureType::state;
        default: return MLFeatureType::invalid;
    }
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    // A function-local static gives the null result a lifetime beyond the call, which a returned
    // reference needs; the same holds for the other two `none` objects below.
    static const std::shared_ptr<MLMultiArray> none;
    const auto* p = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
    return p ? *p : none;
}

int64_t MLFeatureValue::int64Value() const {
    const auto* p = std::get_if<int64_t>(&value_);
    return p ? *p : 0;
}

double MLFeatureValue::doubleValue() const {
    const auto* p = std::get_if<double>(&value_);
    return p ? *p : 0.0;
}

const std::string& MLFeatureValue::stringValue() const {
    static const std::string none;
    const auto* p = std::get_if<std::string>(&value_);
    return p ? *p : none;
}

const std::shared_ptr<MLState>& MLFeatureValue::stateValue() const {
    static const std::shared_ptr<MLState> none;
    const auto* p = std::get_if<std::shared_ptr<MLState>>(&value_);
    return p ? *p : none;
}

MLFeatureProvider::~MLFeatureProvider() = default;

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : MLMapFeatureProvider(std::move(dictionary)) {
    for (const auto& [name, value] : this->dictionary()) {
        // A value built from a null array still reports type multiArray, and a null state still
        // reports state, so those two types are checked by pointer and the rest only by type. For
        // example, {"x": MLFeatureValue(nullptr)} throws.
        const bool valid = value.type() == MLFeatureType::multiArray ? value.multiArrayValue() != nullptr
                           : value.type() == MLFeatureType::state    ? value.stateValue() != nullptr
                                                                     : value.type() != MLFeatureType::invalid;
        if (!valid) {
            throw MLModelError(MLModelError::Code::featureType,
                               "The value for feature \"" + name + "\" is not a valid feature value.");
        }
    }
}

std::set<std::string> MLMapFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_) names.insert(entry.first);
    return names;
}

// The returned value is a copy of the stored one; for an array or state only the shared pointer is
// copied, so both refer to the same object.
std::optional<MLFeatureValue> MLMapFeatureProvider::featureValue(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform
