#pragma once
// What a loaded model declares about itself: its inputs, outputs and states by name, each with a feature type, a data
// type, a declared shape and a shape constraint, plus the bundle's metadata. Maps are ordered by name.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace platform {

// Which shapes a multi-array input accepts besides its declared shape.
struct MLMultiArrayShapeConstraint {
    // Raw values are the runtime's.
    enum class Type : int32_t {
        unspecified = 1,  // exactly the declared shape
        enumerated = 2,   // one of `enumeratedShapes`
        range = 3,        // same rank as `sizeRangeForDimension`, each dimension inside its range
    };
    struct SizeRange {
        int64_t lower = 0;
        std::optional<int64_t> upper;  // absent: unbounded
        bool operator==(const SizeRange&) const = default;
    };

    Type type = Type::unspecified;
    std::vector<std::vector<int64_t>> enumeratedShapes;
    std::vector<SizeRange> sizeRangeForDimension;

    bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

struct MLMultiArrayConstraint {
    // The declared shape (for flexible inputs, the default one).
    std::vector<int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // True when an array of `candidate` shape is acceptable.
    bool allowsShape(std::span<const int64_t> candidate) const;
    // What the constraint accepts, for error texts: "[1, 3]", "one of [1, 3], [1, 5]" or "[1, 1...100]" (an unbounded
    // range ends in "...").
    std::string describeAcceptedShapes() const;
};

// A state tensor: a buffer of fixed shape and type that lives in an MLState across predictions.
struct MLStateConstraint {
    std::vector<int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;

    bool operator==(const MLStateConstraint&) const = default;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::invalid;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // present for multiArray features
    std::optional<MLStateConstraint> stateConstraint;            // present for state features
};

struct MLModelMetadata {
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::optional<std::string> versionString;
    std::optional<std::string> license;
    // The creator-defined map (string keys to string values); absent when the bundle declares none.
    std::optional<std::map<std::string, std::string>> creatorDefined;
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    // States are shared by every function of a bundle.
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    MLModelMetadata metadata;
    // The function this model handle runs (absent for a single-function bundle) and every function of the bundle.
    std::optional<std::string> functionName;
    std::vector<std::string> functionNames;
};

}  // namespace platform
